// The page's context menu as a desktop application has it: the entries the
// window's behaviour keeps stay, the browser's others go, and Open Link sends
// the link to the browser instead of leaving the window's page.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "callback_boundary.h"
#include "menu_rules.h"
#include "window_features.h"
#include "window_rules.h"

namespace kelto::runtime {
namespace {

// Ties one of the engine's menu actions to the name the window's menu rules use for it.
struct StockEntry {
  WebKitContextMenuAction action;
  MenuEntry entry;
};

// entry_of searches this from the top and takes the first match, so each action should appear
// once. An action missing here has no name, and the rules then see its slot without an entry.
constexpr StockEntry kStockEntries[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, MenuEntry::OpenLink},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, MenuEntry::OpenLinkInNewWindow},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, MenuEntry::DownloadLink},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, MenuEntry::CopyLinkAddress},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, MenuEntry::OpenImageInNewWindow},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, MenuEntry::DownloadImage},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, MenuEntry::CopyImage},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, MenuEntry::CopyImageAddress},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, MenuEntry::OpenFrameInNewWindow},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, MenuEntry::Back},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, MenuEntry::Forward},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, MenuEntry::Stop},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, MenuEntry::Reload},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, MenuEntry::Cut},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, MenuEntry::Copy},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, MenuEntry::Paste},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, MenuEntry::PasteAsPlainText},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, MenuEntry::Delete},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, MenuEntry::SelectAll},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, MenuEntry::InputMethods},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, MenuEntry::UnicodeControlCharacters},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, MenuEntry::InsertEmoji},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, MenuEntry::SpellingGuess},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, MenuEntry::NoGuessesFound},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, MenuEntry::IgnoreSpelling},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, MenuEntry::LearnSpelling},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, MenuEntry::IgnoreGrammar},
    {WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, MenuEntry::FontMenu},
    {WEBKIT_CONTEXT_MENU_ACTION_BOLD, MenuEntry::Bold},
    {WEBKIT_CONTEXT_MENU_ACTION_ITALIC, MenuEntry::Italic},
    {WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE, MenuEntry::Underline},
    {WEBKIT_CONTEXT_MENU_ACTION_OUTLINE, MenuEntry::Outline},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, MenuEntry::InspectElement},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, MenuEntry::OpenVideoInNewWindow},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, MenuEntry::OpenAudioInNewWindow},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD, MenuEntry::CopyVideoAddress},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD, MenuEntry::CopyAudioAddress},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, MenuEntry::DownloadVideo},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, MenuEntry::DownloadAudio},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, MenuEntry::MediaPlay},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE, MenuEntry::MediaPause},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE, MenuEntry::MediaMute},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, MenuEntry::ToggleMediaControls},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, MenuEntry::ToggleMediaLoop},
    {WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, MenuEntry::VideoFullscreen},
};

// Entries the engine makes up itself ("Copy Link with Highlight") are
// custom actions and have no name of ours.
std::optional<MenuEntry> entry_of(WebKitContextMenuItem* item) {
  // Custom items and separators report actions of their own that the table does not list, so both
  // come out as nullopt; keep_desktop_entries records separators by a flag of their own.
  const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  for (const auto& stock : kStockEntries) {
    if (stock.action == action) return stock.entry;
  }
  return std::nullopt;
}

using ItemPtr = GObjectPtr<WebKitContextMenuItem>;

// What one Open Link item needs when it is chosen. The window is held weakly so that a menu action
// does not keep its state alive, and the address is a copy because the hit test result it came
// from may be gone by then.
struct LinkToOpen {
  std::weak_ptr<const WindowState> owner;
  std::string uri;
};

// GLib calls this through C code and it is noexcept, so an exception that got past the catch would
// end the process.
void on_open_link(GSimpleAction*, GVariant*, gpointer data) noexcept {
  const auto& link = *static_cast<LinkToOpen*>(data);
  try {
    // The lock keeps the window's state alive while the browser is asked; when the window is
    // already gone, the click does nothing.
    if (WindowRef window = link.owner.lock()) open_in_browser(window, link.uri);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

// Our own Open Link in the stock entry's place; the menu holds the action
// and with it the address.
WebKitContextMenuItem* open_link_in_browser(const WindowRef& window, const std::string& uri) {
  // This reference ends with the function; the menu item's own reference keeps the action alive
  // afterwards.
  GObjectPtr<GSimpleAction> action(g_simple_action_new("open-link-in-browser", nullptr));
  // The closure owns the LinkToOpen and deletes it when the handler goes away with the action.
  // on_open_link must not delete it, since the item may be chosen or the menu dismissed without a
  // choice.
  g_signal_connect_data(action.get(), "activate", G_CALLBACK(on_open_link), new LinkToOpen{window, uri},
                        [](gpointer data, GClosure*) { delete_as<LinkToOpen>(data); }, GConnectFlags(0));
  return webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()),
                                                   window->behaviour.menu.open_link_label.c_str(), nullptr);
}

// The browser only gets links of its schemes.
std::string link_for_browser(const WindowState& window, WebKitHitTestResult* hit) {
  // The link address is only asked for when the click was on a link; otherwise uri stays null and
  // the result is empty.
  const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  // Empty stands both for no link and for a link of another scheme. With only https listed, a
  // mailto: link gives an empty string, and keep_desktop_entries then treats Open Link as an entry
  // without a name.
  return uri && has_scheme_in(window.behaviour.links.schemes, uri) ? uri : "";
}

// Works in three steps: record every item with its slot, let the rules decide on the whole list,
// then empty the menu and refill it in the old order. items, slots and stays share one index, so
// each item needs exactly one slot.
void keep_desktop_entries(const WindowRef& window, WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  const std::string link = link_for_browser(*window, hit);
  std::vector<ItemPtr> items;
  std::vector<MenuSlot> slots;
  // The list belongs to the menu, so the walk has to finish before the menu is emptied.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    // A reference of our own keeps the item alive through webkit_context_menu_remove_all, which
    // drops the menu's.
    items.push_back(ItemPtr::ref(item));
    std::optional<MenuEntry> entry = entry_of(item);
    // Without its name, Open Link cannot match the replacement test below, so open_link_in_browser
    // never gets an empty address.
    if (entry == MenuEntry::OpenLink && link.empty()) entry.reset();
    slots.push_back({static_cast<bool>(webkit_context_menu_item_is_separator(item)), entry});
  }
  const std::vector<bool> stays = kept_menu_slots(slots, window->behaviour.menu.kept);
  // Comes after the rules have run, so an exception from them leaves the menu's items untouched.
  webkit_context_menu_remove_all(menu);
  // If stays is true, false, true for three items, the menu ends up with the first and third, in
  // that order.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!stays[i]) continue;
    // The stock item is left out here and our own takes its position, so the order the rules
    // approved still holds.
    if (slots[i].entry == MenuEntry::OpenLink) {
      webkit_context_menu_append(menu, open_link_in_browser(window, link));
    } else {
      webkit_context_menu_append(menu, items[i].get());
    }
  }
}

// Runs before the engine shows the menu and edits it in place. Returning FALSE lets the edited
// menu appear, TRUE suppresses it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) noexcept {
  try {
    keep_desktop_entries(connected_state<const WindowState>(data), menu, hit);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    // Half a menu is worse than none.
    return TRUE;
  }
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

// The window itself is the connected state, and on_context_menu reads it back from an untyped
// pointer, so the type named there has to agree with what is passed here.
void install_context_menu(const WindowRef& window) { connect(window->view, "context-menu", on_context_menu, window); }

}  // namespace kelto::runtime
