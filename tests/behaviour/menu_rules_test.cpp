#include "kelto/runtime/menu_rules.h"

#include <gtest/gtest.h>

namespace kelto::runtime {
namespace {

using E = MenuEntry;
const MenuSlot kSeparator{true, std::nullopt};
MenuSlot entry(E e) { return {false, e}; }
const MenuSlot kUnnamed{false, std::nullopt};

TEST(KeptMenuSlots, KeepsListedEntriesAndOnlySeparatorsBetweenThem) {
  const std::vector<E> kept = {E::Copy, E::Cut, E::Paste, E::SelectAll, E::SpellingGuess, E::UnicodeControlCharacters};
  struct Row {
    const char* name;
    std::vector<MenuSlot> slots;
    std::vector<bool> expected;
  };
  const Row rows[] = {
      {"browser's page menu goes whole",
       {entry(E::Back), entry(E::Forward), entry(E::Stop), entry(E::Reload)},
       {false, false, false, false}},
      {"selection: copy stays, the engine's own addition goes", {entry(E::Copy), kUnnamed}, {true, false}},
      {"editable field with guesses",
       {entry(E::SpellingGuess), entry(E::SpellingGuess), kSeparator, entry(E::IgnoreSpelling), kSeparator,
        entry(E::Cut), entry(E::Copy), entry(E::Paste), kSeparator, entry(E::SelectAll), kSeparator,
        entry(E::UnicodeControlCharacters)},
       {true, true, false, false, true, true, true, true, true, true, true, true}},
      {"no separator first or last",
       {kSeparator, entry(E::Back), kSeparator, entry(E::Copy), kSeparator, entry(E::Reload), kSeparator},
       {false, false, false, true, false, false, false}},
      {"a group that goes leaves one separator",
       {entry(E::Copy), kSeparator, entry(E::Back), kSeparator, entry(E::Paste)},
       {true, false, false, true, true}},
      {"runs of separators become one",
       {entry(E::Copy), kSeparator, kSeparator, entry(E::Paste)},
       {true, false, true, true}},
      {"empty", {}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(kept_menu_slots(row.slots, kept), row.expected) << row.name;
}

TEST(KeptMenuSlots, NothingKeptIsNoMenu) {
  const std::vector<MenuSlot> slots = {entry(E::Copy), kSeparator, entry(E::Paste)};
  EXPECT_EQ(kept_menu_slots(slots, {}), (std::vector<bool>{false, false, false}));
}

}  // namespace
}  // namespace kelto::runtime
