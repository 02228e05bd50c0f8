#pragma once

#include "app_impl.h"

namespace kelto::runtime {

// What users expect of a web-app window beyond showing its page: permission
// prompts, links that open in the browser, keyboard zoom and reload, and
// recovery when the web process ends. Called once per window, after its view
// is created and before its first load.
void install_window_behaviours(Window& window, const WindowContent& content);

}  // namespace kelto::runtime
