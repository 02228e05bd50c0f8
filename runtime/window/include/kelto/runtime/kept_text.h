#pragma once

// The text a user typed into a page's fields, kept in a file of the
// user's own so that a crash of the page or of the program does not take
// it. The file is a small key file: a group "kept" with the format, when it
// was written and the document's address, then one group per field, in the
// order they were typed in. Writing and reading its text are plain
// functions; a file that does not read whole is damaged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::runtime {

// The folder in the application's data directory and the files' ending:
// "<label>-<when>.keep", one per document of a window.
inline constexpr char kKeptTextFolder[] = "kept-text";
inline constexpr char kKeptTextEnding[] = ".keep";
// This program's format. A file of another is offered once, then removed.
inline constexpr int kKeptTextFormat = 1;
// At most this many bytes of text per document, its frames together.
inline constexpr std::size_t kKeptTextLimit = 4 * 1024 * 1024;
// Older copies are offered once, then removed.
inline constexpr std::chrono::seconds kKeptTextLife = std::chrono::hours(24 * 7);

struct KeptField {
  std::string name;  // the field's id, name or label, for the reader
  std::string text;

  bool operator==(const KeptField&) const = default;
};

struct KeptCopy {
  int format = kKeptTextFormat;
  std::int64_t written_at = 0;  // seconds since 1970
  std::string address;          // the document's
  std::vector<KeptField> fields;

  bool operator==(const KeptCopy&) const = default;
};

std::string kept_text_file(const KeptCopy& copy);
// Nothing when the text is not a whole file of kept text (torn or garbage).
std::optional<KeptCopy> read_kept_text_file(std::string_view text);

// The fields with their texts cut (at a character's edge) so that all
// together hold at most `limit` bytes; fields beyond it are left out, as are
// empty ones.
std::vector<KeptField> within_limit(std::vector<KeptField> fields, std::size_t limit = kKeptTextLimit);

// Offered once, then removed: of another format, or older than a week.
bool offered_only_once(const KeptCopy& copy, std::int64_t now);

// What the user is offered to copy or read: each field's text, in order,
// with a blank line between them.
std::string offered_text(const std::vector<KeptCopy>& copies);

}  // namespace kelto::runtime
