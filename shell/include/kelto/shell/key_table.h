#pragma once

// The main window's keys, in one table. The window's bindings are made from
// it, and the README's keys table, the manual page's KEYS section and the
// metainfo's list of shortcuts are checked against it, row for row, with
// the keys written as written_key() writes them
// (tests/shell/key_docs_test.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "kelto/runtime/window_behaviour.h"

namespace kelto::shell {

// A key and the modifiers held with it. A letter is given in capitals and
// bound in both cases, so that Caps Lock changes nothing.
struct Key {
  std::uint32_t keyval = 0;  // a GDK key value (gdk/gdkkeysyms.h)
  runtime::KeyModifiers modifiers = runtime::KeyModifiers::None;
};

// The keys that do one thing, in the order the documents list them, what
// they do, and the few words the documents say about it: English, marked for
// translation with N_(). `after_page` as in runtime::KeyBinding: the page
// may take the key first.
struct KeyRow {
  std::vector<Key> keys;
  runtime::WindowAction action = runtime::WindowAction::Reload;
  const char* description = "";
  bool after_page = false;
};

const std::vector<KeyRow>& key_table();

// The window's bindings: every key of the table.
std::vector<runtime::KeyBinding> key_bindings();

// A key as the documents write it: "Ctrl+F", "Ctrl+Shift+G", "Alt+Left",
// "Ctrl++", "Ctrl+keypad +".
std::string written_key(const Key& key);

// A row's keys as the documents list them: "F5, Ctrl+R, Ctrl+F5".
std::string written_keys(const KeyRow& row);

}  // namespace kelto::shell
