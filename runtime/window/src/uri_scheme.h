#pragma once

// The scheme of an address, as the window's rules compare it.

#include <string>
#include <string_view>

namespace kelto::runtime {

// The address's scheme in ASCII lower case; empty when it has none.
std::string uri_scheme(std::string_view uri);

}  // namespace kelto::runtime
