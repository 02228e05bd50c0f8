// Closing the window asks its page first, whoever asks for it: the close
// button, the window manager (Alt+F4) or a key. A page that wants to be kept
// (a beforeunload handler) gets the leave-page question, and the window
// stays when the user stays; the engine closes a page that does not answer
// in time.

#include "window_features.h"

namespace kelto::runtime {

struct CloseRequest {
  // Set by the first close request. The engine announces a page's own
  // window.close() the same way as its consent to close; only the consent
  // ends the window, as before closing asked the page.
  bool requested = false;
};

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  const Window& window = *connected_state<Window>(data);
  window.features.closing->requested = true;
  webkit_web_view_try_close(window.view);
  // The window goes once the page agrees, which may already have happened.
  return TRUE;
}

void on_close(WebKitWebView*, gpointer data) noexcept {
  const Window& window = *connected_state<Window>(data);
  if (window.features.closing->requested) gtk_widget_destroy(GTK_WIDGET(window.window));
}

}  // namespace

void install_closing(const WindowRef& window) {
  window->features.closing = std::make_shared<CloseRequest>();
  connect(window->window, "delete-event", on_delete_event, window);
  connect(window->view, "close", on_close, window);
}

void close_window(const Window& window) {
  // The same request as the close button's.
  gtk_window_close(window.window);
}

}  // namespace kelto::runtime
