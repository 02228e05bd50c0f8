#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelto/runtime/result.h"

namespace kelto {

// How a child's standard output and error are connected. Capture keeps
// both, for a child that is waited for.
enum class ChildOutput { Inherit, Null, Capture };

struct ProcessSpec {
  // argv[0] is looked up on PATH unless it contains a slash.
  std::vector<std::string> argv;
  ChildOutput output = ChildOutput::Null;
  // For a child that is waited for: how long it may run. One still running
  // then is killed, with everything it started (it leads a process group of
  // its own), and reported as timed out.
  std::optional<std::chrono::milliseconds> deadline;
};

// Exit of a waited-for child.
struct ProcessExit {
  bool exited_normally = false;
  int status = 0;       // exit status when exited_normally
  int signal = 0;       // the signal that ended it, when it did not exit
  bool timed_out = false;  // still running at the deadline, and killed
  std::string out;      // with ChildOutput::Capture
  std::string err;
};

// The end of a waited-for child, or why it could not be started.
using ChildEnded = std::function<void(Result<ProcessExit>)>;

// Starts a program and does not wait for it. The child inherits the
// environment, working directory and standard input; the default main
// context reaps it when it ends, so none is left behind as a zombie while
// the main loop runs. A start that fails reports the operating-system error
// text.
Result<Unit> spawn_detached(const ProcessSpec& program);

// As spawn_detached, but runs the file open as `executable` instead of
// looking a name up, so what starts is exactly the file the caller checked
// through that descriptor, whatever happens to its path meanwhile.
// program.argv[0] is only the name the program sees. The descriptor must lie
// above the standard streams and be close-on-exec, which means it must hold
// an ELF binary: a script's interpreter could not reach it.
Result<Unit> spawn_detached_from_fd(int executable, const ProcessSpec& program);

// Starts a program and calls `ended` from the calling thread's default
// main context (g_main_context_get_thread_default()) once it has ended or
// its deadline has passed; nothing waits meanwhile. A start that fails is
// reported through `ended` too, from the same context. The child's standard
// input is /dev/null, and nothing else of ours reaches it.
void run_child(const ProcessSpec& program, ChildEnded ended);

// The same, for a thread of its own that may wait (a worker, a test): runs
// the child on a main context of this call's own and returns once it has
// ended or its deadline has passed. Never on the window's thread.
Result<ProcessExit> run_and_wait(const ProcessSpec& program);

// Kills every waited-for child still running, with what it started: the
// program calls this as it ends, so that a child it no longer waits for is
// not left behind (its wait then reports it killed).
void end_running_children();

}  // namespace kelto
