// The window's one "decide-policy" and one "load-failed" handler: each asks
// the features in the order of its table (window_features.h) and stops at
// the first that decides.

#include "kelto/runtime/callback_boundary.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

PolicyQuestion policy_question(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  PolicyQuestion question;
  question.decision = decision;
  question.type = type;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    question.action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    question.uri = navigation_uri(question.action);
  }
  return question;
}

// Nothing decided: the engine's default, as with no handler at all.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  const PolicyQuestion question = policy_question(decision, type);
  for (const PolicyRow& row : kPolicyOrder) {
    try {
      if (row.decide(window, question)) return TRUE;
    } catch (const std::exception& e) {
      log_stopped_exception(row.feature, e);
      if (row.on_exception == OnException::Refuse) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Nothing handled: the engine shows its own error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* failed_uri, GError* error,
                        gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  const LoadFailure failure{event, failed_uri, error};
  for (const LoadFailureRow& row : kLoadFailureOrder) {
    try {
      if (row.handle(window, failure)) return TRUE;
    } catch (const std::exception& e) {
      log_stopped_exception(row.feature, e);
    }
  }
  return FALSE;
}

}  // namespace

const char* navigation_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

void connect_window_decisions(const WindowRef& window) {
  connect(window->view, "decide-policy", on_decide_policy, window);
  connect(window->view, "load-failed", on_load_failed, window);
}

}  // namespace kelto::runtime
