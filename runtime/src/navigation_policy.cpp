// Navigations a window never follows, whatever its behaviour says.

#include <exception>

#include "callback_boundary.h"
#include "window_features.h"
#include "window_rules.h"

namespace kelto::runtime {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) noexcept {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  try {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A file dropped onto the window, or a page sending it to a file, would
    // replace the page with the file. Frames cannot load files from remote
    // origins anyway, so file navigations are refused wherever they are
    // aimed.
    if (!uri || !is_file_uri(uri)) return FALSE;
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void install_navigation_policy(const WindowRef& window) {
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace kelto::runtime
