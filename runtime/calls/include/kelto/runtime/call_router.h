#pragma once

// The page-call channel's UI end. It knows the access rules and the
// message format, and nothing of the application or its windows: whoever
// opens a view says where its calls go.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "kelto/runtime/access.h"
#include "kelto/runtime/command.h"

namespace kelto::runtime {

// Answers one call that the access rules let through, with its arguments
// decoded; false when no command has the name.
using PageCallAnswer = std::function<bool(std::string_view command, const Payload& payload, Reply& reply)>;

// Where the calls of one view go.
struct PageCallRoute {
  std::string label;                    // the window's, as the rules name it
  const AccessRules* access = nullptr;  // the application's; outlives the view
  PageCallAnswer answer;
};

// Takes the view's page calls from the web process extension: each is
// checked against the access rules before anything else happens to it, then
// decoded and handed to the route's answer, and answered exactly once. The
// route lives as long as the view.
void route_page_calls(WebKitWebView* view, PageCallRoute route);

}  // namespace kelto::runtime
