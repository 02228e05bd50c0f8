#include "kelto/runtime/process.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"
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
    if (output != ChildOutput::Inherit) {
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
  start.null_output = program.output != ChildOutput::Inherit;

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
    // The child has exited already (we go on only once it has exec'd or
    // exited), so this only reaps it.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(start.error));
  }
  return pid;
}

// --- Children that are waited for -------------------------------------------
//
// GIO starts and reaps them; the wait is a callback on the caller's main
// context, and the deadline a timeout source beside it. No signal handler of
// the process changes for a wait.

// In the child between fork and exec: a process group of its own, so that a
// deadline ends whatever it started too, and a clean signal state (nothing
// blocked, SIGPIPE back to its default) whatever the program's threads use.
void prepare_waited_child(gpointer) noexcept {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

GSubprocessFlags flags_for(ChildOutput output) {
  switch (output) {
    case ChildOutput::Inherit:
      return G_SUBPROCESS_FLAGS_NONE;
    case ChildOutput::Null:
      return GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    case ChildOutput::Capture:
      return GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE);
  }
  return G_SUBPROCESS_FLAGS_NONE;
}

// The children being waited for, so that the program's end can kill them.
std::mutex g_running_guard;
std::set<GSubprocess*> g_running;  // each holds a reference

void kill_with_its_group(GSubprocess* child) {
  // Null once GIO has reaped the child: its number may name another
  // process by now. Before that the leader is unreaped, so its group's
  // number cannot have passed to anyone else.
  if (const char* identifier = g_subprocess_get_identifier(child)) {
    const pid_t pid = static_cast<pid_t>(g_ascii_strtoll(identifier, nullptr, 10));
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
  g_subprocess_force_exit(child);
}

void note_running(GSubprocess* child) {
  const std::lock_guard lock(g_running_guard);
  g_running.insert(G_SUBPROCESS(g_object_ref(child)));
}

void note_ended(GSubprocess* child) {
  const std::lock_guard lock(g_running_guard);
  if (g_running.erase(child) != 0) g_object_unref(child);
}

// One child's wait, from its start to its report.
struct Waiting {
  runtime::GObjectPtr<GSubprocess> child;
  ChildEnded ended;
  runtime::GObjectPtr<GCancellable> reading;  // the output's reading, stopped at the deadline
  GSource* deadline = nullptr;
  bool timed_out = false;
  std::string out;
  std::string err;

  ~Waiting() {
    if (deadline) {
      g_source_destroy(deadline);
      g_source_unref(deadline);
    }
  }
};

std::string bytes_text(GBytes* bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data ? data : "", size);
}

void report(std::unique_ptr<Waiting> waiting) noexcept {
  GSubprocess* child = waiting->child.get();
  note_ended(child);
  ProcessExit exit;
  exit.timed_out = waiting->timed_out;
  if (!exit.timed_out && g_subprocess_get_if_exited(child)) {
    exit.exited_normally = true;
    exit.status = g_subprocess_get_exit_status(child);
  } else if (g_subprocess_get_if_signaled(child)) {
    exit.signal = g_subprocess_get_term_sig(child);
  }
  exit.out = std::move(waiting->out);
  exit.err = std::move(waiting->err);
  const ChildEnded ended = std::move(waiting->ended);
  waiting.reset();
  try {
    ended(std::move(exit));
  } catch (...) {
    g_warning("the report of a child's end failed");
  }
}

void on_waited(GObject* child, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
  // Without a cancellable the wait only ends with the child.
  (void)g_subprocess_wait_finish(G_SUBPROCESS(child), result, nullptr);
  report(std::move(waiting));
}

void on_communicated(GObject* child, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  GError* raw = nullptr;
  const bool read = g_subprocess_communicate_finish(G_SUBPROCESS(child), result, &out, &err, &raw);
  const runtime::GErrorPtr error(raw);
  const runtime::GBytesPtr out_bytes(out);
  const runtime::GBytesPtr err_bytes(err);
  if (read) {
    waiting->out = bytes_text(out);
    waiting->err = bytes_text(err);
  }
  // The reading ends with the child's end, or when the deadline stops it;
  // the child is reaped (or, killed, soon will be) either way.
  GSubprocess* still = waiting->child.get();
  g_subprocess_wait_async(still, nullptr, on_waited, waiting.release());
}

gboolean on_deadline(gpointer data) noexcept {
  auto* waiting = static_cast<Waiting*>(data);
  waiting->timed_out = true;
  kill_with_its_group(waiting->child.get());
  // Something the child started elsewhere could still hold its pipes.
  if (waiting->reading) g_cancellable_cancel(waiting->reading.get());
  g_source_unref(waiting->deadline);
  waiting->deadline = nullptr;
  return G_SOURCE_REMOVE;
}

Result<runtime::GObjectPtr<GSubprocess>> start_waited(const ProcessSpec& program) {
  if (program.argv.empty()) return fail(os_error_text(EINVAL));
  runtime::GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags_for(program.output)));
  g_subprocess_launcher_set_child_setup(launcher.get(), prepare_waited_child, nullptr, nullptr);
  std::vector<const gchar*> argv;
  argv.reserve(program.argv.size() + 1);
  for (const auto& arg : program.argv) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  runtime::GObjectPtr<GSubprocess> child(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &raw));
  runtime::GErrorPtr error(raw);
  if (!child) return fail(error ? error->message : "the program could not be started");
  return child;
}

gboolean report_failed_start(gpointer data) noexcept {
  auto* failed = static_cast<std::pair<ChildEnded, std::string>*>(data);
  try {
    failed->first(fail(std::move(failed->second)));
  } catch (...) {
    g_warning("the report of a child's failed start failed");
  }
  return G_SOURCE_REMOVE;
}

void forget_failed_start(gpointer data) { delete static_cast<std::pair<ChildEnded, std::string>*>(data); }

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

void run_child(const ProcessSpec& program, ChildEnded ended) {
  auto child = start_waited(program);
  if (!child) {
    // From the context, as a child's end would be: the caller is never
    // called back from inside its own call.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, report_failed_start,
                          new std::pair<ChildEnded, std::string>(std::move(ended), child.error()), forget_failed_start);
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
    return;
  }
  auto waiting = std::make_unique<Waiting>();
  waiting->child = std::move(child.value());
  waiting->ended = std::move(ended);
  GSubprocess* started = waiting->child.get();
  note_running(started);
  if (program.deadline) {
    waiting->deadline = g_timeout_source_new(static_cast<guint>(std::max<long>(program.deadline->count(), 0)));
    g_source_set_callback(waiting->deadline, on_deadline, waiting.get(), nullptr);
    g_source_attach(waiting->deadline, g_main_context_get_thread_default());
  }
  if (program.output == ChildOutput::Capture) {
    waiting->reading = runtime::GObjectPtr<GCancellable>(g_cancellable_new());
    GCancellable* reading = waiting->reading.get();
    g_subprocess_communicate_async(started, nullptr, reading, on_communicated, waiting.release());
  } else {
    g_subprocess_wait_async(started, nullptr, on_waited, waiting.release());
  }
}

Result<ProcessExit> run_and_wait(const ProcessSpec& program) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<Result<ProcessExit>> outcome;
  run_child(program, [&outcome](Result<ProcessExit> ended) { outcome = std::move(ended); });
  while (!outcome) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(*outcome);
}

void end_running_children() {
  const std::lock_guard lock(g_running_guard);
  for (GSubprocess* child : g_running) kill_with_its_group(child);
}

}  // namespace kelto
