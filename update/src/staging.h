#pragma once

// File work on the staging directory, shared by the update commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "kelto/runtime/result.h"

namespace kelto::update::detail {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// The staging directory opened after checking that only this user can change
// what is inside it. When the directory cannot be looked at at all (for
// example it is missing), the failure is the system's text, or
// `when_unreachable` when that is given.
Result<Fd> open_safe_directory(const std::filesystem::path& dir, std::string_view when_unreachable = {});

// Creates `dir` (mode 0700) and its missing parents, then opens it as above.
Result<Fd> create_safe_directory(const std::filesystem::path& dir);

// Bytes that we may still write on the file system holding `dir_fd`, or
// nothing when the file system cannot tell.
std::optional<std::uint64_t> free_space(int dir_fd);

// A copy of a checked installer in a fresh directory that no other user can
// reach or swap, for an outside program that takes the installer by path.
struct PrivateCopy {
  std::filesystem::path dir;
  Fd dir_fd;
  std::filesystem::path path;
  Fd file;  // the copy, open for reading with explicit offsets
  // Deletes the copy and its directory, for a start that did not happen.
  void remove();
};

// Copies the first `size` bytes of `source_fd` (read with explicit offsets)
// into "<name>" inside a new 0700 directory, in the first of these that no
// other user can change along its whole path and that has room: the user's
// runtime directory ($XDG_RUNTIME_DIR, when it is a 0700 directory of ours),
// `temporary_base`, the user's cache directory. None of them: fails.
Result<PrivateCopy> copy_privately(int source_fd, std::uint64_t size, const std::string& name,
                                   const std::filesystem::path& temporary_base);

// The copy that copy_privately made in `dir` earlier, when it still holds
// exactly the first `size` bytes of `source_fd`.
std::optional<PrivateCopy> reopen_private_copy(const std::filesystem::path& dir, const std::string& name,
                                               int source_fd, std::uint64_t size);

// Deletes an earlier copy and its directory.
void remove_private_copy(const std::filesystem::path& dir, const std::string& name);

// True when no other user can rename, replace or add entries anywhere along
// the path of the directory `dir` (which must have no symbolic links): every
// directory from it up to the root is ours or root's, and is writable by
// group or others only when it has the sticky bit.
bool only_we_can_change(const std::filesystem::path& dir);

// Copies `size` bytes from the start of `source_fd` to `target_fd`.
Result<Unit> copy_bytes(int source_fd, int target_fd, std::uint64_t size);

// Writes every byte, retrying interrupted writes.
Result<Unit> write_all(int fd, std::span<const std::uint8_t> bytes);

// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kelto::update::detail
