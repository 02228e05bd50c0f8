#pragma once

#include <string>

namespace kelto::bridge {

// The page-side desktop bridge, with the product domain filled in.
std::string desktop_bridge_script();
// Where the script says it comes from, in the page's error reports.
std::string desktop_bridge_source_uri();

}  // namespace kelto::bridge
