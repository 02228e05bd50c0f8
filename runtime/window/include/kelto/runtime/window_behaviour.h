#pragma once

// What a window does beyond showing its page, as plain data given with the
// window's description. The runtime carries these rules out; which prompts,
// keys, zoom levels, browser schemes and page texts a window has is the
// application's choice. A default value is a bare window: every permission
// refused, no keys, no zoom steps, nothing sent to the browser and no page of
// its own when the web process keeps ending, and every download refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelto::runtime {

// Permission requests the user can be asked about. Requests of any other
// kind are always refused. A page asking for the microphone and the camera
// at once is asked about both together.
enum class PermissionKind { Location, Microphone, Camera, MicrophoneAndCamera, Notifications, ClipboardRead };

// The question a window asks for one kind of permission. The answer holds for
// the asking page's origin until the program ends; closing the dialog refuses
// this once.
struct PermissionPrompt {
  PermissionKind kind = PermissionKind::Location;
  std::string question;     // "{{origin}}" is replaced by the asking page's origin
  std::string explanation;  // the smaller text below the question
  std::string deny_button;  // button labels; "_" marks the mnemonic
  std::string allow_button;
};

// New windows never open inside the application. One that the user asked for
// (a click, not a script on its own) goes to the desktop's opener when its
// address has one of these schemes; a dialog says so when that fails.
struct BrowserLinks {
  std::vector<std::string> schemes;  // lower case, e.g. "https"; empty: nothing leaves
  std::string failed_title;          // the dialog's question line
  std::string failed_hint;           // shown above the address, which can be selected
};

// A page of the window's own, shown under the asset scheme as
// "<scheme>://localhost/<path>", so it is a local page for the access check.
// "{{address}}" in the template is replaced by the window content's address,
// HTML-escaped.
struct LocalPage {
  std::string path;
  std::string page_template;
};

// Why the top document could not be loaded, in the words of the unreachable
// page: `text` in the page's own language, `text_beside` the same in the
// language shown beside it.
struct FailureReason {
  std::string text;
  std::string text_beside;
};

// Shown in place of a top document that could not be loaded for want of a
// network, a server or a secure connection; the view keeps the failed
// address as its own. The page's document is "<scheme>://localhost/<path>".
// "{{address}}" in the template is replaced by the failed address,
// "{{reason}}" and "{{reason_beside}}" by the reason's texts, all
// HTML-escaped. Its reload link loads the failed address again. When the
// server's certificate was refused, "{{detail}}" and "{{detail_beside}}"
// say what was wrong with it, one sentence for each problem; they are empty
// otherwise. "{{next}}" and "{{next_beside}}" say what comes next: that the
// panel comes back by itself, when the network or the server is away, or
// what the user can check, when the secure connection failed, which waiting
// does not mend.
struct UnreachablePage {
  std::string path;
  std::string page_template;
  FailureReason no_network;
  FailureReason server_unreachable;
  FailureReason secure_connection_failed;
  FailureReason comes_back_by_itself;
  FailureReason what_to_check;
  FailureReason certificate_not_trusted;
  FailureReason certificate_wrong_host;
  FailureReason certificate_expired;
  FailureReason certificate_revoked;
};

struct LocalPages {
  // A link on a local page to "<scheme>://localhost/<reload_path>" loads the
  // window's content again; empty: no such link.
  std::string reload_path;
  // Shown instead of the content when the web process keeps ending.
  std::optional<LocalPage> stopped;
  // Shown when the top document cannot be loaded; without it the engine
  // shows its own error text and nothing is tried again.
  std::optional<UnreachablePage> unreachable;
};

// While the unreachable page is shown, the failed address is loaded again by
// itself: at once when the system reports the network back, and after
// `first_wait`, then after each wait doubled, never longer than
// `longest_wait`. A zero first wait: only when the network comes back or
// the user asks.
struct LoadRetry {
  std::chrono::milliseconds first_wait{0};
  std::chrono::milliseconds longest_wait{0};
};

// Where navigations of the top document to addresses the window does not
// show go instead. Redirects, form submissions and a page's own scripted
// navigations always stay in the window, so sign-ins through other hosts
// keep working.
struct LinksElsewhere {
  // A link the user clicks in the top document to a web address (a scheme of
  // BrowserLinks) on a host outside these domains opens in the browser, and
  // the window stays; each domain covers itself and every host under it,
  // lower case. Empty: every clicked link stays.
  std::vector<std::string> own_domains;
  // An address the engine cannot show (mailto:, tel:) that the user asked
  // for, in the top document or in a new window, goes to the desktop's
  // handler for its scheme; when none starts, a dialog says so and shows the
  // address; the window's document stays either way. Only mail, calls and
  // messages asked for by the window's own documents go at once; any other
  // scheme, and any that a document of another origin asks for, is asked
  // about first, every time; files, the local network and the desktop's
  // internals never go (navigation_rules.h). False: the engine says in its
  // own words that it cannot show them.
  bool to_desktop_handlers = false;
  std::string failed_title;  // the dialog's question line
  std::string failed_hint;   // shown above the address, which can be selected
  // The question: "{{program}}" is the program the desktop would open the
  // address with, "{{origin}}" the asking document's origin (or
  // `unnamed_origin` for a document without one). The address is shown
  // below it as read, cut to a readable length. Cancel is the default.
  std::string question;
  std::string question_without_program;  // when the desktop names no program
  std::string explanation;               // the smaller text below the question
  std::string unnamed_origin;
  std::string cancel_button;  // "_" marks the mnemonic
  std::string open_button;
};

