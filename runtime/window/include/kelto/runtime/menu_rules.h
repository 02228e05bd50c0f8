#pragma once

// Which entries of an engine menu a window keeps, without the engine, so
// that the rule has unit tests.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/window_behaviour.h"

namespace kelto::runtime {

// One place in an engine menu: a separator, or an entry (with no name when
// the engine's action has none of ours).
struct MenuSlot {
  bool separator = false;
  std::optional<MenuEntry> entry;
};

// For each slot, whether it stays: entries listed in `kept`, and separators
// that fall between two entries that stay, one per run, none first or last.
std::vector<bool> kept_menu_slots(std::span<const MenuSlot> slots, std::span<const MenuEntry> kept);

// What an editable field's menu can do, as the menu is built: what the web
// process says of undo and redo, whether the engine lets the field be
// edited (its own Paste entry is enabled), and whether the window selects
// the word at the caret for the spelling entries.
struct EditingFacts {
  bool can_undo = true;
  bool can_redo = true;
  bool can_edit = true;
  bool word_selected = false;
};

// Whether an entry of an editable field's menu can act. `engine_enabled` is
// the engine's own answer for its entries; the window's own (Undo, Redo,
// Paste as Plain Text, the writing direction, the control characters) follow
// the facts alone.
bool entry_can_act(MenuEntry entry, bool engine_enabled, const EditingFacts& facts);

// The markup of a clipboard's text/html data as UTF-8: browsers write it in
// UTF-8 or in UTF-16 with a byte order mark, some with a terminating NUL.
std::string clipboard_html(std::string_view data);

}  // namespace kelto::runtime
