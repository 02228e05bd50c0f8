/*
 * Finds and presses widgets inside dialogs, and imitates the mouse, wheel and keyboard by building
 * GDK events and handing them straight to a widget. The input helpers read the widget's GdkWindow
 * for coordinates and devices, so the widget must be realized before they are called. The rest
 * prepares a test's surroundings: it kills web processes, finds a closed port and points
 * XDG_DATA_HOME at a folder of the test's own until teardown.
 */
#include "ui_helpers.h"

#include <signal.h>
#include <unistd.h>


#include "kelto/runtime/gobject_ptr.h"
#include "kelto/testing/settings.h"

namespace kelto::testing {
namespace {

// Walks depth first, each widget before its children. Only the list is freed, since the widgets
// still belong to their containers; the collected pointers are borrowed and last no longer than
// the dialog's widgets.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

std::vector<GtkWidget*> widgets_in(GtkDialog* dialog) {
  std::vector<GtkWidget*> out;
  collect(GTK_WIDGET(dialog), out);
  return out;
}

// "_Try again" becomes "Try again", and a null label, as on a button without text, becomes an
// empty string. Every underscore is dropped, so the label given to press_button must contain none.
std::string without_mnemonics(const char* text) {
  std::string out;
  for (const char* p = text; p && *p; ++p) {
    if (*p != '_') out.push_back(*p);
  }
  return out;
}

GdkDevice* pointer_of(GdkWindow* window) {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
}

// Takes ownership of the event. The handlers have run by the time gtk_widget_event returns, so the
// event can be freed at once, which also drops the window reference it holds.
void deliver(GtkWidget* widget, GdkEvent* event) {
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

}  // namespace

std::string dialog_text(GtkDialog* dialog) {
  char* raw = nullptr;
  // g_object_get hands out a newly allocated copy of the string, which GCharPtr frees.
  g_object_get(dialog, "text", &raw, nullptr);
  const runtime::GCharPtr text(raw);
  return text ? text.get() : "";
}

std::vector<std::string> dialog_labels(GtkDialog* dialog) {
  std::vector<std::string> labels;
  for (GtkWidget* w : widgets_in(dialog)) {
    if (GTK_IS_LABEL(w)) labels.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
  }
  return labels;
}

bool press_button(GtkDialog* dialog, const std::string& label) {
  for (GtkWidget* w : widgets_in(dialog)) {
    if (GTK_IS_BUTTON(w) && without_mnemonics(gtk_button_get_label(GTK_BUTTON(w))) == label) {
      gtk_button_clicked(GTK_BUTTON(w));
      // Return at once: the click's handlers may destroy the dialog, leaving the remaining
      // pointers in the list stale.
      return true;
    }
  }
  return false;
}

void move_pointer_to(WebKitWebView* view, int x, int y) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  // Freeing the event releases its window, so it needs a reference of its own.
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  // Root coordinates are the window's origin plus the point: with an origin of (100, 50), the
  // point (20, 30) gives (120, 80).
  motion->motion.x_root = origin_x + x;
  motion->motion.y_root = origin_y + y;
  gdk_event_set_device(motion, pointer_of(window));
  deliver(widget, motion);
}

void click_at(WebKitWebView* view, int x, int y, guint button) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);

  move_pointer_to(view, x, y);

  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = button;
    // An event's state tells what was held just before it: nothing at the press, the button itself
    // at the release. The masks are consecutive bits, so button 3 shifts GDK_BUTTON1_MASK by two
    // and gives GDK_BUTTON3_MASK; `button` must be at least 1.
    event->button.state = type == GDK_BUTTON_RELEASE ? static_cast<guint>(GDK_BUTTON1_MASK) << (button - 1) : 0u;
    gdk_event_set_device(event, pointer_of(window));
    deliver(widget, event);
  }
}

void press_key(GtkWindow* window, guint keyval, GdkModifierType modifiers) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(gdk_window));
  GdkKeymapKey* raw_keys = nullptr;
  gint count = 0;
  guint16 keycode = 0;
  const bool found = gdk_keymap_get_entries_for_keyval(keymap, keyval, &raw_keys, &count);
  const runtime::Owned<GdkKeymapKey, g_free> keys(raw_keys);
  // The first key that yields the keyval is used; without one the keycode stays 0 and the event
  // carries only the keyval.
  if (found && count > 0) keycode = static_cast<guint16>(keys.get()[0].keycode);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gdk_window)));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, keyboard);
    deliver(GTK_WIDGET(window), event);
  }
}

void scroll_wheel(WebKitWebView* view, GdkScrollDirection direction, GdkModifierType modifiers, double delta_y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkEvent* event = gdk_event_new(GDK_SCROLL);
  event->scroll.window = GDK_WINDOW(g_object_ref(window));
  event->scroll.time = GDK_CURRENT_TIME;
  event->scroll.x = 20;
  event->scroll.y = 20;
  event->scroll.direction = direction;
  event->scroll.delta_y = delta_y;
  event->scroll.state = modifiers;
  gdk_event_set_device(event, pointer_of(window));
  deliver(GTK_WIDGET(view), event);
}

void kill_web_processes() {
  for (const pid_t pid : web_processes_below_this_one()) kill(pid, SIGKILL);
}

// A loopback port that nothing listens on.
int closed_port() {
  runtime::GObjectPtr<GSocket> socket(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                          nullptr));
  runtime::GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  runtime::GObjectPtr<GSocketAddress> any_port(g_inet_socket_address_new(loopback.get(), 0));
  // Port 0 lets the system choose a free port. The socket is bound but never listens, and closing
  // it gives the port back, so a test's server can listen there later.
  if (!socket || !g_socket_bind(socket.get(), any_port.get(), FALSE, nullptr)) return 0;
  runtime::GObjectPtr<GSocketAddress> bound(g_socket_get_local_address(socket.get(), nullptr));
  const int port = bound ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get())) : 0;
  g_socket_close(socket.get(), nullptr);
  return port;
}

void OwnDataShellTest::SetUp() {
  // Left empty when the variable was unset, so that TearDown can tell unset from set to an empty
  // string.
  if (const char* saved = g_getenv("XDG_DATA_HOME")) saved_data_home_ = saved;
  g_setenv("XDG_DATA_HOME", dir_.file("data").c_str(), TRUE);
}

void OwnDataShellTest::TearDown() {
  // The base class finishes while the variable still names the test's folder; only then is the old
  // value put back.
  ShellTest::TearDown();
  if (saved_data_home_) {
    g_setenv("XDG_DATA_HOME", saved_data_home_->c_str(), TRUE);
  } else {
    g_unsetenv("XDG_DATA_HOME");
  }
}

std::string OwnDataShellTest::data_folder() const {
  return dir_.file("data") + "/" + std::string(settings::kIdentifier);
}

}  // namespace kelto::testing
