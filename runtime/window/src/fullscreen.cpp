// Fullscreen by key, as the window manager reports it.

#include "window_features.h"

namespace kelto::runtime {
namespace {

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
  return shown && (gdk_window_get_state(shown) & GDK_WINDOW_STATE_FULLSCREEN);
}

}  // namespace

void toggle_fullscreen(const Window& window) {
  if (is_fullscreen(window.window)) {
    gtk_window_unfullscreen(window.window);
  } else {
    gtk_window_fullscreen(window.window);
  }
}

void leave_fullscreen(const Window& window) {
  if (is_fullscreen(window.window)) gtk_window_unfullscreen(window.window);
}

}  // namespace kelto::runtime
