#pragma once

// Seams for tests of the runtime and of the shell. Not used by the program.

#include <string>

namespace kelto::runtime::testing {

// Load the web process extension from this directory instead of looking next
// to the executable and in the install location.
void set_extension_directory(std::string directory);

}  // namespace kelto::runtime::testing
