#pragma once

// The messages between the UI process and the web process extension. Both
// sides include this header, so names and GVariant formats cannot drift.

namespace kelto::runtime::protocol {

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

// UI process -> web process: the answer to an invoke message.
// (succeeded, JSON text of the value)
inline constexpr char kReplyMessage[] = "kelto.reply";
inline constexpr char kReplyFormat[] = "(bs)";

// UI process -> web process: an event for every listening frame of a page.
// (event name, JSON text of the payload)
inline constexpr char kEventMessage[] = "kelto.event";
inline constexpr char kEventFormat[] = "(ss)";

// File name of the extension module, looked for in the extension directory.
inline constexpr char kExtensionModule[] = "libkelto-webext.so";

}  // namespace kelto::runtime::protocol
