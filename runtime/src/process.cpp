#include "kelto/runtime/process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kelto/runtime/os_error.h"

extern char** environ;

namespace kelto {
namespace {

// posix_spawn starts the child without copying the (large) UI process, so a
// start costs the same whatever the shell's size, and it reports a failed
// exec as its errno, which is what the page is told.
class SpawnSetup {
 public:
  explicit SpawnSetup(ChildOutput output) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    if (output == ChildOutput::Null) {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
    }
    // Nothing of ours beyond the standard streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    // A clean signal state: nothing blocked, SIGPIPE back to its default.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's pid, or the errno of the failed start.
  Result<pid_t> start(const ProcessSpec& program) {
    if (program.argv.empty()) return fail(os_error_text(EINVAL));
    std::vector<char*> argv;
    argv.reserve(program.argv.size() + 1);
    for (const auto& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks a bare name up on PATH; a name with a slash is used
    // as it stands.
    const int error = posix_spawnp(&pid, argv[0], &actions_, &attributes_, argv.data(), environ);
    if (error != 0) return fail(os_error_text(error));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

void forget_child(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace

Result<Unit> spawn_detached(const ProcessSpec& program) {
  SpawnSetup setup(program.output);
  auto pid = setup.start(program);
  if (!pid) return Error{pid.error()};
  // The main loop reaps the child when it ends, so finished children never
  // pile up as zombies however long the session runs.
  g_child_watch_add(pid.value(), forget_child, nullptr);
  return Unit{};
}

Result<ProcessExit> run_and_wait(const ProcessSpec& program) {
  SpawnSetup setup(program.output);
  auto pid = setup.start(program);
  if (!pid) return Error{pid.error()};
  int status = 0;
  while (waitpid(pid.value(), &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error_text());
  }
  ProcessExit exit;
  exit.exited_normally = WIFEXITED(status);
  exit.status = exit.exited_normally ? WEXITSTATUS(status) : 0;
  return exit;
}

}  // namespace kelto
