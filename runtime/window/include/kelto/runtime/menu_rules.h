#pragma once

// Which entries of an engine menu a window keeps, without the engine, so
// that the rule has unit tests.

#include <optional>
#include <span>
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

}  // namespace kelto::runtime
