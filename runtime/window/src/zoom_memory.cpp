// The main window's zoom level survives a restart: read before the first
// load, written whenever it changes.

#include "kelto/runtime/zoom_memory.h"

#include <cmath>

#include "kelto/runtime/durable_files.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

using KeyFilePtr = Owned<GKeyFile, g_key_file_free>;

bool is_key_file(std::string_view text) {
  KeyFilePtr file(g_key_file_new());
  return g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

std::string text_of_file(const std::string& path) {
  gchar* raw = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &raw, &size, nullptr)) return {};
  GCharPtr text(raw);
  return std::string(text.get(), size);
}

struct ZoomMemory {
  std::string directory;
  std::string label;
  std::string path() const { return directory + "/" + kZoomMemoryFile; }
};

// Written whole and durably, so that a crash, a power cut or a second
// instance never leaves half a file.
void keep(const ZoomMemory& memory, double level) {
  const std::string before = text_of_file(memory.path());
  const auto kept = kept_zoom_level(before, memory.label);
  if (kept && std::fabs(*kept - level) < 1e-9) return;
  const std::string after = keeping_zoom_level(before, memory.label, level);
  write_durably(memory.path(), after, "the zoom level");
}

void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
  const Window& window = *connected_state<Window>(data);
  keep(ZoomMemory{window.data_directory, window.label}, webkit_web_view_get_zoom_level(view));
}

}  // namespace

void install_zoom_memory(const WindowRef& window) {
  const ZoomSteps& zoom = window->behaviour.zoom;
  if (!zoom.remembered || zoom.levels.empty() || window->data_directory.empty()) return;
  const ZoomMemory memory{window->data_directory, window->label};
  const std::string text = text_of_file(memory.path());
  // A damaged file is kept for whoever wants to look, and the levels start
  // afresh.
  if (!is_key_file(text)) set_aside_damaged(memory.path(), "the kept zoom level");
  if (const auto level = kept_zoom_level(text, memory.label)) {
    webkit_web_view_set_zoom_level(window->view, clamp_zoom(zoom.levels, *level));
  }
  connect(window->view, "notify::zoom-level", on_zoom_changed, window);
}

}  // namespace kelto::runtime
