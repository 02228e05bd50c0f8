#pragma once

// Keyboards with more than one layout, as many Persian writers set them:
// the Persian layout first and active, US English second. The layouts are
// the test display's own (each test runs on a display of its own).

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <string>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::testing {

class KeyboardLayouts : public ShellTest {
 protected:
  void TearDown() override {
    if (layouts_set_) run_process({"setxkbmap", "-layout", "us"}, {});
    ShellTest::TearDown();
  }

  // Sets the layouts ("ir,us") and waits until the toolkit has seen them.
  void use_layouts(const std::string& layouts) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    bool changed = false;
    const gulong handler = g_signal_connect_swapped(keymap, "keys-changed", G_CALLBACK(+[](bool* flag) {
                                                      *flag = true;
                                                    }),
                                                    &changed);
    const ProcessOutcome set = run_process({"setxkbmap", "-layout", layouts}, {});
    ASSERT_TRUE(set.exited && set.exit_status == 0) << "setxkbmap: " << set.err;
    layouts_set_ = true;
    EXPECT_TRUE(wait_until([&] { return changed; })) << "the toolkit never saw the new layouts";
    g_signal_handler_disconnect(keymap, handler);
  }

  // Presses the key that types `latin` in the second layout while the first
  // is active, as the X server reports it: with the first layout's symbol
  // (for a letter, a Persian one). A key that closes the window has no
  // release to send.
  void press_in_first_layout(guint latin, GdkModifierType modifiers, bool release = true) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    GdkKeymapKey* raw = nullptr;
    gint count = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(keymap, latin, &raw, &count));
    const runtime::Owned<GdkKeymapKey, g_free> keys(raw);
    // A key that types no text (Backspace) may be given in the first layout
    // alone: it is the same key in both.
    const bool types_text = g_unichar_isprint(gdk_keyval_to_unicode(latin));
    const GdkKeymapKey* second = types_text ? nullptr : &keys.get()[0];
    for (gint i = 0; i < count; ++i) {
      if (keys.get()[i].group == 1) second = &keys.get()[i];
    }
    ASSERT_NE(second, nullptr) << "the second layout has no such key";
    guint typed = 0;
    ASSERT_TRUE(gdk_keymap_translate_keyboard_state(keymap, second->keycode, modifiers, 0, &typed, nullptr,
                                                    nullptr, nullptr));
    if (types_text) {
      ASSERT_NE(gdk_keyval_to_unicode(typed), gdk_keyval_to_unicode(latin)) << "the first layout is Latin too";
    }
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window()));
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      if (type == GDK_KEY_RELEASE && !release) return;
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = typed;
      event->key.state = modifiers;
      event->key.hardware_keycode = static_cast<guint16>(second->keycode);
      event->key.group = 0;
      gdk_event_set_device(event, keyboard);
      gtk_widget_event(GTK_WIDGET(window()), event);
      gdk_event_free(event);
    }
  }

 private:
  bool layouts_set_ = false;
};

}  // namespace kelto::testing
