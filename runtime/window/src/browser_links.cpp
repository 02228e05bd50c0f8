// New windows: never inside the application. The ones the user asked for go
// to the user's browser, when their scheme is one the window's behaviour
// sends there, or, when they are for another program (mailto:, tel:), to
// the desktop's handler for their scheme by the rules for other programs.

#include <exception>
#include <string>

#include "dialogs.h"
#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/desktop_handlers.h"
#include "kelto/runtime/navigation_rules.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

void on_dialog_done(GtkDialog* dialog, gint, gpointer) noexcept { gtk_widget_destroy(GTK_WIDGET(dialog)); }

}  // namespace

void tell_address_not_opened(const Window& window, const std::string& title, const std::string& hint,
                             const std::string& uri) {
  GtkWidget* dialog = new_message_dialog(window, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", hint.c_str());
  GtkWidget* address = gtk_label_new(uri.c_str());
  gtk_label_set_selectable(GTK_LABEL(address), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(address), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(address), PANGO_WRAP_CHAR);
  gtk_widget_set_halign(address, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), address);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_done), nullptr);
  gtk_widget_show_all(dialog);
}

namespace {

void tell_browser_failed(const Window& window, const std::string& uri) {
  const BrowserLinks& links = window.behaviour.links;
  tell_address_not_opened(window, links.failed_title, links.failed_hint, uri);
}

}  // namespace

// The user's default browser is the desktop's handler for web addresses.
void open_in_browser(const WindowRef& window, const std::string& uri) {
  open_address(launch_origin_of(GTK_WIDGET(window->window)), uri, [owner = WeakWindow(window), uri] {
    if (WindowRef shown = owner.lock()) tell_browser_failed(*shown, uri);
  });
}

namespace {

// Only what the user asked for leaves the application: a script's
// window.open without a click opens nothing.
void open_if_user_asked(const WindowRef& window, WebKitNavigationAction* action) {
  if (!action || !webkit_navigation_action_is_user_gesture(action)) return;
  const char* uri = navigation_uri(action);
  if (!uri) return;
  if (has_scheme_in(window->behaviour.links.schemes, uri)) {
    open_in_browser(window, uri);
  } else if (is_for_another_program(uri)) {
    // Any frame's click opens a window; whose click it was decides.
    hand_to_other_program(window, asked_new_window(*window, action));
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
  try {
    open_if_user_asked(connected_state<Window>(data), action);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
  return nullptr;
}

}  // namespace

bool keep_new_windows_out(const WindowRef& window, const PolicyQuestion& question) {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return false;
  open_if_user_asked(window, question.action);
  webkit_policy_decision_ignore(question.decision);
  return true;
}

void install_browser_links(const WindowRef& window) {
  // Scripts open windows only from a click, which the create handler sends
  // to the browser.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(window->view), FALSE);
  connect(window->view, "create", on_create, window);
}

}  // namespace kelto::runtime
