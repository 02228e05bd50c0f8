// The window's key bindings, run as window actions. Most take the key before
// the page sees it; the ones after the page run when the engine hands the key
// back unhandled, which it does by sending the event through the window again
// (the view then passes it on), so they are looked up after the window's own
// handling.

#include <gdk/gdk.h>

#include <algorithm>
#include <optional>

#include "window_features.h"

namespace kelto::runtime {
namespace {

std::optional<WindowAction> bound_action(const std::vector<KeyBinding>& keys, guint keyval, bool control,
                                         bool after_page) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const KeyBinding& k) {
    return k.keyval == keyval && k.control == control && k.after_page == after_page;
  });
  if (it == keys.end()) return std::nullopt;
  return it->action;
}

std::optional<WindowAction> action_for_key(const std::vector<KeyBinding>& keys, const GdkEventKey* event,
                                           bool after_page) {
  const guint modifiers = event->state & guint(gtk_accelerator_get_default_mod_mask());
  // Shift is part of typing "+"; any other modifier makes it someone else's key.
  if (modifiers & ~guint(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return std::nullopt;
  const bool control = modifiers & GDK_CONTROL_MASK;
  if (!control && (modifiers & GDK_SHIFT_MASK)) return std::nullopt;
  std::optional<WindowAction> action = bound_action(keys, event->keyval, control, after_page);
  if (action || !control || !event->window) return action;
  // With a non-Latin layout active (Persian digits, say) the same keys are
  // looked up in the first layout, as toolkit shortcuts are.
  guint latin = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(event->state), 0,
                                          &latin, nullptr, nullptr, nullptr)) {
    action = bound_action(keys, latin, control, after_page);
  }
  return action;
}

gboolean run_bound_action(gpointer data, const GdkEventKey* event, bool after_page) {
  const WindowState& window = *connected_state<const WindowState>(data);
  const std::optional<WindowAction> action = action_for_key(window.behaviour.keys, event, after_page);
  if (!action) return FALSE;
  run_window_action(window, *action);
  return TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  return run_bound_action(data, event, false);
}

// Reached only by keys that nothing in the window took, the page included.
gboolean on_key_left_by_page(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  return run_bound_action(data, event, true);
}

}  // namespace

void install_key_bindings(const WindowRef& window) {
  if (window->behaviour.keys.empty()) return;
  connect(window->window, "key-press-event", on_key_press, window);
  connect(window->window, "key-press-event", on_key_left_by_page, window, G_CONNECT_AFTER);
}

}  // namespace kelto::runtime
