// The text of the file that keeps the zoom levels: plain functions, without
// a window (zoom_memory.cpp reads and writes the file for one).

#include <glib.h>

#include <cmath>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/zoom_memory.h"

namespace kelto::runtime {
namespace {

constexpr char kLevelKey[] = "level";

using KeyFilePtr = Owned<GKeyFile, g_key_file_free>;

// The text as a key file; a text that is none starts an empty one.
KeyFilePtr key_file_of(std::string_view text) {
  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
    file.reset(g_key_file_new());
  }
  return file;
}

}  // namespace

std::optional<double> kept_zoom_level(std::string_view text, std::string_view label) {
  const KeyFilePtr file = key_file_of(text);
  const std::string group(label);
  GError* raw = nullptr;
  const double level = g_key_file_get_double(file.get(), group.c_str(), kLevelKey, &raw);
  GErrorPtr error(raw);
  if (error || !std::isfinite(level) || level <= 0) return std::nullopt;
  return level;
}

std::string keeping_zoom_level(std::string_view text, std::string_view label, double level) {
  const KeyFilePtr file = key_file_of(text);
  g_key_file_set_double(file.get(), std::string(label).c_str(), kLevelKey, level);
  gsize size = 0;
  GCharPtr data(g_key_file_to_data(file.get(), &size, nullptr));
  return data ? std::string(data.get(), size) : std::string();
}

}  // namespace kelto::runtime
