// The main window's keys: browser keys, as a writer who also uses a browser
// expects them. The application has one window, so quitting (Ctrl+Q) is
// closing it. Alt+Left and Alt+Right go back and forward in text fields
// too, as in browsers (the leave-page question still guards unsaved text).
// The editing keys the engine already binds in every layout (Ctrl+A, Ctrl+X,
// Ctrl+C, Ctrl+V, Ctrl+Backspace, Ctrl+Delete) are the engine's and not
// here: binding them too would act twice.
// The README, the manual page and the metainfo list this table, row for row.

#include "kelto/shell/key_table.h"

#include <gdk/gdk.h>

#include <string_view>
#include <utility>

#include "kelto/i18n/translations.h"

namespace kelto::shell {
namespace {

using runtime::KeyModifiers;
using runtime::WindowAction;

constexpr auto kNone = KeyModifiers::None;
constexpr auto kCtrl = KeyModifiers::Control;
constexpr auto kShift = KeyModifiers::Shift;
constexpr auto kAlt = KeyModifiers::Alt;
constexpr auto kCtrlShift = KeyModifiers::ControlShift;

std::string_view modifiers_written(KeyModifiers modifiers) {
  switch (modifiers) {
    case KeyModifiers::None:
      return "";
    case KeyModifiers::Control:
      return "Ctrl+";
    case KeyModifiers::Shift:
      return "Shift+";
    case KeyModifiers::Alt:
      return "Alt+";
    case KeyModifiers::ControlShift:
      return "Ctrl+Shift+";
  }
  return "";
}

// GDK's name of a key, with the symbols written as they are printed on it.
std::string key_written(std::uint32_t keyval) {
  static const std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"plus", "+"}, {"equal", "="}, {"minus", "-"}, {"underscore", "_"}, {"Add", "+"}, {"Subtract", "-"},
  };
  const char* raw = gdk_keyval_name(keyval);
  std::string_view name = raw ? raw : "";
  std::string written;
  if (name.starts_with("KP_")) {
    written = "keypad ";
    name.remove_prefix(3);
  }
  for (const auto& [gdk_name, symbol] : kSymbols) {
    if (name == gdk_name) return written.append(symbol);
  }
  return written.append(name);
}

}  // namespace

const std::vector<KeyRow>& key_table() {
  static const std::vector<KeyRow> table = {
      {{{GDK_KEY_plus, kCtrl}, {GDK_KEY_equal, kCtrl}, {GDK_KEY_KP_Add, kCtrl}}, WindowAction::ZoomIn, N_("zoom in")},
      {{{GDK_KEY_minus, kCtrl}, {GDK_KEY_underscore, kCtrl}, {GDK_KEY_KP_Subtract, kCtrl}},
       WindowAction::ZoomOut,
       N_("zoom out")},
      {{{GDK_KEY_0, kCtrl}, {GDK_KEY_KP_0, kCtrl}}, WindowAction::ZoomReset, N_("back to the normal size")},
      {{{GDK_KEY_F5, kNone}, {GDK_KEY_R, kCtrl}, {GDK_KEY_F5, kCtrl}}, WindowAction::Reload, N_("reload the panel")},
      {{{GDK_KEY_P, kCtrl}}, WindowAction::Print, N_("print the page, through the print dialog")},
      {{{GDK_KEY_F11, kNone}}, WindowAction::ToggleFullscreen, N_("fullscreen, or back out of it")},
      {{{GDK_KEY_Escape, kNone}},
       WindowAction::LeaveFullscreen,
       N_("leave fullscreen, unless the page takes the key"),
       true},
      {{{GDK_KEY_W, kCtrl}, {GDK_KEY_Q, kCtrl}}, WindowAction::Close, N_("close the window, as its close button does")},
      {{{GDK_KEY_F, kCtrl}}, WindowAction::Find, N_("find in the page")},
      {{{GDK_KEY_F3, kNone}, {GDK_KEY_G, kCtrl}}, WindowAction::FindNext, N_("go to the next match")},
      {{{GDK_KEY_F3, kShift}, {GDK_KEY_G, kCtrlShift}}, WindowAction::FindPrevious, N_("go to the previous match")},
      {{{GDK_KEY_Left, kAlt}}, WindowAction::Back, N_("back in the panel's history")},
      {{{GDK_KEY_Right, kAlt}}, WindowAction::Forward, N_("forward in the panel's history")},
      // Editing keys the engine misses in some layout or in all; they run
      // only when the engine and the page have left the key.
      {{{GDK_KEY_Z, kCtrl}}, WindowAction::Undo, N_("undo the last edit of the text"), true},
      {{{GDK_KEY_Z, kCtrlShift}, {GDK_KEY_Y, kCtrl}}, WindowAction::Redo, N_("redo the edit undone"), true},
      {{{GDK_KEY_B, kCtrl}}, WindowAction::Bold, N_("bold, in formatted text"), true},
      {{{GDK_KEY_I, kCtrl}}, WindowAction::Italic, N_("italic, in formatted text"), true},
      {{{GDK_KEY_U, kCtrl}}, WindowAction::Underline, N_("underline, in formatted text"), true},
      {{{GDK_KEY_V, kCtrlShift}},
       WindowAction::PasteAsPlainText,
       N_("paste the clipboard's text without its formatting"),
       true},
  };
  return table;
}

std::vector<runtime::KeyBinding> key_bindings() {
  std::vector<runtime::KeyBinding> bindings;
  for (const KeyRow& row : key_table()) {
    for (const Key& key : row.keys) {
      bindings.push_back({key.keyval, key.modifiers, row.action, row.after_page});
      const guint lower = gdk_keyval_to_lower(key.keyval);
      if (lower != key.keyval) bindings.push_back({lower, key.modifiers, row.action, row.after_page});
    }
  }
  return bindings;
}

std::string written_key(const Key& key) {
  return std::string(modifiers_written(key.modifiers)) + key_written(key.keyval);
}

std::string written_keys(const KeyRow& row) {
  std::string written;
  for (const Key& key : row.keys) {
    if (!written.empty()) written += ", ";
    written += written_key(key);
  }
  return written;
}

}  // namespace kelto::shell
