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

}  // namespace kelto::runtime::testing