// When the web process ends, the content is loaded again, at most
// `reload_limit` times in any `reload_span`; after that the stopped page is
// shown (or, without one, the view is left as the engine leaves it).
struct CrashRecovery {
  std::size_t reload_limit = 3;
  std::chrono::steady_clock::duration reload_span = std::chrono::minutes(1);
};

// What a key or mouse binding does.
// Print asks with the toolkit's print dialog; Close asks the page first, as
// the window's close button does; LeaveFullscreen does nothing outside
// fullscreen; Back and Forward move through the window's history; Find opens
// the find bar (or selects its text when it is open), FindNext and
// FindPrevious move to the next and previous match, opening the bar first.
// The editing actions act on the page's focused text, while the page has
// the keyboard focus, as the engine's editing commands do: Undo and Redo on its edits, Bold, Italic and
// Underline on the selection of rich text (nothing in a plain field), and
// PasteAsPlainText pastes the clipboard's text without its formatting.
enum class WindowAction {
  ZoomIn, ZoomOut, ZoomReset, Reload, Print, ToggleFullscreen, LeaveFullscreen, Close,
  Back, Forward, Find, FindNext, FindPrevious,
  Undo, Redo, Bold, Italic, Underline, PasteAsPlainText,
};

// The modifiers a binding needs, and no others.
enum class KeyModifiers { None, Control, Shift, Alt, ControlShift };

// A key on the window. `keyval` is a GDK key value (gdk/gdkkeysyms.h) and
// `modifiers` what must be held with it. A Ctrl key with no binding of its
// own for Ctrl+Shift also runs with Shift, since Shift is part of typing
// some keys ("+"). The key is matched in every layout of the keyboard, the
// active one first, so a Latin letter works while a Persian layout is
// active. A key `after_page` goes to the page first and runs its action only
// when the page leaves it (no preventDefault() in its keydown handlers); any
// other binding takes the key before the page sees it.
struct KeyBinding {
  std::uint32_t keyval = 0;
  KeyModifiers modifiers = KeyModifiers::None;
  WindowAction action = WindowAction::Reload;
  bool after_page = false;
};

// A mouse button over the page (8 and 9 are the usual back and forward
// buttons), pressed with no modifier; the page does not see the press.
struct ButtonBinding {
  unsigned button = 0;
  WindowAction action = WindowAction::Back;
};

// The find bar above the page: its texts. `position` says which of the
// matches is selected and how many there are ("2 of 4", counted from 1);
// `count` only how many, while the bar cannot tell which is selected (both
// in the user's language and digits); `no_matches` is shown when there are
// none.
struct FindBarTexts {
  std::string placeholder;
  std::function<std::string(unsigned position, unsigned total)> position;
  std::function<std::string(unsigned count)> count;
  std::string no_matches;
  std::string previous_tooltip;
  std::string next_tooltip;
};

// The levels the zoom actions and Ctrl+wheel step through, ascending; the
// first and the last are the limits. Empty: no zooming by keys or wheel.
struct ZoomSteps {
  std::vector<double> levels;
  double default_level = 1.0;  // where ZoomReset goes
  // The window's level is kept across starts in the application's data
  // directory, under the window's label, and set again before its first
  // load.
  bool remembered = false;
};

// What the window says about downloads. Every download asks where to save
// it in the desktop's file chooser, which proposes the suggested name in the
// download folder; the window tells when it is done, or that it failed.
// "{{name}}" is replaced by the file's name; "_" marks a mnemonic.
struct DownloadTexts {
  std::string chooser_title;
  std::string save_button;
  std::string cancel_button;
  std::string finished;       // above the Open and Show in folder buttons
  std::string open_button;
  std::string show_button;    // shows the file in its folder
  std::string failed;
  std::string cannot_open;    // when no application opens the file or its folder
};

// The bar shown while the website data directory cannot be written, or its
// disk is full; "{{folder}}" is the directory.
struct StorageTexts {
  std::string not_writable;
  std::string full;
};

