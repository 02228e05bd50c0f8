#pragma once

#include <string>
#include <string_view>

namespace kelto::runtime {

// <XDG data home>/<identifier>, where the XDG data home is $XDG_DATA_HOME
// when that is an absolute path and <home>/.local/share otherwise.
std::string website_data_directory(const char* xdg_data_home, std::string_view home,
                                   std::string_view identifier);

}  // namespace kelto::runtime
