#pragma once

// What the test display shows.

#include <sys/types.h>

#include <string>

namespace kelto::testing {

// Whether a window of process `pid` that the window manager lists is on the
// screen (mapped and viewable) with the title `title`.
bool shows_window(pid_t pid, const std::string& title);

// Whether the window manager's active window belongs to process `pid`.
bool has_active_window(pid_t pid);

}  // namespace kelto::testing