// Text the user typed into the fields of the application's own documents is
// kept in the data directory until the document unloads, and offered in a
// bar after its web process or the program ended without it: to copy, to
// show in a window of its own, or to discard. "_" marks a mnemonic.
struct KeptTextTexts {
  std::string kept;  // the bar's words
  std::string copy_button;
  std::string show_button;
  std::string discard_button;
  std::string shown_title;  // the window that shows the text
};

// The page's own dialogs (alert, confirm, prompt) are the window's message
// dialogs with the toolkit's buttons. A page that asks to be kept when it is
// left is asked about with these texts; without them the engine asks in its
// own words.
struct LeavePagePrompt {
  std::string question;
  std::string explanation;  // the smaller text below the question
  std::string stay_button;  // the default; "_" marks the mnemonic
  std::string leave_button;
  // Asked by the window itself when the page does not answer a close
  // request in time and the user typed in it, with Stay as the default;
  // empty: such a window closes as the engine decides.
  std::string not_answering;
  std::string close_anyway_button;
};

// Entries of the page's context menu: the engine's, and after them the
// window's own for editable text.
enum class MenuEntry {
  OpenLink, OpenLinkInNewWindow, DownloadLink, CopyLinkAddress,
  OpenImageInNewWindow, DownloadImage, CopyImage, CopyImageAddress,
  OpenFrameInNewWindow,
  Back, Forward, Stop, Reload,
  Cut, Copy, Paste, PasteAsPlainText, Delete, SelectAll,
  InputMethods, UnicodeControlCharacters, InsertEmoji,
  SpellingGuess, NoGuessesFound, IgnoreSpelling, LearnSpelling, IgnoreGrammar,
  FontMenu, Bold, Italic, Underline, Outline,
  InspectElement,
  OpenVideoInNewWindow, OpenAudioInNewWindow, CopyVideoAddress, CopyAudioAddress, DownloadVideo, DownloadAudio,
  MediaPlay, MediaPause, MediaMute, ToggleMediaControls, ToggleMediaLoop, VideoFullscreen,
  // The window's own: Undo and Redo, and the Writing Direction submenu
  // with its entries, which set the direction of the field (or of the
  // paragraph in rich text) under the pointer, or give it back its own.
  Undo, Redo, WritingDirection, DefaultDirection, RightToLeft, LeftToRight,
};

// How an entry is shown: its text ("_" marks the mnemonic) and the keyboard
// shortcut beside it, as gtk_accelerator_parse() reads it ("<Control>z");
// no shortcut when empty.
struct MenuLabel {
  MenuEntry entry = MenuEntry::Copy;
  std::string label;
  std::string shortcut;
};

// A control character the Unicode submenu inserts at the caret.
struct ControlCharacter {
  std::string character;  // UTF-8
  std::string label;
};

// The page's context menu: the entries listed in `kept` stay, in the
// engine's order, with a separator only between two groups that stay; every
// other entry goes, and so does any the engine adds that has no name here.
// A submenu that stays keeps its entries. Nothing kept: no context menu.
//
// Entries are shown with their `labels`, so the whole menu is in the user's
// language; an entry without one keeps the engine's words, and spelling
// guesses are always the engine's (they are the words themselves).
//
// In editable text the window adds its own entries, when kept: Undo and Redo
// before Cut, Paste as Plain Text after Paste (in the engine's place should
// it offer one: the window's also pastes the text of markup), and Writing
// Direction after Select All. With `control_characters` the Unicode entry's
// submenu is the window's own, with these characters. An entry that cannot
// act is insensitive.
//
// Spelling suggestions, Ignore and Learn are the engine's, for the word at
// the caret or the selection.
//
// OpenLink, kept, sends the link to the browser as the window's browser
// links do, labelled `open_link_label`; links of schemes the browser does
// not take have no such entry.
struct ContextMenu {
  std::vector<MenuEntry> kept;
  std::string open_link_label;
  std::vector<MenuLabel> labels;
  std::vector<ControlCharacter> control_characters;
};

struct WindowBehaviour {
  // The title of every dialog over the window, the application's name; the
  // window's own title when empty.
  std::string dialog_title;
  std::optional<LeavePagePrompt> leave_page;
  std::vector<PermissionPrompt> prompts;
  ContextMenu menu;
  BrowserLinks links;
  LinksElsewhere elsewhere;
  LocalPages pages;
  LoadRetry retry;
  CrashRecovery crash;
  std::vector<KeyBinding> keys;
  std::vector<ButtonBinding> buttons;
  // Without texts, the window has no find bar and its find actions do
  // nothing.
  std::optional<FindBarTexts> find;
  ZoomSteps zoom;
  // Without texts, downloads are refused.
  std::optional<DownloadTexts> downloads;
  // Without texts, storage problems are not told.
  std::optional<StorageTexts> storage;
  // Without texts, typed text is not kept.
  std::optional<KeptTextTexts> kept_text;
};

}  // namespace kelto::runtime
