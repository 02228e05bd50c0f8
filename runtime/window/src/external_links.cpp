// Navigations of the top document to addresses the window does not show: a
// link the user clicks to a web address outside the product's domains opens
// in the browser, and an address the engine cannot show (mailto:, tel:) that
// the user asked for goes to the desktop's handler for its scheme, at once,
// after a question, or never, by the scheme's rule and whose document asked
// (navigation_rules.h). Either way the window's document stays as it was.

#include <gio/gio.h>

#include <exception>
#include <string>

#include "dialogs.h"
#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/desktop_handlers.h"
#include "kelto/runtime/navigation_rules.h"
#include "kelto/runtime/window_rules.h"
#include "uri_scheme.h"
#include "window_features.h"

namespace kelto::runtime {

struct Elsewhere {
  // The link the top document last reported clicked; the next navigation
  // the engine asks about uses it up.
  std::string clicked_link;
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

bool send_link_elsewhere(const WindowRef& shown, const PolicyQuestion& question) {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !shown->features.external_links) return false;
  Elsewhere& state = *shown->features.external_links;
  WebKitNavigationAction* action = question.action;
  const char* uri = question.uri;
  if (!uri) return false;
  const std::string clicked = std::exchange(state.clicked_link, {});

  NavigationFacts facts;
  facts.uri = uri;
  facts.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  facts.user_gesture = webkit_navigation_action_is_user_gesture(action);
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
}

namespace {

// Long enough for any address a person writes, short enough that one made
// to fill the screen cannot push the question out of sight.
constexpr std::size_t kQuestionAddressLength = 200;

struct OpenQuestion {
  WeakWindow owner;
  std::string uri;
};

void on_question_answered(GtkDialog* dialog, gint response, gpointer data) noexcept {
  const OpenQuestion question = *connected_state<OpenQuestion>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  try {
    WindowRef window = question.owner.lock();
    if (window && response == GTK_RESPONSE_ACCEPT) open_with_desktop_handler(window, question.uri);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

// The name of the program the desktop would give the address to; empty
// when it names none (in a sandbox its portal chooses later).
std::string program_for(const std::string& uri) {
  const std::string scheme = uri_scheme(uri);
  GObjectPtr<GAppInfo> program(scheme.empty() ? nullptr : g_app_info_get_default_for_uri_scheme(scheme.c_str()));
  const char* name = program ? g_app_info_get_display_name(program.get()) : nullptr;
  return name ? name : "";
}

GtkWidget* address_label(const std::string& uri) {
  GtkWidget* address = gtk_label_new(shortened(address_for_reading(uri), kQuestionAddressLength).c_str());
  gtk_label_set_selectable(GTK_LABEL(address), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(address), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(address), PANGO_WRAP_CHAR);
  gtk_widget_set_halign(address, GTK_ALIGN_START);
  return address;
}

// Asked each time: the answer is not kept, so a page cannot earn a lasting
// way out with one click.
void ask_before_opening(const WindowRef& window, const AskedNavigation& asked) {
  const LinksElsewhere& texts = window->behaviour.elsewhere;
  const std::string program = program_for(asked.uri);
  const std::string question =
      program.empty() ? texts.question_without_program : fill_places(texts.question, "{{program}}", program);
  const std::string origin = asked.origin.empty() ? texts.unnamed_origin : asked.origin;
  GtkWidget* dialog = new_message_dialog(*window, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, question);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           fill_places(texts.explanation, "{{origin}}", origin).c_str());
  gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                    address_label(asked.uri));
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), texts.cancel_button.c_str(), GTK_RESPONSE_CANCEL,
                         texts.open_button.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  connect(dialog, "response", on_question_answered, std::make_shared<OpenQuestion>(OpenQuestion{window, asked.uri}));
  gtk_widget_show_all(dialog);
}

}  // namespace

void hand_to_other_program(const WindowRef& window, const AskedNavigation& asked) {
  if (!window->behaviour.elsewhere.to_desktop_handlers) return;
  switch (other_program_step(asked.uri, asked.asker != Asker::Foreign)) {
    case OtherProgramStep::Open:
      open_with_desktop_handler(window, asked.uri);
      break;
    case OtherProgramStep::Ask:
      ask_before_opening(window, asked);
      break;
    case OtherProgramStep::Refuse:
      break;
  }
}

// The engine tried and cannot show the address: instead of its error text
// in place of the document, the address goes to another program when the
// user asked for it, and the document stays.
bool hand_unshowable_address_to_desktop(const WindowRef& window, const LoadFailure& failed) {
  if (!window->features.external_links || !window->behaviour.elsewhere.to_desktop_handlers) return false;
  if (!failed.uri || !failed.error) return false;
  if (classify_failed_load(g_quark_to_string(failed.error->domain), failed.error->code, true) !=
      FailedLoad::CannotShow) {
    return false;
  }
  const AskedNavigation* asked = asked_navigation(*window, failed.uri);
  if (asked && asked->user_gesture) hand_to_other_program(window, *asked);
  return true;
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
