// Who asked for each navigation and new window. The engine's requests do
// not say which document made them, so the window gathers what it can: its
// own loads show as the view's pending address, a request may name its
// document (Referer), and every frame reports, from a script world out of
// the pages' reach, each click and key the user gives it, with the
// document's origin and the origins around it as the engine answers them.
//
// Each asker is judged twice: by the access rules (is it one of the
// window's own documents?), for addresses of other programs, and by the top
// document's origin, for navigations of the top document, since the top
// document may be another site's for a while (a sign-in) and its own
// navigations are its own.
//
// What a document of another origin than the top document's asks of it (a
// frame's `top.location`, a link aimed at `_top`) never replaces it: its
// answer is refused when it arrives, or its failure shown as nothing, and a
// web address the user clicked for goes to the browser. The engine asks the
// same question for every frame's navigations, and only the answer tells
// which frame a navigation was for (its view takes the address only when
// the new document comes), so that is where it is refused: a frame's
// navigations of itself are the frame's business.
//
// Without a gesture, a request that names nobody is the top document's own
// unless a document of another origin has had the user's input since the
// top document came: the engine lets only such a frame move the top
// document without a gesture.

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/navigation_rules.h"
#include "kelto/runtime/page_origin.h"
#include "kelto/runtime/text_lines.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {

// The user's clicks and keys, judged by one rule of whose documents count
// as ours.
struct Activations {
  // The document the user last clicked or typed in: whether it is ours.
  std::optional<bool> last_is_ours;
  // When a document that is not ours last had the user's click or key
  // (monotonic microseconds), and whether one of the shown page ever had.
  gint64 last_other = 0;
  bool other_ever = false;
  // A gesture that no document reported input for: a frame gets none
  // without input, so the top document may take it; an address for another
  // program is asked about instead.
  bool unreported_gesture_is_ours = false;

  void note(bool ours) {
    last_is_ours = ours;
    if (ours) return;
    last_other = g_get_monotonic_time();
    other_ever = true;
  }
  void forget() {
    last_is_ours.reset();
    last_other = 0;
    other_ever = false;
  }
};

Activations top_activations() {
  Activations activations;
  activations.unreported_gesture_is_ours = true;
  return activations;
}

struct Askers {
  // Judged by the access rules (the window's own documents), for addresses
  // of other programs, and by the top document's origin, for navigations of
  // the top document.
  Activations by_rules;
  Activations by_top = top_activations();
  // The origin of the document the user last clicked or typed in, as the
  // engine serialises it; empty when opaque.
  std::string last_activation_origin;
  // The latest navigations the engine asked about, newest last.
  std::deque<AskedNavigation> asked;
};

namespace {

// How long the engine lets a click's gesture carry on in timers and
// promises of the document that had it (its transient activation).
constexpr gint64 kGestureLifetime = 5 * G_USEC_PER_SEC;
// Enough for the navigations of one top document and its frames that can
// still be answered; older ones are long decided.
constexpr std::size_t kRemembered = 32;

constexpr char kActivationWorld[] = "kelto-links";
constexpr char kActivationChannel[] = "keltoUserActivation";
// The document's origin, its address and the origins of the documents
// around it, nearest first, one a line: read in this world, where no page
// can replace a getter, and only for events the user made.
constexpr char kActivationScript[] = R"((() => {
  const channel = window.webkit.messageHandlers.keltoUserActivation;
  const report = (event) => {
    if (!event.isTrusted) return;
    const lines = [self.origin, document.URL];
    const ancestors = location.ancestorOrigins;
    for (let i = 0; i < ancestors.length; i++) lines.push(ancestors.item(i));
    channel.postMessage(lines.join('\n'));
  };
  for (const type of ['pointerdown', 'pointerup', 'mousedown', 'touchend', 'keydown', 'click']) {
    window.addEventListener(type, report, {capture: true, passive: true});
  }
})();)";

bool is_own_chain(const Window& window, const std::vector<PageOrigin>& chain) {
  return window.access && is_own_document(*window.access, window.label, window.label, chain);
}

bool same_origin(const PageOrigin& a, const PageOrigin& b) {
  return a.kind != PageOrigin::Kind::Opaque && a.kind == b.kind && a.scheme == b.scheme && a.host == b.host &&
         a.port == b.port;
}

