#include "kelto/runtime/website_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kelto::runtime {
namespace {

constexpr mode_t kOthersRights = S_IRWXG | S_IRWXO;

void tighten_folder(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return;
  if ((status.st_mode & kOthersRights) != 0) ::fchmod(fd, status.st_mode & S_IRWXU);
}

bool is_users_own_file(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & kOthersRights) == 0;
}

// The lock file, or -1 when none can be had there. Each round either opens
// a file of the user's alone or removes what stands in its place.
int open_lock_file(int directory) {
  for (int round = 0; round < 3; ++round) {
    const int fd = ::openat(directory, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && is_users_own_file(fd)) return fd;
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    } else if (error == ENOENT || error == EROFS || error == ENOSPC || error == EDQUOT) {
      return -1;
    }
    // A link, another user's file or one others could open: a new file.
    if (::unlinkat(directory, kLockFileName, 0) != 0 && errno != ENOENT) return -1;
  }
  return -1;
}

DataDirectoryClaim lock_within(int fd, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DataDirectoryClaim::Held;  // fd stays open: the lock lives with it
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return DataDirectoryClaim::HeldByAnother;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  return DataDirectoryClaim::NotLockable;
}

}  // namespace

void keep_data_directory_private(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  tighten_folder(fd);
  // The listing takes a descriptor of its own; `fd` stays for openat().
  const int copy = ::dup(fd);
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!listing && copy >= 0) ::close(copy);
  while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const int folder = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    tighten_folder(folder);
    ::close(folder);
  }
  if (listing) ::closedir(listing);
  ::close(fd);
}

DataDirectoryClaim claim_data_directory(const std::string& directory, std::chrono::milliseconds patience) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DataDirectoryClaim::NotLockable;
  const int lock_file = open_lock_file(fd);
  if (lock_file < 0) return lock_within(fd, patience);
  ::close(fd);
  return lock_within(lock_file, patience);
}

}  // namespace kelto::runtime
