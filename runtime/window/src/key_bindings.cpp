// The window's key and mouse bindings, run as window actions. Most keys are
// taken before the page sees them; the ones after the page run when the
// engine hands the key back unhandled, which it does by sending the event
// through the window again (the view then passes it on), so they are looked
// up after the window's own handling.
//
// A key is matched in each layout of the keyboard, the active one first:
// with a Persian layout active and a Latin one second, Ctrl with the key
// that types "w" in the Latin layout is still Ctrl+W, as it is for the
// toolkit's own shortcuts.

#include <gdk/gdk.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

std::optional<KeyModifiers> modifiers_of(guint state) {
  const guint held = state & guint(GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
  if (state & guint(gtk_accelerator_get_default_mod_mask()) & ~held) return std::nullopt;  // Super and the like
  switch (held) {
    case 0:
      return KeyModifiers::None;
    case GDK_CONTROL_MASK:
      return KeyModifiers::Control;
    case GDK_SHIFT_MASK:
      return KeyModifiers::Shift;
    case GDK_MOD1_MASK:
      return KeyModifiers::Alt;
    case GDK_CONTROL_MASK | GDK_SHIFT_MASK:
      return KeyModifiers::ControlShift;
    default:
      return std::nullopt;
  }
}

const KeyBinding* find_binding(const std::vector<KeyBinding>& keys, guint keyval, KeyModifiers modifiers,
                               bool after_page) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const KeyBinding& k) {
    return k.keyval == keyval && k.modifiers == modifiers && k.after_page == after_page;
  });
  return it == keys.end() ? nullptr : &*it;
}

// Ctrl+Shift falls back to Ctrl for keys typed with Shift ("+", "_").
const KeyBinding* binding_for(const std::vector<KeyBinding>& keys, guint keyval, KeyModifiers modifiers,
                              bool after_page) {
  if (const KeyBinding* exact = find_binding(keys, keyval, modifiers, after_page)) return exact;
  if (modifiers != KeyModifiers::ControlShift) return nullptr;
  return find_binding(keys, keyval, KeyModifiers::Control, after_page);
}

// The keyboard's layouts that have a symbol on the event's key, the active
// one first.
std::vector<gint> layouts_of_key(GdkKeymap* keymap, const GdkEventKey* event) {
  std::vector<gint> groups{gint(event->group)};
  GdkKeymapKey* raw = nullptr;
  guint* keyvals = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &raw, &keyvals, &count)) return groups;
  const Owned<GdkKeymapKey, g_free> entries(raw);
  const Owned<guint, g_free> owned_keyvals(keyvals);
  for (gint i = 0; i < count; ++i) {
    const gint group = entries.get()[i].group;
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
  return groups;
}

std::optional<WindowAction> action_for_key(const std::vector<KeyBinding>& keys, const GdkEventKey* event,
                                           bool after_page) {
  const std::optional<KeyModifiers> modifiers = modifiers_of(event->state);
  if (!modifiers) return std::nullopt;
  if (const KeyBinding* binding = binding_for(keys, event->keyval, *modifiers, after_page)) return binding->action;
  // Plain keys are text in the active layout; only shortcuts look further.
  if (*modifiers == KeyModifiers::None || *modifiers == KeyModifiers::Shift || !event->window) return std::nullopt;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  for (const gint group : layouts_of_key(keymap, event)) {
    guint keyval = 0;
    if (!gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(event->state), group,
                                             &keyval, nullptr, nullptr, nullptr)) {
      continue;
    }
    if (const KeyBinding* binding = binding_for(keys, keyval, *modifiers, after_page)) return binding->action;
  }
  return std::nullopt;
}

gboolean run_bound_action(gpointer data, const GdkEventKey* event, bool after_page) {
  const WindowRef& window = connected_state<Window>(data);
  const std::optional<WindowAction> action = action_for_key(window->behaviour.keys, event, after_page);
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

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  if (event->type != GDK_BUTTON_PRESS || modifiers_of(event->state) != KeyModifiers::None) return FALSE;
  const auto& buttons = window->behaviour.buttons;
  auto it = std::find_if(buttons.begin(), buttons.end(), [&](const ButtonBinding& b) { return b.button == event->button; });
  if (it == buttons.end()) return FALSE;
  run_window_action(window, it->action);
  return TRUE;
}

}  // namespace

void install_key_bindings(const WindowRef& window) {
  if (!window->behaviour.keys.empty()) {
    connect(window->window, "key-press-event", on_key_press, window);
    connect(window->window, "key-press-event", on_key_left_by_page, window, G_CONNECT_AFTER);
  }
  // Before the view's own handler, so the page never sees these presses.
  if (!window->behaviour.buttons.empty()) connect(window->view, "button-press-event", on_button_press, window);
}

}  // namespace kelto::runtime
