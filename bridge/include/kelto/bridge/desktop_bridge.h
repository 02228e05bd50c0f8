#pragma once

#include <string>

namespace kelto::bridge {

// The page-side desktop bridge, with the product domain filled in.
std::string desktop_bridge_script();

}  // namespace kelto::bridge
