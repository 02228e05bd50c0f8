#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kelto/runtime/result.h"

namespace kelto {

// How a child's standard output and error are connected.
enum class ChildOutput { Inherit, Null };

struct ProcessSpec {
  // argv[0] is looked up on PATH unless it contains a slash.
  std::vector<std::string> argv;
  ChildOutput output = ChildOutput::Null;
};

// Exit of a waited-for child.
struct ProcessExit {
  bool exited_normally = false;
  int status = 0;  // exit status when exited_normally
  // Still running at the deadline, or when the program was asked to end
  // meanwhile; it has been killed and reaped.
  bool timed_out = false;
};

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

// Starts a program and waits for it to end.
Result<ProcessExit> run_and_wait(const ProcessSpec& program);

// Starts a program and waits for it to end, for at most `deadline`. The
// child runs in a process group of its own; when it is still running at the
// deadline, that group is killed and the child reaped, so nothing it started
// is left behind either. A SIGTERM, SIGHUP or SIGINT that arrives meanwhile
// ends the wait at once the same way and is then delivered to the program's
// own handlers, so the session's end is never held up for long.
Result<ProcessExit> run_and_wait(const ProcessSpec& program, std::chrono::milliseconds deadline);

}  // namespace kelto
