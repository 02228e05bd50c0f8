/*
 * Checks three functions behind the context menu by tables of input and expected result: which
 * slots of a menu stay, whether an entry can act, and how clipboard HTML becomes UTF-8 text. They
 * are called directly with plain values, with no window or engine. Failures carry the row's name.
 */
#include "kelto/runtime/menu_rules.h"

#include <gtest/gtest.h>

namespace kelto::runtime {
namespace {

using E = MenuEntry;
const MenuSlot kSeparator{true, std::nullopt};
MenuSlot entry(E e) { return {false, e}; }
// Neither a separator nor an entry with a known name; such a slot is dropped.
const MenuSlot kUnnamed{false, std::nullopt};

TEST(KeptMenuSlots, KeepsListedEntriesAndOnlySeparatorsBetweenThem) {
  // IgnoreSpelling is left out on purpose for the rows: its group vanishes from the editable
  // field's menu, while both spelling guesses stay.
  const std::vector<E> kept = {E::Copy, E::Cut, E::Paste, E::SelectAll, E::SpellingGuess, E::UnicodeControlCharacters};
  struct Row {
    const char* name;
    std::vector<MenuSlot> slots;
    // One flag per slot, in the order of the slots.
    std::vector<bool> expected;
  };
  // Of the separators between two kept entries, the last one stays. Copy, separator, Back,
  // separator, Paste gives true, false, false, true, true: Back goes, and only the separator right
  // before Paste remains.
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
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(kept_menu_slots(slots, {}), (std::vector<bool>{false, false, false}));
}

// The engine answers for the selection it saw; the window's own entries
// follow what it was told, and a word selected for the spelling entries
// lets Cut, Copy and Delete act on it.
TEST(EntryCanAct, FollowsTheEngineAndTheFacts) {
  const EditingFacts fresh{.can_undo = false, .can_redo = false, .can_edit = true, .word_selected = false};
  const EditingFacts edited{.can_undo = true, .can_redo = false, .can_edit = true, .word_selected = false};
  const EditingFacts word{.can_undo = false, .can_redo = false, .can_edit = true, .word_selected = true};
  // Has a history and a selected word, so a refusal with these facts comes from can_edit alone.
  const EditingFacts locked{.can_undo = true, .can_redo = true, .can_edit = false, .word_selected = true};
  struct Row {
    const char* name;
    E entry;
    bool engine_enabled;
    const EditingFacts& facts;
    bool expected;
  };
  // Undo and Redo are refused without history even when the engine says yes. A selected word
  // overrides the engine's no, though Cut also needs an editable field and Copy does not.
  // RightToLeft shows can_edit alone overriding a no.
  const Row rows[] = {
      {"nothing to undo", E::Undo, true, fresh, false},
      {"an edit to undo", E::Undo, true, edited, true},
      {"nothing to redo", E::Redo, true, edited, false},
      {"no history where nothing can be edited", E::Redo, true, locked, false},
      {"nothing selected: the engine's no stands", E::Cut, false, fresh, false},
      {"the engine's yes stands", E::Cut, true, fresh, true},
      {"a word selected for spelling can be cut", E::Cut, false, word, true},
      {"and copied", E::Copy, false, word, true},
      {"and deleted", E::Delete, false, word, true},
      {"and learned", E::LearnSpelling, false, word, true},
      {"and ignored", E::IgnoreSpelling, false, word, true},
      {"but not cut where nothing can be edited", E::Cut, false, locked, false},
      {"only copied there", E::Copy, false, locked, true},
      {"plain paste needs an editable field", E::PasteAsPlainText, true, locked, false},
      {"so does a direction", E::DefaultDirection, true, locked, false},
      {"and a control character", E::UnicodeControlCharacters, true, locked, false},
      {"an editable field takes them", E::RightToLeft, false, fresh, true},
      {"other entries are the engine's", E::CopyLinkAddress, false, word, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(entry_can_act(row.entry, row.engine_enabled, row.facts), row.expected) << row.name;
  }
}

TEST(ClipboardHtml, ReadsUtf8AndUtf16Markup) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    // Holds NUL bytes, so rows that contain them use the s suffix; a plain literal would end at
    // the first NUL.
    std::string data;
    std::string expected;
  };
  // The leading bytes choose the decoding: FF FE is little endian, FE FF big endian, anything else
  // UTF-8. After FF FE, the bytes 3D D8 00 DE are the units D83D and DE00, which combine to
  // U+1F600. D83D without its partner becomes U+FFFD, and the following character survives. The
  // literal "\xFF\xFE" is cut before the a, which would otherwise be read as another hex digit.
  const Row rows[] = {
      {"UTF-8", "<b>سلام</b>", "<b>سلام</b>"},
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBF<p>a</p>", "<p>a</p>"},
      {"terminated by a NUL", "<p>a</p>\0junk"s, "<p>a</p>"},
      {"UTF-16 little endian", "\xFF\xFE<\0b\0>\0\x33\x06"s, "<b>\u0633"},
      {"UTF-16 big endian", "\xFE\xFF\0<\x06\x33"s, "<\u0633"},
      {"a surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600"},
      {"a lone surrogate", "\xFF\xFE\x3D\xD8<\0"s, "\uFFFD<"},
      {"an odd byte at the end goes", "\xFF\xFE" "a\0b"s, "a"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(clipboard_html(row.data), row.expected) << row.name;
}

}  // namespace
}  // namespace kelto::runtime
