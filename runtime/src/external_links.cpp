// Navigations of the top document to addresses the window does not show: a
// link the user clicks to a web address outside the product's domains opens
// in the browser, and an address the engine cannot show (mailto:, tel:) that
// the user asked for goes to the desktop's handler for its scheme. Either
// way the window's document stays as it was.

#include <exception>
#include <string>

#include "callback_boundary.h"
#include "navigation_rules.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

// The top document tells which link the user clicked in it: the engine's
// navigation request does not say which frame it is for, and a frame's own
// links are the frame's business. The script lives in a world of its own,
// out of the page's reach, and reports only clicks that will navigate the
// top document.
constexpr char kClickWorld[] = "kelto-links";
constexpr char kClickChannel[] = "keltoClickedLink";
constexpr char kClickScript[] = R"((() => {
  const channel = window.webkit.messageHandlers.keltoClickedLink;
  const isLink = (node) => node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement;
  const aimsAtThisDocument = (link) => {
    const target = link.target || document.querySelector('base[target]')?.target || '';
    return ['', '_self', '_top', '_parent'].includes(target.toLowerCase());
  };
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented) return;
    const link = event.composedPath().find(isLink);
    if (link && link.href && !link.hasAttribute('download') && aimsAtThisDocument(link)) {
      channel.postMessage(String(link.href));
    }
  });
})();)";

struct Elsewhere {
  WindowRef window;
  // The link the top document last reported clicked; the next navigation
  // the engine asks about uses it up.
  std::string clicked_link;
  // The latest navigation the engine asked about, for the failure that
  // follows when the engine cannot show its address.
  std::string asked_uri;
  bool asked_by_user = false;
};

using ElsewhereRef = std::shared_ptr<Elsewhere>;

struct HandlerStart {
  std::weak_ptr<const WindowState> owner;
  std::string uri;
};

void on_handler_started(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<HandlerStart> start(static_cast<HandlerStart*>(data));
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &raw)) return;
  GErrorPtr error(raw);
  try {
    if (WindowRef window = start->owner.lock()) {
      const LinksElsewhere& elsewhere = window->behaviour.elsewhere;
      // Shown as read: a Persian mailto: address in its letters.
      tell_address_not_opened(*window, elsewhere.failed_title, elsewhere.failed_hint,
                              address_for_reading(start->uri));
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

}  // namespace

// Its start carries the window's display, for the launch notice.
void open_with_desktop_handler(const WindowRef& window, const std::string& uri) {
  GObjectPtr<GdkAppLaunchContext> context(
      gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window->window))));
  g_app_info_launch_default_for_uri_async(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), nullptr,
                                          on_handler_started, new HandlerStart{window, uri});
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  try {
    Elsewhere& state = *connected_state<Elsewhere>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri) return FALSE;
    const std::string clicked = std::exchange(state.clicked_link, {});
    state.asked_uri = uri;
    state.asked_by_user = webkit_navigation_action_is_user_gesture(action);

    NavigationFacts facts;
    facts.uri = uri;
    facts.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    facts.user_gesture = state.asked_by_user;
    facts.redirect = webkit_navigation_action_is_redirect(action);
    // A link aimed at a named frame has that frame's name.
    facts.clicked_in_top_document = !webkit_navigation_action_get_frame_name(action) && is_same_address(clicked, uri);
    const WindowState& window = *state.window;
    if (!leaves_for_browser(facts, window.behaviour.links.schemes, window.behaviour.elsewhere.own_domains)) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    open_in_browser(state.window, uri);
    return TRUE;
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    return FALSE;
  }
}

// The engine tried and cannot show the address: instead of its error text
// in place of the document, the address goes to the desktop when the user
// asked for it, and the document stays.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failed_uri, GError* error,
                        gpointer data) noexcept {
  if (!failed_uri || !error) return FALSE;
  try {
    const Elsewhere& state = *connected_state<Elsewhere>(data);
    if (classify_failed_load(g_quark_to_string(error->domain), error->code, true) != FailedLoad::CannotShow) {
      return FALSE;
    }
    if (state.asked_by_user && state.asked_uri == failed_uri) open_with_desktop_handler(state.window, failed_uri);
    return TRUE;
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    return FALSE;
  }
}

void on_link_clicked(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
  try {
    GCharPtr href(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    connected_state<Elsewhere>(data)->clicked_link = href ? href.get() : "";
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void listen_to_top_document_clicks(const ElsewhereRef& state) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(state->window->view);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kClickChannel, kClickWorld)) {
    return;  // then every clicked link stays in the window
  }
  connect(manager, (std::string("script-message-received::") + kClickChannel).c_str(), on_link_clicked, state);
  Owned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
      kClickScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kClickWorld,
      nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

void install_external_links(const WindowRef& window) {
  const LinksElsewhere& elsewhere = window->behaviour.elsewhere;
  if (elsewhere.own_domains.empty() && !elsewhere.to_desktop_handlers) return;
  auto state = std::make_shared<Elsewhere>();
  state->window = window;
  if (!elsewhere.own_domains.empty()) listen_to_top_document_clicks(state);
  connect(window->view, "decide-policy", on_decide_policy, state);
  if (elsewhere.to_desktop_handlers) connect(window->view, "load-failed", on_load_failed, state);
}

}  // namespace kelto::runtime
