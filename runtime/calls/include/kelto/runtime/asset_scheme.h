#pragma once

#include <string_view>

namespace kelto::runtime {

// The scheme under which the embedded assets are served; its pages are
// local pages for the access check.
inline constexpr std::string_view kAssetScheme = "kelto-app";

}  // namespace kelto::runtime
