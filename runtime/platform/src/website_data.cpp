#include "kelto/runtime/website_data.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelto::runtime {

DataDirectoryClaim claim_data_directory(const std::string& directory, std::chrono::milliseconds patience) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DataDirectoryClaim::NotLockable;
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

}  // namespace kelto::runtime
