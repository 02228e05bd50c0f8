// The window's own pages: shown under the asset scheme, so they are local
// pages with an address that no remote document can reach, and their reload
// link, which only this code answers.

#include <exception>

#include "callback_boundary.h"
#include "content.h"
#include "window_features.h"
#include "window_rules.h"

namespace kelto::runtime {
namespace {

bool is_address_of(const std::optional<LocalPage>& page, const char* uri) {
  return page && asset_uri(page->path) == uri;
}

bool is_reload_link(const LocalPages& pages, const char* uri) {
  return !pages.reload_path.empty() && asset_uri(pages.reload_path) == uri;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const WindowState& window = *connected_state<const WindowState>(data);
  try {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Only the window's own pages may use the link; anywhere else it is an
    // address like any other (and the asset scheme has nothing there).
    if (!uri || !is_reload_link(window.behaviour.pages, uri) || !is_showing_local_page(window)) return FALSE;
    webkit_policy_decision_ignore(decision);
    load_window_content(window);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

void show_local_page(const WindowState& window, const LocalPage& page) {
  const std::string html = render_local_page(page.page_template, content_address(window.content));
  webkit_web_view_load_html(window.view, html.c_str(), asset_uri(page.path).c_str());
}

bool is_showing_local_page(const WindowState& window) {
  const char* uri = webkit_web_view_get_uri(window.view);
  return uri && is_address_of(window.behaviour.pages.stopped, uri);
}

void install_local_page_links(const WindowRef& window) {
  if (window->behaviour.pages.reload_path.empty()) return;
  connect(window->view, "decide-policy", on_decide_policy, window);
}

}  // namespace kelto::runtime
