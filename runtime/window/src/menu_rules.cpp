#include "kelto/runtime/menu_rules.h"

#include <algorithm>
#include <cstdint>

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

bool entry_can_act(MenuEntry entry, bool engine_enabled, const EditingFacts& facts) {
  switch (entry) {
    // The history is the page's: a field that cannot be edited has none.
    case MenuEntry::Undo:
      return facts.can_undo && facts.can_edit;
    case MenuEntry::Redo:
      return facts.can_redo && facts.can_edit;
    case MenuEntry::PasteAsPlainText:
    case MenuEntry::WritingDirection:
    case MenuEntry::DefaultDirection:
    case MenuEntry::RightToLeft:
    case MenuEntry::LeftToRight:
    case MenuEntry::UnicodeControlCharacters:
      return facts.can_edit;
    // The engine answers for the selection it had when it built the menu,
    // before the word was selected.
    case MenuEntry::SpellingGuess:
    case MenuEntry::IgnoreSpelling:
    case MenuEntry::LearnSpelling:
    case MenuEntry::IgnoreGrammar:
    case MenuEntry::Copy:
      return engine_enabled || facts.word_selected;
    case MenuEntry::Cut:
    case MenuEntry::Delete:
      return engine_enabled || (facts.word_selected && facts.can_edit);
    default:
      return engine_enabled;
  }
}

namespace {

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 after its byte order mark; a lone surrogate becomes U+FFFD.
std::string from_utf16(std::string_view data, bool little_endian) {
  std::string out;
  auto unit = [&](std::size_t i) {
    const auto lo = static_cast<unsigned char>(data[little_endian ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(data[little_endian ? i + 1 : i]);
    return static_cast<std::uint32_t>(hi << 8 | lo);
  };
  for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
    std::uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < data.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string clipboard_html(std::string_view data) {
  std::string html;
  if (data.starts_with("\xFF\xFE")) {
    html = from_utf16(data, true);
  } else if (data.starts_with("\xFE\xFF")) {
    html = from_utf16(data, false);
  } else {
    html = std::string(data.starts_with("\xEF\xBB\xBF") ? data.substr(3) : data);
  }
  if (const std::size_t end = html.find('\0'); end != std::string::npos) html.resize(end);
  return html;
}

}  // namespace kelto::runtime
