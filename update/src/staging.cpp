/*
 * Opens, creates and fills directories that other users must not be able to tamper with, and makes
 * private copies of an installer in them. open_safe_directory is the common gate: it checks a
 * directory and returns a descriptor, through which the files inside are then created, opened and
 * unlinked. copy_privately picks a base directory, makes a fresh subdirectory and copies into it;
 * reopen_private_copy later accepts that copy again if its bytes still match the source.
 * Descriptors are held in Fd, which closes them, but a PrivateCopy leaves its directory on disk
 * until it is explicitly removed.
 */
#include "staging.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "kelto/page_texts.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/os_error.h"

namespace kelto::update::detail {
namespace {

std::string unsafe(const std::filesystem::path& dir, std::string_view reason) {
  return page_texts::unsafe_staging_directory(path_text(dir), reason);
}

Error os_failure(int error_number, std::string_view when_unreachable = {}) {
  // The caller's wording replaces the system's text when given; otherwise the error number is
  // translated.
  return fail(when_unreachable.empty() ? os_error_text(error_number) : std::string(when_unreachable));
}

Error unsafe_failure(const std::filesystem::path& dir, std::string_view reason) { return fail(unsafe(dir, reason)); }

// Why a directory with this metadata would let someone else plant or swap
// files in it, or nothing when it is ours alone.
std::optional<std::string_view> unsafe_reason(const struct stat& st) {
  // This can match just for metadata from lstat. After fstat on an opened directory the test is a
  // no-op, and the remaining ones do the work.
  if (S_ISLNK(st.st_mode)) return page_texts::kIsSymbolicLink;
  if (!S_ISDIR(st.st_mode)) return page_texts::kIsNotDirectory;
  if (st.st_uid != geteuid()) return page_texts::kOwnedByOther;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return page_texts::kWritableByOthers;
  return std::nullopt;
}

// The user's runtime directory when it is a 0700 directory of ours: it is
// private to the session, unlike a shared temporary directory, but often a
// small file system in memory.
std::optional<std::filesystem::path> private_runtime_directory() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // A relative value would depend on the current working directory, so it counts as unset.
  if (runtime_dir == nullptr || runtime_dir[0] != '/') return std::nullopt;
  Fd dir(::open(runtime_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The 07777 mask includes the setuid, setgid and sticky bits, so 01700 or 02700 is refused as
  // well as 0755.
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return std::filesystem::path(runtime_dir);
}

// The user's cache directory, made (0700) when it is missing.
std::optional<std::filesystem::path> user_cache_directory() {
  const std::filesystem::path dir = g_get_user_cache_dir();
  // The mode applies to directories created here. An existing one keeps its own permissions, which
  // usable_base judges later.
  if (!dir.is_absolute() || g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

// `base` without symbolic links, when a private copy may go there.
std::optional<std::filesystem::path> usable_base(const std::filesystem::path& base, std::uint64_t size) {
  std::error_code error;
  // Links are resolved first because only_we_can_change refuses any it meets on the path. A
  // missing directory shows up in `error`, and the caller moves on to the next candidate.
  const auto resolved = std::filesystem::canonical(base, error);
  if (error || !only_we_can_change(resolved)) return std::nullopt;
  Fd dir(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Unknown free space counts as enough, so a file system that can't report it is still tried; if
  // it then fills up, the copy itself fails.
  if (!dir.valid() || free_space(dir.get()).value_or(UINT64_MAX) < size) return std::nullopt;
  return resolved;
}

std::optional<std::filesystem::path> private_copy_base(std::uint64_t size,
                                                       const std::filesystem::path& temporary_base) {
  // The array is filled before the loop starts, so the cache directory may be created even when an
  // earlier candidate is chosen.
  const std::optional<std::filesystem::path> candidates[] = {private_runtime_directory(), temporary_base,
                                                              user_cache_directory()};
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    if (auto base = usable_base(*candidate, size)) return base;
  }
  return std::nullopt;
}

bool same_bytes(int a, int b, std::uint64_t size) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::uint8_t> left(kBlock), right(kBlock);
  for (std::uint64_t offset = 0; offset < size;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - offset));
    const ssize_t got_left = ::pread(a, left.data(), wanted, static_cast<off_t>(offset));
    const ssize_t got_right = ::pread(b, right.data(), wanted, static_cast<off_t>(offset));
    // A failed read, an early end or reads of different lengths all count as a difference, so true
    // means that `size` bytes were really compared. For a size of zero the result is true without
    // reading.
    if (got_left <= 0 || got_left != got_right ||
        !std::equal(left.begin(), left.begin() + got_left, right.begin())) {
      return false;
    }
    offset += static_cast<std::uint64_t>(got_left);
  }
  return true;
}

}  // namespace

// Copies `size` bytes from the start of `source_fd` to `target_fd`.
Result<Unit> copy_bytes(int source_fd, int target_fd, std::uint64_t size) {
  constexpr std::uint64_t kMaxPerCall = 1 << 30;
  off_t offset = 0;
  for (std::uint64_t left = size; left > 0;) {
    // The explicit offset leaves the source's position untouched and is advanced by the kernel, so
    // a partial transfer resumes at the right place. The target is written at its own current
    // position. With the 1 GiB cap, 2.5 GiB takes at least three calls.
    const ssize_t copied = ::sendfile(target_fd, source_fd, &offset, std::min(left, kMaxPerCall));
    if (copied < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (copied == 0) return fail(page_texts::kIncompleteDownload);
    left -= static_cast<std::uint64_t>(copied);
  }
  return Unit{};
}

std::optional<std::uint64_t> free_space(int dir_fd) {
  struct statvfs vfs {};
  if (::fstatvfs(dir_fd, &vfs) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // 1000 available blocks of 4096 bytes give 4,096,000. A product beyond 64 bits is capped at the
  // maximum, because a wrapped value could look like a full disk.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                             &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

// The file has to be unlinked before rmdir, which works on empty directories alone. It also copes
// with a half-built copy: without a valid dir_fd the unlink is skipped and just the directory is
// removed.
void PrivateCopy::remove() {
  file = Fd();
  if (dir_fd.valid()) ::unlinkat(dir_fd.get(), path.filename().c_str(), 0);
  dir_fd = Fd();
  ::rmdir(dir.c_str());
}

bool only_we_can_change(const std::filesystem::path& dir) {
  for (auto at = dir;; at = at.parent_path()) {
    struct stat st {};
    // lstat makes a symbolic link fail the directory test. A relative path fails too, because its
    // chain of parents ends in an empty path that lstat rejects.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    // The sticky bit stops users from renaming or deleting entries they don't own, so a root-owned
    // /tmp with mode 1777 passes where 0777 would not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    // The root is its own parent, which ends the walk: /tmp/x, /tmp, then /.
    if (at == at.parent_path()) return true;
  }
}

// `name` must be a single path component, because remove() unlinks path.filename() relative to the
// directory. PrivateCopy has no destructor that deletes files, so each failure after mkdtemp has
// to call remove().
Result<PrivateCopy> copy_privately(int source_fd, std::uint64_t size, const std::string& name,
                                   const std::filesystem::path& temporary_base) {
  const auto base = private_copy_base(size, temporary_base);
  if (!base) return fail(page_texts::kNoPrivateCopyPlace);
  // mkdtemp overwrites the X characters in place, so this string holds the real directory name
  // afterwards.
  std::string pattern = (*base / "kelto-installer-XXXXXX").string();
  // mkdtemp makes the directory 0700 under a name nobody could guess.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(last_os_error_text());
  PrivateCopy copy;
  copy.dir = pattern;
  copy.path = copy.dir / name;
  auto dir = open_safe_directory(copy.dir);
  if (!dir) {
    copy.remove();
    return Error{dir.error()};
  }
  copy.dir_fd = std::move(dir).value();
  // O_EXCL makes the call fail if the name already exists. O_RDWR is needed because the same
  // descriptor is kept for reading the copy back.
  Fd target(::openat(copy.dir_fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.valid()) {
    // Taken before remove(), whose system calls may overwrite errno.
    const auto error = last_os_error_text();
    copy.remove();
    return fail(error);
  }
  copy.file = std::move(target);
  auto copied = copy_bytes(source_fd, copy.file.get(), size);
  if (!copied) {
    copy.remove();
    return Error{copied.error()};
  }
  return copy;
}

std::optional<PrivateCopy> reopen_private_copy(const std::filesystem::path& dir, const std::string& name,
                                               int source_fd, std::uint64_t size) {
  auto opened = open_safe_directory(dir);
  if (!opened) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging if the name is now a FIFO; the S_ISREG test then
  // rejects it.
  Fd file(::openat(opened.value().get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // The cheap metadata checks come first, so the full comparison runs just for a regular file of
  // the right size.
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size || !same_bytes(source_fd, file.get(), size)) {
    return std::nullopt;
  }
  PrivateCopy copy;
  copy.dir = dir;
  copy.dir_fd = std::move(opened).value();
  copy.path = dir / name;
  copy.file = std::move(file);
  return copy;
}

void remove_private_copy(const std::filesystem::path& dir, const std::string& name) {
  // The same checks apply before deleting, so nothing is unlinked in a directory that has changed
  // owner or become a link. A failure is silent, and the directory stays if it holds other
  // entries.
  auto opened = open_safe_directory(dir);
  if (!opened) return;
  ::unlinkat(opened.value().get(), name.c_str(), 0);
  ::rmdir(dir.c_str());
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  const int fd = fd_;
  // Clearing the member passes ownership to the caller; otherwise the destructor would close a
  // descriptor now in use elsewhere.
  fd_ = -1;
  return fd;
}

Result<Fd> open_safe_directory(const std::filesystem::path& dir, std::string_view when_unreachable) {
  struct stat checked {};
  if (::lstat(dir.c_str(), &checked) != 0) return os_failure(errno, when_unreachable);
  if (auto reason = unsafe_reason(checked)) return unsafe_failure(dir, *reason);

  // Work continues through a handle to the very directory just checked, so a
  // rename or symlink swap after the check cannot redirect the files.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // lstat has just seen a real directory here, so either error means that the entry was replaced
    // in between.
    if (errno == ELOOP || errno == ENOTDIR) return unsafe_failure(dir, page_texts::kChangedWhileChecked);
    return os_failure(errno, when_unreachable);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return os_failure(errno, when_unreachable);
  // Device and inode together identify a directory, so a mismatch means the path now leads to
  // another one.
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
    return unsafe_failure(dir, page_texts::kChangedWhileChecked);
  }
  // Owner or mode may have changed since lstat, so the rules are applied again to the opened
  // directory.
  if (auto reason = unsafe_reason(opened)) return unsafe_failure(dir, *reason);

  return fd;
}

Result<Fd> create_safe_directory(const std::filesystem::path& dir) {
  const auto parent = dir.parent_path();
  // A bare name such as "staging" has an empty parent, and there is nothing to create for it.
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return os_failure(error.value());
  }
  // An existing entry is not an error yet: open_safe_directory decides whether it is a directory
  // of ours with acceptable permissions.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
  return open_safe_directory(dir);
}

Result<Unit> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (written == 0) return fail(page_texts::kShortWrite);
    // write may accept less than asked: if 4 of 10 bytes go out, the next round sends the
    // remaining 6.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return Unit{};
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const runtime::GCharPtr valid(g_utf8_make_valid(native.data(), static_cast<gssize>(native.size())));
  // The returned std::string copies the text before `valid` frees GLib's buffer.
  return valid.get();
}

}  // namespace kelto::update::detail
