/*
 * Proposes a folder and name for a download, reserves an empty hidden file beside the path finally
 * chosen, and later gives that file the chosen name. Nothing is kept between calls: the caller
 * holds the path reserve_partial_file returns and passes it to move_into_place with the same
 * chosen path. Both names lie in one folder, so the last step needs no copy of the contents.
 */
#include "kelto/runtime/download_files.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/os_error.h"

namespace kelto::runtime {
namespace {

constexpr std::size_t kNameMax = 255;  // bytes, as most Linux file systems allow
constexpr std::size_t kLongestExtension = 16;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most `limit` bytes of `text`, never cutting a character in two.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. If it continues a character, the cut moves back to that
  // character's start: with a limit of 255 and a two-byte character at 254, 254 bytes remain.
  std::size_t end = limit;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  return text.substr(0, end);
}

std::string valid_utf8(std::string_view text) {
  // An invalid byte becomes the three-byte U+FFFD, so the text can grow here and its length is
  // limited only afterwards.
  GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid.get();
}

std::string without_control_characters(std::string_view text) {
  std::string kept;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) kept.push_back(c);
  }
  return kept;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == '.' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The name within kNameMax bytes; a short extension survives the cut.
std::string shortened(std::string_view name) {
  if (name.size() <= kNameMax) return std::string(name);
  const auto dot = name.rfind('.');
  // The dot counts towards the 16 bytes. A 300-byte ASCII name ending in .pdf keeps 251 bytes of
  // its stem plus these 4; a longer ending is cut like the rest.
  const std::string_view extension =
      dot != std::string_view::npos && name.size() - dot <= kLongestExtension ? name.substr(dot) : "";
  return std::string(utf8_prefix(name.substr(0, name.size() - extension.size()), kNameMax - extension.size())) +
         std::string(extension);
}

char random_token_character() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the terminating NUL and the upper bound is exclusive, so the index runs from 0
  // to 35.
  return kAlphabet[g_random_int_range(0, sizeof kAlphabet - 1)];
}

std::string random_token() {
  std::string token(8, '\0');
  for (char& c : token) c = random_token_character();
  return token;
}

std::string folder_of(const std::string& path) {
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  return folder.get();
}

std::string base_name_of(const std::string& path) {
  GCharPtr name(g_path_get_basename(path.c_str()));
  return name.get();
}

}  // namespace

std::string proposed_folder(const char* download_folder, const char* home_folder) {
  if (download_folder && *download_folder) return download_folder;
  return home_folder ? home_folder : "";
}

std::string proposed_file_name(std::string_view suggested, std::string_view fallback) {
  const auto slash = suggested.rfind('/');
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  const std::string clean = without_control_characters(valid_utf8(suggested));
  // A view into clean, which must outlive it. A name such as ".." trims to nothing and gives the
  // fallback.
  const std::string_view name = trimmed(clean);
  if (name.empty()) return std::string(fallback);
  return shortened(name);
}

std::string partial_file_name(std::string_view name, std::string_view token) {
  // Appended piece by piece: GCC 12 at -O3 takes `"." + std::string(...)`
  // for an overlapping copy (a false -Wrestrict, GCC bug 105329).
  std::string suffix(".");
  suffix.append(token).append(".part");
  // An 8-byte token makes a 14-byte suffix and leaves 240 bytes for the name. The subtraction is
  // unsigned, so a token too long would wrap it.
  const std::size_t room = kNameMax - 1 - suffix.size();
  std::string partial(".");
  partial.append(utf8_prefix(name, room)).append(suffix);
  return partial;
}

Result<std::string> reserve_partial_file(const std::string& chosen) {
  const std::string folder = folder_of(chosen);
  const std::string name = base_name_of(chosen);
  // A clash with another file is only a matter of picking again; the loop
  // ends on anything else.
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string partial = folder + "/" + partial_file_name(name, random_token());
    // O_EXCL joins the check and the creation in one step, so a file or symbolic link already
    // there gives EEXIST and is left alone.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return partial;
    }
    if (errno != EEXIST) return fail("cannot create a file in " + folder + ": " + last_os_error_text());
  }
  return fail("no free name for a partial file in " + folder);
}

Result<Unit> move_into_place(const std::string& partial, const std::string& chosen, bool may_replace) {
  if (may_replace) {
    if (std::rename(partial.c_str(), chosen.c_str()) == 0) return Unit{};
    return fail(last_os_error_text());
  }
  // A file that has appeared at the chosen path meanwhile makes this fail with EEXIST, which is
  // reported and not retried below.
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, chosen.c_str(), RENAME_NOREPLACE) == 0) return Unit{};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(last_os_error_text());
  // A file system without the no-replace rename: a new link never replaces
  // either.
  if (::link(partial.c_str(), chosen.c_str()) != 0) return fail(last_os_error_text());
  ::unlink(partial.c_str());
  return Unit{};
}

}  // namespace kelto::runtime
