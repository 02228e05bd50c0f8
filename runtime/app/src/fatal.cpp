#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "kelto/runtime/app.h"

namespace kelto::runtime {

void fatal_stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Make sure no handler installed by a library turns this into a clean exit.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace kelto::runtime