// The origin of the document the view shows (or, once the engine has
// started another, of that one).
PageOrigin top_origin(const Window& window) {
  const char* uri = webkit_web_view_get_uri(window.view);
  return uri ? framing_origin_of(uri) : PageOrigin{};
}

// Every document of the chain has the top document's origin.
bool is_top_origin_chain(const Window& window, const std::vector<PageOrigin>& chain) {
  const PageOrigin top = top_origin(window);
  return !chain.empty() &&
         std::all_of(chain.begin(), chain.end(), [&](const PageOrigin& origin) { return same_origin(origin, top); });
}

// The serialised origin of an address ("https://host:port"), empty for an
// opaque one.
std::string origin_text(const PageOrigin& origin) {
  if (origin.kind != PageOrigin::Kind::Remote) return {};
  std::string text = origin.scheme + "://" + origin.host;
  // Appended piece by piece: GCC 12 at -O3 takes `":" + std::string` for an
  // overlapping copy (a false -Wrestrict, GCC bug 105329).
  if (origin.port) text.append(":").append(std::to_string(origin.port));
  return text;
}

std::string referrer_of(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return referrer ? referrer : "";
}

bool is_window_load(const Window& window, WebKitNavigationAction* action, const char* uri) {
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return true;
    default:
      break;
  }
  // A load the window asks for is the view's pending address at once; a
  // page's request becomes it only once the engine starts it.
  const char* shown = webkit_web_view_get_uri(window.view);
  return uri && shown && std::string_view(shown) == uri;
}

Asker asker_by(const Activations& activations, AskingFacts facts, bool referrer_is_ours, bool has_referrer) {
  if (has_referrer) facts.referrer_is_own = referrer_is_ours;
  facts.unreported_gesture_is_own = activations.unreported_gesture_is_ours;
  facts.last_activation_is_own = activations.last_is_ours;
  facts.foreign_activation_recent =
      activations.last_other != 0 && g_get_monotonic_time() - activations.last_other < kGestureLifetime;
  facts.foreign_activation_ever = activations.other_ever;
  return who_asked(facts);
}

AskedNavigation asked_navigation_of(const Window& window, const Askers& askers, WebKitNavigationAction* action,
                                    const char* uri, bool may_be_window_load) {
  AskingFacts facts;
  AskedNavigation asked;
  asked.uri = uri ? uri : "";
  facts.window_load = may_be_window_load && is_window_load(window, action, uri);
  facts.user_gesture = webkit_navigation_action_is_user_gesture(action);
  const std::string referrer = referrer_of(action);
  const PageOrigin referrer_origin = referrer.empty() ? PageOrigin{} : framing_origin_of(referrer);
  asked.origin = referrer.empty() ? askers.last_activation_origin : origin_text(referrer_origin);
  asked.asker = asker_by(askers.by_rules, facts, is_own_chain(window, {referrer_origin}), !referrer.empty());
  asked.top_asker =
      asker_by(askers.by_top, facts, is_top_origin_chain(window, {referrer_origin}), !referrer.empty());
  asked.user_gesture = facts.user_gesture;
  return asked;
}

void remember(Askers& askers, AskedNavigation asked) {
  askers.asked.push_back(std::move(asked));
  if (askers.asked.size() > kRemembered) askers.asked.pop_front();
}

AskedNavigation* find_asked(Askers& askers, std::string_view uri) {
  for (auto it = askers.asked.rbegin(); it != askers.asked.rend(); ++it) {
    if (it->uri == uri) return &*it;
  }
  return nullptr;
}

// A refused top navigation: a web address the user clicked for goes to the
// browser, once.
void send_away(const WindowRef& window, AskedNavigation& asked) {
  if (asked.handled) return;
  asked.handled = true;
  if (asked.user_gesture && has_scheme_in(window->behaviour.links.schemes, asked.uri)) {
    open_in_browser(window, asked.uri);
  }
}

bool is_foreign_top_request(const AskedNavigation* asked) { return asked && asked->top_asker == Asker::Foreign; }

bool refuse_foreign_response(const WindowRef& window, const PolicyQuestion& question) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(question.decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  AskedNavigation* asked = uri ? find_asked(*window->features.who_asked, uri) : nullptr;
  if (!is_foreign_top_request(asked)) return false;
  webkit_policy_decision_ignore(question.decision);
  send_away(window, *asked);
  return true;
}

