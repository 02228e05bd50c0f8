#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "kelto/runtime/window_description.h"

namespace kelto::runtime {

// "kelto-app://localhost/<path>" for an embedded asset.
std::string asset_uri(std::string_view path);

// The address a window's content is shown under.
std::string content_address(const WindowContent& content);

// Starts loading a window's content into its view.
void load_content(WebKitWebView* view, const WindowContent& content);

}  // namespace kelto::runtime
