#include "kelto/runtime/process.h"

#include <fcntl.h>
#include <glib.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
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
  // The child leads a process group of its own, so that it can be ended
  // together with whatever it starts.
  void in_own_group() {
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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

// posix_spawn can only start a program by name, so a start from a
// descriptor does what it does by hand: a child that shares our memory until
// it execs (CLONE_VM | CLONE_VFORK), so nothing of the UI process is copied,
// and that only makes system calls on a stack of its own. Everything it
// needs is prepared here first.
struct DescriptorStart {
  int executable = -1;
  char* const* argv = nullptr;
  bool null_output = false;
  int error = 0;  // set by the child when it cannot exec; we are suspended until then
};

// Our handlers must never run in a child that shares our memory, so every
// caught signal goes back to its default; SIGPIPE too, as for spawn_detached.
void reset_signal_handlers() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0) continue;  // reserved by the C library
    const bool ignored = current.sa_handler == SIG_IGN && signal_number != SIGPIPE;
    if (ignored || current.sa_handler == SIG_DFL) continue;
    sigaction(signal_number, &default_action, nullptr);
  }
}

int exec_descriptor_child(void* data) noexcept {
  auto* start = static_cast<DescriptorStart*>(data);
  reset_signal_handlers();
  if (start->null_output) {
    // Not close-on-exec: should it land on a closed standard stream it stays
    // open there; anywhere else the closing below takes it.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
      start->error = errno;
      ::_exit(127);
    }
  }
  // Nothing of ours beyond the standard streams reaches the program; the
  // executable's own descriptor is close-on-exec and goes with the exec.
  if (start->executable > STDERR_FILENO + 1) {
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(start->executable - 1), 0);
  }
  ::close_range(static_cast<unsigned>(start->executable + 1), ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execveat(start->executable, "", start->argv, environ, AT_EMPTY_PATH);
  start->error = errno;
  ::_exit(127);
}

// The child's pid once it has exec'd, or the errno of the failed start.
Result<pid_t> start_from_descriptor(int executable, const ProcessSpec& program) {
  if (program.argv.empty() || executable <= STDERR_FILENO) return fail(os_error_text(EINVAL));
  std::vector<char*> argv;
  argv.reserve(program.argv.size() + 1);
  for (const auto& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  DescriptorStart start;
  start.executable = executable;
  start.argv = argv.data();
  start.null_output = program.output == ChildOutput::Null;

  // Generous: the child only makes system calls, but sanitizer builds
  // intercept them.
  constexpr std::size_t kChildStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(last_os_error_text());
  // Blocked until the child has reset its handlers; it unblocks its own.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(exec_descriptor_child, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A sanitizer build marks the child's frames in memory we share, and the
  // child never returns to clear them; a later stack at this address would
  // inherit the marks.
  ASAN_UNPOISON_MEMORY_REGION(stack, kChildStack);
  ::munmap(stack, kChildStack);
  if (pid < 0) return fail(os_error_text(clone_error));
  if (start.error != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(start.error));
  }
  return pid;
}

// The session's end by signal, caught for the length of one bounded wait.
// Our handler only notes the signal and wakes the wait through a pipe; once
// the wait is over the program's own handlers are put back and the signal
// is raised again for them.
constexpr std::array<int, 3> kEndingSignals = {SIGTERM, SIGHUP, SIGINT};
int g_wake_fd = -1;  // write end, only while a wait runs
std::atomic<unsigned> g_caught{0};  // bit n: signal n arrived

void note_ending_signal(int signal_number) noexcept {
  const int saved_errno = errno;
  g_caught.fetch_or(1U << signal_number);
  const char byte = 0;
  if (g_wake_fd >= 0) (void)!::write(g_wake_fd, &byte, 1);
  errno = saved_errno;
}

class EndingSignalsCaught {
 public:
  explicit EndingSignalsCaught(int wake_fd) {
    g_caught.store(0);
    g_wake_fd = wake_fd;
    struct sigaction ours {};
    ours.sa_handler = note_ending_signal;
    sigemptyset(&ours.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &ours, &saved_[i]);
  }
  ~EndingSignalsCaught() {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &saved_[i], nullptr);
    g_wake_fd = -1;
    const unsigned caught = g_caught.exchange(0);
    for (int signal_number : kEndingSignals) {
      if (caught & (1U << signal_number)) ::kill(::getpid(), signal_number);
    }
  }
  EndingSignalsCaught(const EndingSignalsCaught&) = delete;
  EndingSignalsCaught& operator=(const EndingSignalsCaught&) = delete;
  bool any() const { return g_caught.load() != 0; }

 private:
  std::array<struct sigaction, kEndingSignals.size()> saved_{};
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2];
};

// Without a process descriptor (an old kernel), the child is looked at
// every few milliseconds instead.
constexpr int kPollSliceMs = 5;

// Waits for the child until the deadline or an ending signal; true when it
// has ended (and is left to be reaped).
bool wait_for_end(pid_t pid, int pid_fd, int wake_fd, const EndingSignalsCaught& signals,
                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (signals.any()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> fds{pollfd{wake_fd, POLLIN, 0}, pollfd{pid_fd, POLLIN, 0}};
    const int timeout = pid_fd >= 0 ? static_cast<int>(left.count())
                                    : static_cast<int>(std::min<long>(left.count(), kPollSliceMs));
    (void)::poll(fds.data(), pid_fd >= 0 ? 2 : 1, timeout);
  }
}

ProcessExit reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessExit exit;
  exit.exited_normally = WIFEXITED(status);
  exit.status = exit.exited_normally ? WEXITSTATUS(status) : 0;
  return exit;
}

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

Result<Unit> spawn_detached_from_fd(int executable, const ProcessSpec& program) {
  auto pid = start_from_descriptor(executable, program);
  if (!pid) return Error{pid.error()};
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

Result<ProcessExit> run_and_wait(const ProcessSpec& program, std::chrono::milliseconds deadline) {
  // The signal handlers are the process's; one bounded wait at a time.
  static std::mutex one_wait;
  const std::lock_guard lock(one_wait);
  const auto end = std::chrono::steady_clock::now() + deadline;
  Pipe wake;
  if (wake.read_end() < 0) return fail(last_os_error_text());
  // Caught from before the start, so that no ending signal slips between
  // the start and the wait.
  const EndingSignalsCaught signals(wake.write_end());
  SpawnSetup setup(program.output);
  setup.in_own_group();
  auto pid = setup.start(program);
  if (!pid) return Error{pid.error()};
  // Through syscall(): the C library's declaration lacks C linkage here.
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid.value(), 0));
  const bool ended = wait_for_end(pid.value(), pid_fd, wake.read_end(), signals, end);
  if (pid_fd >= 0) ::close(pid_fd);
  if (ended) return reap(pid.value());
  // The group first: a child that is a script may be waiting on one of its
  // own. The group's leader is not reaped yet, so its number cannot have
  // passed to anyone else.
  ::kill(-pid.value(), SIGKILL);
  ::kill(pid.value(), SIGKILL);
  ProcessExit exit = reap(pid.value());
  exit.exited_normally = false;
  exit.status = 0;
  exit.timed_out = true;
  return exit;
}

}  // namespace kelto
