#pragma once

// The one way text changes case here: only the ASCII letters, whatever the
// locale. Schemes, hosts, encodings, language tags and file name endings are
// compared like this; a Turkish locale, say, must not turn "I" into a
// dotless letter of its own.

#include <string>
#include <string_view>

namespace kelto::runtime {

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

}  // namespace kelto::runtime
