#include "kelto/runtime/menu_rules.h"

#include <algorithm>

namespace kelto::runtime {

std::vector<bool> kept_menu_slots(std::span<const MenuSlot> slots, std::span<const MenuEntry> kept) {
  std::vector<bool> stays(slots.size(), false);
  // A separator waits until an entry after it stays; only the last of a
  // run of them is kept, and only when an entry before it stayed.
  const std::size_t none = slots.size();
  std::size_t pending_separator = none;
  bool entry_before = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const MenuSlot& slot = slots[i];
    if (slot.separator) {
      if (entry_before) pending_separator = i;
      continue;
    }
    if (!slot.entry || std::find(kept.begin(), kept.end(), *slot.entry) == kept.end()) continue;
    if (pending_separator != none) stays[pending_separator] = true;
    pending_separator = none;
    stays[i] = true;
    entry_before = true;
  }
  return stays;
}

}  // namespace kelto::runtime
