#pragma once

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
};

// Starts a program and does not wait for it. The child inherits the
// environment, working directory and standard input; the default main
// context reaps it when it ends, so none is left behind as a zombie while
// the main loop runs. A start that fails reports the operating-system error
// text.
Result<Unit> spawn_detached(const ProcessSpec& program);

// Starts a program and waits for it to end.
Result<ProcessExit> run_and_wait(const ProcessSpec& program);

}  // namespace kelto
