#pragma once

// Seams for tests of the runtime and of the shell. Not used by the program.

#include <string>

namespace kelto::runtime {
class App;
}

namespace kelto::runtime::testing {

// Runs the application's set-up hook now, so that a test can drive the main
// loop itself instead of calling App::run().
void run_setup_now(App& app);

// Load the web process extension from this directory instead of looking next
// to the executable and in the install location.
void set_extension_directory(std::string directory);

// Applications built from now on run beside other instances of themselves
// instead of handing over to the one that holds the identifier, so a test's
// own application and the programs it starts do not meet.
void allow_other_instances();

}  // namespace kelto::runtime::testing
