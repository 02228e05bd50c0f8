#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace kelto::runtime {

// True for an absolute asset path without "." or ".." segments or
// backslashes, so that no request can leave the asset prefix.
bool is_safe_asset_path(std::string_view path);

// Serves the embedded assets under `resource_prefix` (a GResource path) as
// the runtime's own scheme in `context`: "/" and "" are "/index.html".
void serve_assets(WebKitWebContext* context, std::string resource_prefix);

}  // namespace kelto::runtime
