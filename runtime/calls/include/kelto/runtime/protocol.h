#pragma once

// The messages between the UI process and the web process extension. Both
// sides include this header, so names and GVariant formats cannot drift.

#include <cstddef>
#include <string_view>

namespace kelto::runtime::protocol {

// True when `format`, a format string for g_variant_new or g_variant_get,
// builds or reads values of `type`: its '@' (a whole value) and '&' (a
// borrowed string) marks say how, not what.
constexpr bool format_reads_type(std::string_view format, std::string_view type) {
  std::size_t at = 0;
  for (const char c : format) {
    if (c == '@' || c == '&') continue;
    if (at == type.size() || type[at] != c) return false;
    ++at;
  }
  return at == type.size();
}

// The number of values in a tuple type such as "(sas)": 2. Zero for any
// other type.
constexpr std::size_t end_of_type(std::string_view type, std::size_t at) {
  if (at >= type.size()) return type.size();
  if (type[at] == 'a' || type[at] == 'm') return end_of_type(type, at + 1);
  if (type[at] != '(' && type[at] != '{') return at + 1;
  const char close = type[at] == '(' ? ')' : '}';
  ++at;
  while (at < type.size() && type[at] != close) at = end_of_type(type, at);
  return at + 1;
}
constexpr std::size_t tuple_children(std::string_view type) {
  if (type.size() < 2 || type.front() != '(' || end_of_type(type, 0) != type.size()) return 0;
  std::size_t children = 0;
  for (std::size_t at = 1; at + 1 < type.size(); at = end_of_type(type, at)) ++children;
  return children;
}
static_assert(tuple_children("(sas)") == 2 && tuple_children("(a(ayay)b)") == 2 && tuple_children("s") == 0);

// Web process -> UI process: one page call.
// (command as UTF-8 bytes, the calling document's address and its origin as
//  the engine serialises them ("" and "null" for a window its frame no
//  longer shows), the origins of the documents it is framed in, nearest
//  first (none for a top document), is_bytes, JSON text of the arguments, large
//  string members of the arguments object kept out of the JSON text as
//  (name, value) in UTF-8 bytes, raw byte body)
// Names travel as bytes because a page may put U+0000 in them, which a
// GVariant string cannot hold.
inline constexpr char kInvokeMessage[] = "kelto.invoke";
inline constexpr char kInvokeFormat[] = "(ayssasbsa(ayay)ay)";
// The UI process reads it child by child, by these places: a format string
// would be parsed again for every call.
enum InvokePart : unsigned {
  kCommandPart,
  kUrlPart,
  kOriginPart,
  kAncestorsPart,
  kIsBytesPart,
  kJsonPart,
  kLargePart,
  kBodyPart,
  kInvokeParts
};
static_assert(tuple_children(kInvokeFormat) == kInvokeParts);
// How the extension builds it from values it holds.
inline constexpr char kInvokeBuildFormat[] = "(@ayss@asbs@a(ayay)@ay)";
static_assert(format_reads_type(kInvokeBuildFormat, kInvokeFormat));

// UI process -> web process: the answer to an invoke message.
// (succeeded, JSON text of the value)
inline constexpr char kReplyMessage[] = "kelto.reply";
inline constexpr char kReplyFormat[] = "(bs)";
inline constexpr char kReplyReadFormat[] = "(b&s)";
static_assert(format_reads_type(kReplyReadFormat, kReplyFormat));

// UI process -> web process: an event for every listening frame of a page.
// (event name, JSON text of the payload)
inline constexpr char kEventMessage[] = "kelto.event";
inline constexpr char kEventFormat[] = "(ss)";
inline constexpr char kEventReadFormat[] = "(&s&s)";
static_assert(format_reads_type(kEventReadFormat, kEventFormat));

// Web process -> UI process, as a context menu's user data: what the
// editor can do at the moment the menu is built, which the UI process
// cannot ask for in time to show the menu. (can undo, can redo, the
// number the extension gave the document that was right-clicked, 0 when
// it has none)
inline constexpr char kMenuFactsFormat[] = "(bbu)";

// UI process -> web process: an editing entry of that menu was chosen.
// (the document's number, source of a JS function, its argument) The
// function runs in that document, in the extension's world, only while the
// element focused when the menu opened still has the focus there.
inline constexpr char kMenuEditMessage[] = "kelto.menu-edit";
inline constexpr char kMenuEditFormat[] = "(uss)";
inline constexpr char kMenuEditReadFormat[] = "(u&s&s)";
static_assert(format_reads_type(kMenuEditReadFormat, kMenuEditFormat));

// Web process -> UI process: the focus left that element. (the number)
inline constexpr char kMenuFocusMovedMessage[] = "kelto.menu-focus-moved";
inline constexpr char kMenuFocusMovedFormat[] = "(u)";

// File name of the extension module, looked for in the extension directory.
inline constexpr char kExtensionModule[] = "libkelto-webext.so";

}  // namespace kelto::runtime::protocol
