#pragma once

#include <string>

namespace kelto {

// "<system description> (os error N)": the form every failed file operation
// or process start is reported to the page in.
std::string os_error_text(int error_number);

// os_error_text for the current errno.
std::string last_os_error_text();

}  // namespace kelto