void note_navigation(const WindowRef& window, const PolicyQuestion& question) {
  Askers& askers = *window->features.who_asked;
  const bool redirect = webkit_navigation_action_is_redirect(question.action);
  AskedNavigation asked = asked_navigation_of(*window, askers, question.action, question.uri, !redirect);
  if (redirect) {
    // A redirect keeps the Referer of the request it continues; without
    // one, the engine does not say which navigation it continues, and the
    // latest one asked about is the likeliest.
    if (referrer_of(question.action).empty()) {
      if (askers.asked.empty()) {
        asked.asker = asked.top_asker = Asker::Foreign;
      } else {
        const AskedNavigation& continued = askers.asked.back();
        asked.asker = continued.asker;
        asked.top_asker = continued.top_asker;
        asked.user_gesture = continued.user_gesture;
        asked.origin = continued.origin;
      }
    }
  }
  remember(askers, std::move(asked));
}

void on_activation(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
  try {
    const WindowRef& window = connected_state<Window>(data);
    GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    std::vector<std::string> lines = lines_of(text ? text.get() : "");
    if (lines.size() < 2) return;
    const std::vector<std::string> ancestors(lines.begin() + 2, lines.end());
    const std::vector<PageOrigin> chain = calling_chain(lines[1].c_str(), lines[0].c_str(), ancestors);
    Askers& askers = *window->features.who_asked;
    askers.by_rules.note(is_own_chain(*window, chain));
    askers.by_top.note(is_top_origin_chain(*window, chain));
    askers.last_activation_origin = lines[0] == "null" ? "" : lines[0];
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

// The frames of the document that was shown are gone with it.
void forget_activations(Askers& askers) {
  askers.by_rules.forget();
  askers.by_top.forget();
  askers.last_activation_origin.clear();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  if (event == WEBKIT_LOAD_COMMITTED) forget_activations(*connected_state<Window>(data)->features.who_asked);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept {
  forget_activations(*connected_state<Window>(data)->features.who_asked);
}

}  // namespace

bool note_who_asked(const WindowRef& window, const PolicyQuestion& question) {
  if (!window->features.who_asked) return false;
  if (question.type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return refuse_foreign_response(window, question);
  if (question.type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && question.action && question.uri) {
    note_navigation(window, question);
  }
  return false;
}

bool drop_foreign_top_failure(const WindowRef& window, const LoadFailure& failure) {
  if (!window->features.who_asked || !failure.uri || !failure.error) return false;
  AskedNavigation* asked = find_asked(*window->features.who_asked, failure.uri);
  // Addresses the engine cannot show are for other programs, which have
  // rules of their own.
  if (!is_foreign_top_request(asked) ||
      classify_failed_load(g_quark_to_string(failure.error->domain), failure.error->code, true) ==
          FailedLoad::CannotShow) {
    return false;
  }
  send_away(window, *asked);
  return true;
}

const AskedNavigation* asked_navigation(const Window& window, std::string_view uri) {
  return window.features.who_asked ? find_asked(*window.features.who_asked, uri) : nullptr;
}

AskedNavigation asked_new_window(const Window& window, WebKitNavigationAction* action) {
  if (!window.features.who_asked || !action) return AskedNavigation{};
  return asked_navigation_of(window, *window.features.who_asked, action, navigation_uri(action), false);
}

void install_who_asked(const WindowRef& window) {
  window->features.who_asked = std::make_shared<Askers>();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view);
  if (webkit_user_content_manager_register_script_message_handler_in_world(manager, kActivationChannel,
                                                                           kActivationWorld)) {
    // The manager lives until the view is finalized; the connection, which
    // holds the window, goes when the view is destroyed.
    connect(manager, (std::string("script-message-received::") + kActivationChannel).c_str(), on_activation,
            window, GConnectFlags(0), window->view);
    Owned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
        kActivationScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kActivationWorld, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
  }
  // Without the reports every gesture counts as another origin's: nothing
  // goes to another program without asking.
  connect(window->view, "load-changed", on_load_changed, window);
  connect(window->view, "web-process-terminated", on_web_process_terminated, window);
}

}  // namespace kelto::runtime
