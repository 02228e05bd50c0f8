// Navigations of the top document to addresses the window does not show: a
// link the user clicks to a web address outside the product's domains opens
// in the browser, and an address the engine cannot show (mailto:, tel:) that
// the user asked for goes to the desktop's handler for its scheme. Either
// way the window's document stays as it was.

#include <exception>
#include <string>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/desktop_handlers.h"
#include "kelto/runtime/navigation_rules.h"
#include "window_features.h"

namespace kelto::runtime {

struct Elsewhere {
  // The link the top document last reported clicked; the next navigation
  // the engine asks about uses it up.
  std::string clicked_link;
  // The latest navigation the engine asked about, for the failure that
  // follows when the engine cannot show its address.
  std::string asked_uri;
  bool asked_by_user = false;
};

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

}  // namespace

void open_with_desktop_handler(const WindowRef& window, const std::string& uri) {
  open_address(launch_origin_of(GTK_WIDGET(window->window)), uri, [owner = WeakWindow(window), uri] {
    WindowRef shown = owner.lock();
    if (!shown) return;
    const LinksElsewhere& elsewhere = shown->behaviour.elsewhere;
    // Shown as read: a Persian mailto: address in its letters.
    tell_address_not_opened(*shown, elsewhere.failed_title, elsewhere.failed_hint, address_for_reading(uri));
  });
}

bool send_link_elsewhere(const WindowRef& shown, const PolicyQuestion& question) noexcept {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !shown->features.external_links) return false;
  try {
    Elsewhere& state = *shown->features.external_links;
    WebKitNavigationAction* action = question.action;
    const char* uri = question.uri;
    if (!uri) return false;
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
    const Window& window = *shown;
    if (!leaves_for_browser(facts, window.behaviour.links.schemes, window.behaviour.elsewhere.own_domains)) {
      return false;
    }
    webkit_policy_decision_ignore(question.decision);
    open_in_browser(shown, uri);
    return true;
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    return false;
  }
}

// The engine tried and cannot show the address: instead of its error text
// in place of the document, the address goes to the desktop when the user
// asked for it, and the document stays.
bool hand_unshowable_address_to_desktop(const WindowRef& window, const LoadFailure& failed) noexcept {
  if (!window->features.external_links || !window->behaviour.elsewhere.to_desktop_handlers) return false;
  if (!failed.uri || !failed.error) return false;
  try {
    const Elsewhere& state = *window->features.external_links;
    if (classify_failed_load(g_quark_to_string(failed.error->domain), failed.error->code, true) !=
        FailedLoad::CannotShow) {
      return false;
    }
    if (state.asked_by_user && state.asked_uri == failed.uri) open_with_desktop_handler(window, failed.uri);
    return true;
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    return false;
  }
}

namespace {

void on_link_clicked(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
  try {
    GCharPtr href(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    connected_state<Window>(data)->features.external_links->clicked_link = href ? href.get() : "";
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void listen_to_top_document_clicks(const WindowRef& window) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kClickChannel, kClickWorld)) {
    return;  // then every clicked link stays in the window
  }
  // The manager lives until the view is finalized; the connection, which
  // holds the window, goes when the view is destroyed.
  connect(manager, (std::string("script-message-received::") + kClickChannel).c_str(), on_link_clicked, window,
          GConnectFlags(0), window->view);
  Owned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
      kClickScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kClickWorld,
      nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

void install_external_links(const WindowRef& window) {
  const LinksElsewhere& elsewhere = window->behaviour.elsewhere;
  if (elsewhere.own_domains.empty() && !elsewhere.to_desktop_handlers) return;
  window->features.external_links = std::make_shared<Elsewhere>();
  if (!elsewhere.own_domains.empty()) listen_to_top_document_clicks(window);
}

}  // namespace kelto::runtime
