#pragma once

#include "app_impl.h"

namespace kelto::runtime {

// Takes the window's page calls from the web process extension: each is
// checked against the access rules before anything else happens to it, then
// decoded and handed to the built-in commands or the application's handler,
// and answered exactly once.
void route_page_calls(Window& window);

}  // namespace kelto::runtime
