#include "desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kelto/page_texts.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/os_error.h"

extern char** environ;

namespace kelto::update::detail {
namespace {

// Long enough for an opener that finds no handler to say so (it asks the
// desktop's MIME database and exits, in well under a second), short enough
// for the page's call to stay a quick one.
constexpr auto kOpenerGrace = std::chrono::milliseconds(1500);

void forget_child(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

// The opener's pid, started by name with its output on the null device.
Result<pid_t> start_opener(const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  std::string argument = file.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(os_error_text(error));
  return pid;
}

bool is_regular_file(const char* path, struct stat& st) { return ::stat(path, &st) == 0 && S_ISREG(st.st_mode); }

// `inner` lies strictly below `dir`, both without symbolic links.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& dir) {
  const auto relative = inner.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

bool desktop_opens_debian_packages() {
  const runtime::GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type(kDebianPackageType, FALSE));
  return handler.get() != nullptr;
}

Result<Unit> hand_to_desktop_opener(const std::filesystem::path& file) {
  auto pid = start_opener(file);
  if (!pid) return Error{pid.error()};
  const auto deadline = std::chrono::steady_clock::now() + kOpenerGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(pid.value(), &status, WNOHANG);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return Unit{};  // reaped elsewhere: nothing to tell
    if (ended == pid.value()) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Unit{};
      return fail(page_texts::package_opener_failed(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Handed over; the main loop reaps it whenever it ends.
  g_child_watch_add(pid.value(), forget_child, nullptr);
  return Unit{};
}

// The file itself when $APPIMAGE names it through a symbolic link: the
// link stays and what it points to is replaced.
std::optional<std::filesystem::path> running_appimage() {
  const char* named = std::getenv("APPIMAGE");
  if (named == nullptr || named[0] != '/') return std::nullopt;
  std::error_code error;
  const auto resolved = std::filesystem::canonical(named, error);
  if (error) return std::nullopt;
  const char* appimage = resolved.c_str();
  struct stat file {};
  struct stat self {};
  if (!is_regular_file(appimage, file) || ::stat("/proc/self/exe", &self) != 0) return std::nullopt;
  if (file.st_dev == self.st_dev && file.st_ino == self.st_ino) return resolved;
  // Started through an AppImage runtime: the image runs from its mount.
  const char* appdir = std::getenv("APPDIR");
  if (appdir == nullptr || appdir[0] != '/') return std::nullopt;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto mount = std::filesystem::canonical(appdir, error);
  if (error || !lies_inside(exe, mount)) return std::nullopt;
  return resolved;
}

Result<Fd> replace_file(const std::filesystem::path& target, int source_fd, std::uint64_t size) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(last_os_error_text());
  const auto folder = target.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(last_os_error_text());

  std::string temporary = (folder / ("." + target.filename().string() + ".new-XXXXXX")).string();
  Fd written(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!written.valid()) return fail(last_os_error_text());
  const auto give_up = [&](std::string error) -> Result<Fd> {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  auto copied = copy_bytes(source_fd, written.get(), size);
  if (!copied) return give_up(copied.error());
  if (::fchmod(written.get(), old.st_mode & 07777) != 0 || ::fsync(written.get()) != 0) {
    return give_up(last_os_error_text());
  }
  // Reopened for reading before the writable handle goes: a file still
  // open for writing cannot be started.
  Fd readable(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!readable.valid()) return give_up(last_os_error_text());
  written = Fd();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(last_os_error_text());
  ::fsync(dir.get());
  return readable;
}

}  // namespace kelto::update::detail
