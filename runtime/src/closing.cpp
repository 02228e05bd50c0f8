// Closing the window asks its page first, whoever asks for it: the close
// button, the window manager (Alt+F4) or a key. A page that wants to be kept
// (a beforeunload handler) gets the leave-page question, and the window
// stays when the user stays; the engine closes a page that does not answer
// in time.

#include "window_features.h"

namespace kelto::runtime {
namespace {

struct Closing {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set by the first close request. The engine announces a page's own
  // window.close() the same way as its consent to close; only the consent
  // ends the window, as before closing asked the page.
  bool requested = false;
};

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  Closing& closing = *connected_state<Closing>(data);
  closing.requested = true;
  webkit_web_view_try_close(closing.view);
  // The window goes once the page agrees, which may already have happened.
  return TRUE;
}

void on_close(WebKitWebView*, gpointer data) noexcept {
  const Closing& closing = *connected_state<Closing>(data);
  if (closing.requested) gtk_widget_destroy(closing.window);
}

}  // namespace

void install_closing(const WindowRef& window) {
  auto closing = std::make_shared<Closing>();
  closing->window = GTK_WIDGET(window->window);
  closing->view = window->view;
  connect(window->window, "delete-event", on_delete_event, closing);
  connect(window->view, "close", on_close, closing);
}

void close_window(const WindowState& window) {
  // The same request as the close button's.
  gtk_window_close(window.window);
}

}  // namespace kelto::runtime
