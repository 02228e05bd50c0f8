#pragma once

#include <string>

namespace kelto::bridge {

// The page-side desktop bridge, with the product domain filled in.
std::string desktop_bridge_script();
inline constexpr char kDesktopBridgeSourceUri[] = "resource:///io/kelto/desktop/writing/bridge/desktop-bridge.js";

}  // namespace kelto::bridge
