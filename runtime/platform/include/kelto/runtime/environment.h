#pragma once

// The environment as the libraries below us read it: the home, the user's
// directories, the program search path and the spelling library's folder.
// A value a library would trip over (empty, relative, not UTF-8) is set
// aside before any of them has read it, so that each falls back the way
// GLib does when the variable is not there.

#include <functional>
#include <optional>
#include <string>

#include "kelto/runtime/result.h"

namespace kelto::runtime {

// `value` when it can name a directory for a library: not empty, absolute
// and valid UTF-8.
std::optional<std::string> usable_directory_value(const char* value);

// Mends the process environment as above. Called once, first thing at
// start-up, while only this thread runs. An error is one line to show
// before the program stops: there is no home directory to be had.
Result<Unit> settle_environment();

// The application's data directory under the user's data directory,
// created when missing and made the user's alone
// (keep_data_directory_private()). An error is one line to show before the
// program stops: the directory cannot exist there (a file in the way, a
// name too long). A directory that exists but cannot be written is not an error
// here; see storage_check.h.
Result<std::string> prepare_data_directory(const std::string& identifier);

// Where prepare_data_directory() puts it, found without touching the disk.
std::string data_directory_path(const std::string& identifier);

// The start's own use of the above: the line on standard error and exit
// status 1 when it fails.
void settle_environment_or_exit();

// Holds the data directory for this process (nothing to say then, nor
// when it takes no lock); when another program holds it, calls
// `ask_holder` at once (which asks that one to show itself and says
// whether it did), and gives the line to leave with: `already_running`
// after the program's name. A holder that does not answer is waited for a
// while first, since it may be on its way out. Waits on the disk, so it
// runs off the window's thread.
std::optional<std::string> hold_data_directory(const std::string& directory, const std::string& already_running,
                                               const std::function<bool()>& ask_holder);

// Tells `line` on standard error and ends the process with `status` at once.
[[noreturn]] void leave(const std::string& line, int status);

}  // namespace kelto::runtime
