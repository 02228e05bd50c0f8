/*
 * Writes a kept copy as GLib key file text and reads it back, and also trims and joins field
 * texts. The writer puts the copy's own values and its field count in one group, each field in a
 * group numbered from 0, and an end mark last. The reader asks for the same groups and keys, and
 * gives nothing if one is missing or cannot be parsed, so a caller never gets part of a copy.
 */
#include <glib.h>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/kept_text.h"

namespace kelto::runtime {
namespace {

using KeyFilePtr = Owned<GKeyFile, g_key_file_free>;

constexpr char kHead[] = "kept";

std::string field_group(std::size_t index) { return "field " + std::to_string(index); }

std::optional<std::string> string_of(GKeyFile* file, const char* group, const char* key) {
  GError* raw = nullptr;
  GCharPtr value(g_key_file_get_string(file, group, key, &raw));
  GErrorPtr error(raw);
  if (error || !value) return std::nullopt;
  return std::string(value.get());
}

std::optional<gint64> number_of(GKeyFile* file, const char* group, const char* key) {
  GError* raw = nullptr;
  const gint64 value = g_key_file_get_int64(file, group, key, &raw);
  GErrorPtr error(raw);
  // GLib returns 0 on failure, so only the error tells a missing or malformed number from a stored
  // 0.
  if (error) return std::nullopt;
  return value;
}

// The length of the longest start of `text` within `limit` bytes that ends
// at a character's edge.
std::size_t edge_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // `text[end]` is the first byte left out; while it is a UTF-8 continuation byte, the cut splits
  // a character. For "aé" (3 bytes) and limit 2, the cut moves back from 2 to 1 and keeps "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string kept_text_file(const KeptCopy& copy) {
  KeyFilePtr file(g_key_file_new());
  g_key_file_set_integer(file.get(), kHead, "format", copy.format);
  g_key_file_set_int64(file.get(), kHead, "written", copy.written_at);
  g_key_file_set_string(file.get(), kHead, "address", copy.address.c_str());
  g_key_file_set_uint64(file.get(), kHead, "fields", copy.fields.size());
  for (std::size_t i = 0; i < copy.fields.size(); ++i) {
    const std::string group = field_group(i);
    g_key_file_set_string(file.get(), group.c_str(), "name", copy.fields[i].name.c_str());
    g_key_file_set_string(file.get(), group.c_str(), "text", copy.fields[i].text.c_str());
  }
  // The last line says the file is whole: a torn one lacks it.
  g_key_file_set_boolean(file.get(), "end", "whole", TRUE);
  gsize size = 0;
  GCharPtr data(g_key_file_to_data(file.get(), &size, nullptr));
  return data ? std::string(data.get(), size) : std::string();
}

std::optional<KeptCopy> read_kept_text_file(std::string_view text) {
  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  const auto format = number_of(file.get(), kHead, "format");
  const auto written = number_of(file.get(), kHead, "written");
  const auto count = number_of(file.get(), kHead, "fields");
  const auto address = string_of(file.get(), kHead, "address");
  GError* raw = nullptr;
  const bool whole = g_key_file_get_boolean(file.get(), "end", "whole", &raw);
  GErrorPtr error(raw);
  // A count of 0 is valid and gives a copy without fields. The format number is not judged here,
  // but in `offered_only_once`.
  if (!format || !written || !count || !address || *count < 0 || error || !whole) return std::nullopt;
  KeptCopy copy{static_cast<int>(*format), *written, *address, {}};
  for (gint64 i = 0; i < *count; ++i) {
    const std::string group = field_group(static_cast<std::size_t>(i));
    auto name = string_of(file.get(), group.c_str(), "name");
    auto field_text = string_of(file.get(), group.c_str(), "text");
    // One missing field rejects the whole copy, which also ends the loop early when the count is
    // too large.
    if (!name || !field_text) return std::nullopt;
    copy.fields.push_back({std::move(*name), std::move(*field_text)});
  }
  return copy;
}

std::vector<KeptField> within_limit(std::vector<KeptField> fields, std::size_t limit) {
  std::vector<KeptField> kept;
  std::size_t room = limit;
  for (KeptField& field : fields) {
    if (room == 0) break;
    field.text.resize(edge_within(field.text, room));
    // Skips rather than stops: a wide character may not fit in the room left, while a later
    // field's narrower one does. Names do not count towards the limit.
    if (field.text.empty()) continue;
    room -= field.text.size();
    kept.push_back(std::move(field));
  }
  return kept;
}

bool offered_only_once(const KeptCopy& copy, std::int64_t now) {
  // A copy aged exactly the limit is not yet too old, nor is one written later than `now`.
  return copy.format != kKeptTextFormat || now - copy.written_at > kKeptTextLife.count();
}

std::string offered_text(const std::vector<KeptCopy>& copies) {
  std::string text;
  for (const KeptCopy& copy : copies) {
    for (const KeptField& field : copy.fields) {
      // Tests the text so far, so empty fields at the start add no blank line.
      if (!text.empty()) text += "\n\n";
      text += field.text;
    }
  }
  return text;
}

}  // namespace kelto::runtime
