#pragma once

#include <functional>

#include "app_impl.h"

namespace kelto::runtime {

// What takes one call from a page; it answers the call exactly once.
using PageCallHandler = std::function<void(Window& window, WebKitUserMessage* message)>;

// Takes the window's page calls from the web process extension to `handle`
// (App::Impl::handle_invoke: each is checked against the access rules before
// anything else happens to it, then decoded and handed to the built-in
// commands or the application's handler).
void route_page_calls(const WindowRef& window, PageCallHandler handle);

}  // namespace kelto::runtime
