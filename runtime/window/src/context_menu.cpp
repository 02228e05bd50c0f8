// The page's context menu as a desktop application has it: the entries the
// window's behaviour keeps stay, the browser's others go, Open Link sends the
// link to the browser instead of leaving the window's page, every entry is
// in the window's words with its shortcut beside it, and editable text has
// Undo, Redo, Paste as Plain Text and a writing direction of its own. An
// entry that cannot act (Cut with nothing selected, Undo with nothing to
// undo) is shown insensitive.
//
// The engine's entries keep their stock actions under the window's label,
// so they still do what the engine does: on the document that was
// right-clicked. The window's own editing entries run there too, through
// the web process extension, rather than wherever the focus is when one is
// chosen: a frame of another site can take the focus in between, without
// a click. Once the element that had the focus there when the menu opened
// has lost it, no editing entry does anything.
// The menu is shown as soon as the signal returns, so what decides whether
// an entry can act is known by then: the engine's own answer for its
// entries, and for Undo and Redo what the web process extension sent with
// the menu.

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/menu_rules.h"
#include "kelto/runtime/protocol.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

struct StockEntry {
  WebKitContextMenuAction action;
  MenuEntry entry;
};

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
  const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  for (const auto& stock : kStockEntries) {
    if (stock.action == action) return stock.entry;
  }
  return std::nullopt;
}

using ItemPtr = GObjectPtr<WebKitContextMenuItem>;

// An item the menu does not hold yet, owned here until it is appended.
ItemPtr owned(WebKitContextMenuItem* fresh) { return ItemPtr(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref_sink(fresh))); }

const MenuLabel* label_of(const ContextMenu& rules, MenuEntry entry) {
  for (const auto& label : rules.labels) {
    if (label.entry == entry) return &label;
  }
  return nullptr;
}

std::string text_of(const ContextMenu& rules, MenuEntry entry) {
  const MenuLabel* label = label_of(rules, entry);
  return label ? label->label : std::string();
}

bool is_kept(const ContextMenu& rules, MenuEntry entry) {
  for (MenuEntry kept : rules.kept) {
    if (kept == entry) return true;
  }
  return false;
}

struct LinkToOpen {
  WeakWindow owner;
  std::string uri;
};

void on_open_link(GSimpleAction*, GVariant*, gpointer data) noexcept {
  const LinkToOpen& link = *connected_state<LinkToOpen>(data);
  try {
    if (WindowRef window = link.owner.lock()) open_in_browser(window, link.uri);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

// Our own Open Link in the stock entry's place; the menu holds the action
// and with it the address.
ItemPtr open_link_in_browser(const WindowRef& window, const std::string& uri) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("open-link-in-browser", nullptr));
  connect(action.get(), "activate", on_open_link, std::make_shared<LinkToOpen>(LinkToOpen{window, uri}));
  return owned(webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()),
                                                         window->behaviour.menu.open_link_label.c_str(), nullptr));
}

using MenuDocumentRef = std::shared_ptr<MenuDocument>;

// The menu being built: its window, and the document it was opened on.
struct MenuOf {
  const WindowRef& window;
  const MenuDocumentRef& document;
};

// A script of the window's own, run on its argument in the menu's
// document (see run_in_menu_document()).
struct EditingScript {
  MenuDocumentRef document;
  std::string function;
  std::string argument;
};

void on_editing_script(GSimpleAction*, GVariant*, gpointer data) noexcept {
  const EditingScript& edit = *connected_state<EditingScript>(data);
  try {
    run_in_menu_document(*edit.document, edit.function, edit.argument);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

ItemPtr entry_of_action(GSimpleAction* action, const std::string& label, bool enabled) {
  g_simple_action_set_enabled(action, enabled);
  return owned(webkit_context_menu_item_new_from_gaction(G_ACTION(action), label.c_str(), nullptr));
}

ItemPtr editing_entry(const MenuOf& menu, const char* name, const std::string& label, bool enabled,
                      std::string function, std::string argument = {}) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
  connect(action.get(), "activate", on_editing_script,
          std::make_shared<EditingScript>(EditingScript{menu.document, std::move(function), std::move(argument)}));
  return entry_of_action(action.get(), label, enabled);
}

// The engine's editing command of that name, run by the document itself.
std::string command_script(const char* command) {
  return std::string("(argument) => document.execCommand('") + command + "', false, argument)";
}

void on_paste_as_plain_text(GSimpleAction*, GVariant*, gpointer data) noexcept {
  paste_as_plain_text_in(connected_state<MenuDocument>(data));
}

ItemPtr paste_as_plain_text_entry(const MenuOf& menu, bool enabled) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("paste-as-plain-text", nullptr));
  connect(action.get(), "activate", on_paste_as_plain_text, menu.document);
  return entry_of_action(action.get(), text_of(menu.window->behaviour.menu, MenuEntry::PasteAsPlainText), enabled);
}

// Sets the direction of the focused field, or in rich text of the
// paragraph at the caret, as the engine's own direction entries do in other
// ports, and tells the page with an input event; no direction gives the
// element back its own (from its text or its parent). It runs in the
// extension's world: the page's scripts see the change and nothing else of
// it.
constexpr char kSetDirection[] = R"((direction) => {
  let element = document.activeElement;
  if (!element) return;
  if (element.isContentEditable) {
    const selection = getSelection();
    let node = selection.rangeCount ? selection.getRangeAt(0).startContainer : element;
    if (node.nodeType !== Node.ELEMENT_NODE) node = node.parentElement;
    while (node && node !== element && getComputedStyle(node).display === 'inline') node = node.parentElement;
    element = node || element;
  } else if (!('value' in element) || element.readOnly) {
    return;
  }
  if (direction) {
    element.dir = direction;
  } else {
    element.removeAttribute('dir');
  }
  element.dispatchEvent(new Event('input', {bubbles: true}));
})";

// `direction` is "" for the element's own.
ItemPtr direction_entry(const MenuOf& menu, MenuEntry entry, const char* direction, bool enabled) {
  const std::string name = std::string("writing-direction-") + (*direction ? direction : "default");
  return editing_entry(menu, name.c_str(), text_of(menu.window->behaviour.menu, entry), enabled, kSetDirection,
                       direction);
}

// The field's own direction first, as it is before any choice.
ItemPtr writing_direction(const MenuOf& menu, const EditingFacts& facts) {
  const ContextMenu& rules = menu.window->behaviour.menu;
  GObjectPtr<WebKitContextMenu> submenu(webkit_context_menu_new());
  for (const auto& [entry, direction] : {std::pair{MenuEntry::DefaultDirection, ""},
                                         std::pair{MenuEntry::RightToLeft, "rtl"},
                                         std::pair{MenuEntry::LeftToRight, "ltr"}}) {
    if (!is_kept(rules, entry)) continue;
    webkit_context_menu_append(submenu.get(),
                               direction_entry(menu, entry, direction, entry_can_act(entry, true, facts)).get());
  }
  return owned(webkit_context_menu_item_new_with_submenu(text_of(rules, MenuEntry::WritingDirection).c_str(),
                                                         submenu.get()));
}

// The window's control characters, typed at the caret.
GObjectPtr<WebKitContextMenu> control_characters(const MenuOf& menu, const EditingFacts& facts) {
  GObjectPtr<WebKitContextMenu> submenu(webkit_context_menu_new());
  // The menu's actions are found by name: each character has its own.
  std::size_t n = 0;
  for (const ControlCharacter& c : menu.window->behaviour.menu.control_characters) {
    const std::string name = "insert-control-character-" + std::to_string(n++);
    webkit_context_menu_append(
        submenu.get(),
        editing_entry(menu, name.c_str(), c.label, entry_can_act(MenuEntry::UnicodeControlCharacters, true, facts),
                      command_script("insertText"), c.character)
            .get());
  }
  return submenu;
}

// Whether the engine lets its entry act.
bool engine_enabled(WebKitContextMenuItem* item) {
  GAction* action = webkit_context_menu_item_get_gaction(item);
  return !action || g_action_get_enabled(action);
}

void set_enabled(WebKitContextMenuItem* item, bool enabled) {
  GAction* action = webkit_context_menu_item_get_gaction(item);
  if (G_IS_SIMPLE_ACTION(action) && static_cast<bool>(g_action_get_enabled(action)) != enabled) {
    g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
  }
}

ItemPtr relabelled(const MenuOf& menu, WebKitContextMenuItem* item, const EditingFacts& facts);

void relabel_submenu(const MenuOf& menu, WebKitContextMenu* submenu, const EditingFacts& facts) {
  std::vector<ItemPtr> items;
  for (GList* l = webkit_context_menu_get_items(submenu); l; l = l->next) {
    items.push_back(relabelled(menu, WEBKIT_CONTEXT_MENU_ITEM(l->data), facts));
  }
  webkit_context_menu_remove_all(submenu);
  for (const auto& item : items) webkit_context_menu_append(submenu, item.get());
}

// The engine's entry under the window's label, keeping its stock action,
// whether it can act, and its submenu (relabelled too). Spelling guesses
// keep the engine's text: it is the word that replaces the misspelled one.
ItemPtr relabelled(const MenuOf& menu, WebKitContextMenuItem* item, const EditingFacts& facts) {
  const ContextMenu& rules = menu.window->behaviour.menu;
  const std::optional<MenuEntry> entry = entry_of(item);
  const bool enabled = entry ? entry_can_act(*entry, engine_enabled(item), facts) : engine_enabled(item);
  const MenuLabel* label = entry && entry != MenuEntry::SpellingGuess ? label_of(rules, *entry) : nullptr;
  WebKitContextMenu* engine_submenu = webkit_context_menu_item_get_submenu(item);
  GObjectPtr<WebKitContextMenu> submenu;
  if (engine_submenu) submenu = GObjectPtr<WebKitContextMenu>::ref(engine_submenu);
  if (entry == MenuEntry::UnicodeControlCharacters && !rules.control_characters.empty()) {
    submenu = control_characters(menu, facts);
  } else if (submenu) {
    relabel_submenu(menu, submenu.get(), facts);
  }
  if (!label && submenu.get() == engine_submenu) {
    set_enabled(item, enabled);
    return ItemPtr::ref(item);
  }
  if (engine_submenu) webkit_context_menu_item_set_submenu(item, nullptr);
  const std::string text = label ? label->label : std::string();
  ItemPtr shown = owned(webkit_context_menu_item_new_from_stock_action_with_label(
      webkit_context_menu_item_get_stock_action(item), text.c_str()));
  if (submenu) webkit_context_menu_item_set_submenu(shown.get(), submenu.get());
  set_enabled(shown.get(), enabled);
  return shown;
}

// The browser only gets links of its schemes.
std::string link_for_browser(const Window& window, WebKitHitTestResult* hit) {
  const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  return uri && has_scheme_in(window.behaviour.links.schemes, uri) ? uri : "";
}

// One place of the menu being built: an engine item, one of the window's
// own, or a separator of the window's between them.
struct Place {
  ItemPtr item;
  MenuSlot slot;
  bool own = false;
};

Place own_place(MenuEntry entry, ItemPtr item) { return Place{std::move(item), {false, entry}, true}; }

// The engine's entries, with the window's own for editable text among
// them: Undo and Redo before Cut, Paste as Plain Text after Paste, Writing
// Direction after Select All.
std::vector<Place> places_of(const MenuOf& shown, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                             const std::string& link, const EditingFacts& facts) {
  const ContextMenu& rules = shown.window->behaviour.menu;
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  bool engine_pastes_plain = false;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    engine_pastes_plain |= entry_of(WEBKIT_CONTEXT_MENU_ITEM(l->data)) == MenuEntry::PasteAsPlainText;
  }
  auto wanted = [&](MenuEntry entry) { return editable && is_kept(rules, entry); };
  std::vector<Place> places;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    std::optional<MenuEntry> entry = entry_of(item);
    if (entry == MenuEntry::OpenLink && link.empty()) entry.reset();
    if (entry == MenuEntry::Cut && editable) {
      for (const auto& [own, command] : {std::pair{MenuEntry::Undo, "undo"}, std::pair{MenuEntry::Redo, "redo"}}) {
        if (wanted(own)) {
          // Named as before, with a capital.
          const std::string name = own == MenuEntry::Undo ? "Undo" : "Redo";
          places.push_back(own_place(own, editing_entry(shown, name.c_str(), text_of(rules, own),
                                                        entry_can_act(own, true, facts), command_script(command))));
        }
      }
      places.push_back({ItemPtr(), {true, std::nullopt}, true});
    }
    places.push_back({ItemPtr::ref(item), {static_cast<bool>(webkit_context_menu_item_is_separator(item)), entry}});
    if (entry == MenuEntry::Paste && !engine_pastes_plain && wanted(MenuEntry::PasteAsPlainText)) {
      places.push_back(own_place(
          MenuEntry::PasteAsPlainText,
          paste_as_plain_text_entry(shown, entry_can_act(MenuEntry::PasteAsPlainText, true, facts))));
    }
    if (entry == MenuEntry::SelectAll && wanted(MenuEntry::WritingDirection)) {
      places.push_back(own_place(MenuEntry::WritingDirection, writing_direction(shown, facts)));
    }
  }
  return places;
}

void keep_desktop_entries(const MenuOf& shown, WebKitContextMenu* menu, WebKitHitTestResult* hit,
                          const EditingFacts& facts) {
  const WindowRef& window = shown.window;
  const std::string link = link_for_browser(*window, hit);
  const std::vector<Place> places = places_of(shown, menu, hit, link, facts);
  std::vector<MenuSlot> slots;
  for (const auto& place : places) slots.push_back(place.slot);
  const std::vector<bool> stays = kept_menu_slots(slots, window->behaviour.menu.kept);
  webkit_context_menu_remove_all(menu);
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!stays[i]) continue;
    const Place& place = places[i];
    if (place.own && place.slot.separator) {
      webkit_context_menu_append(menu, owned(webkit_context_menu_item_new_separator()).get());
    } else if (place.own) {
      webkit_context_menu_append(menu, place.item.get());
    } else if (place.slot.entry == MenuEntry::OpenLink) {
      webkit_context_menu_append(menu, open_link_in_browser(window, link).get());
    } else if (place.slot.entry == MenuEntry::PasteAsPlainText) {
      // The engine's own pastes text only.
      const bool enabled = entry_can_act(MenuEntry::PasteAsPlainText, engine_enabled(place.item.get()), facts);
      webkit_context_menu_append(menu, paste_as_plain_text_entry(shown, enabled).get());
    } else {
      webkit_context_menu_append(menu, relabelled(shown, place.item.get(), facts).get());
    }
  }
}

// The engine's entries that change or read the text.
bool is_engine_editing(MenuEntry entry) {
  switch (entry) {
    case MenuEntry::Cut:
    case MenuEntry::Copy:
    case MenuEntry::Paste:
    case MenuEntry::PasteAsPlainText:
    case MenuEntry::Delete:
    case MenuEntry::SelectAll:
    case MenuEntry::SpellingGuess:
    case MenuEntry::IgnoreSpelling:
    case MenuEntry::LearnSpelling:
    case MenuEntry::IgnoreGrammar:
    case MenuEntry::Bold:
    case MenuEntry::Italic:
    case MenuEntry::Underline:
    case MenuEntry::Outline:
      return true;
    default:
      return false;
  }
}

// Runs before the engine's own handler, which it connects when the menu is
// shown, and keeps it from running once the focus has left the field.
void on_engine_editing(GSimpleAction* action, GVariant*, gpointer data) noexcept {
  if (connected_state<MenuDocument>(data)->focus_moved) g_signal_stop_emission_by_name(action, "activate");
}

void guard_engine_editing(WebKitContextMenu* menu, const MenuDocumentRef& document) {
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) {
      guard_engine_editing(submenu, document);
    }
    const std::optional<MenuEntry> entry = entry_of(item);
    GAction* action = webkit_context_menu_item_get_gaction(item);
    if (entry && is_engine_editing(*entry) && G_IS_SIMPLE_ACTION(action)) {
      connect(action, "activate", on_engine_editing, document);
    }
  }
}

// The shortcuts beside the entries: the engine's menu has no place for
// them, so they are put on the shown menu's own items, found by their
// labels, before it is first drawn.
void show_shortcuts_in(GtkMenuShell* shell, const ContextMenu& rules) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_MENU_ITEM(c->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(c->data));
    if (!text || !GTK_IS_ACCEL_LABEL(child)) continue;
    for (const auto& label : rules.labels) {
      if (label.shortcut.empty() || label.label != text) continue;
      guint key = 0;
      GdkModifierType modifiers = GdkModifierType(0);
      gtk_accelerator_parse(label.shortcut.c_str(), &key, &modifiers);
      if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, modifiers);
      break;
    }
  }
  g_list_free(children);
}

// A submenu opens toward the reading direction, as its item's arrow
// points. The toolkit mirrors a right-to-left item's submenu twice: the item
// picks the side to its left, and the placement then mirrors those anchors
// for the item's direction, so the submenu opens to the right. It is placed
// again with the anchors the placement expects (written for left to right,
// which it mirrors itself); where the screen has no room on the left, the
// placement still flips it to the right.
using EventPtr = Owned<GdkEvent, gdk_event_free>;

struct SubmenuPlacement {
  bool placed = false;  // since the submenu was last shown
  // What opened it, as the toolkit's own placement is given: the item's
  // selection, or the key that opened it.
  EventPtr trigger;
};

constexpr char kPlacementKey[] = "kelto-submenu-placement";

struct PlaceAgain {
  GObjectPtr<GtkMenu> submenu;
  std::shared_ptr<SubmenuPlacement> placement;
};

gboolean place_toward_reading(gpointer data) noexcept {
  const PlaceAgain& again = *static_cast<PlaceAgain*>(data);
  GtkMenu* submenu = again.submenu.get();
  GtkWidget* item = gtk_menu_get_attach_widget(submenu);
  if (item && gtk_widget_get_mapped(GTK_WIDGET(submenu))) {
    gtk_menu_popup_at_widget(submenu, item, GDK_GRAVITY_NORTH_EAST, GDK_GRAVITY_NORTH_WEST,
                             again.placement->trigger.get());
  }
  return G_SOURCE_REMOVE;
}

void on_submenu_popped_up(GtkMenu* submenu, gpointer, gpointer, gboolean, gboolean, gpointer data) noexcept {
  const auto& placement = connected_state<SubmenuPlacement>(data);
  GtkWidget* item = gtk_menu_get_attach_widget(submenu);
  if (placement->placed || !item || gtk_widget_get_direction(item) != GTK_TEXT_DIR_RTL) return;
  placement->placed = true;
  if (EventPtr now{gtk_get_current_event()}) placement->trigger = std::move(now);
  // Not from inside the placement that is telling.
  g_idle_add_full(G_PRIORITY_HIGH, place_toward_reading,
                  new PlaceAgain{GObjectPtr<GtkMenu>::ref(submenu), placement}, delete_as<PlaceAgain>);
}

void on_submenu_hidden(GtkWidget*, gpointer data) noexcept { connected_state<SubmenuPlacement>(data)->placed = false; }

void on_item_selected(GtkMenuItem*, gpointer data) noexcept {
  if (EventPtr now{gtk_get_current_event()}) connected_state<SubmenuPlacement>(data)->trigger = std::move(now);
}

void place_submenus_of(GtkMenuShell* shell) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* submenu = GTK_IS_MENU_ITEM(c->data) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data)) : nullptr;
    if (!GTK_IS_MENU(submenu) || g_object_get_data(G_OBJECT(submenu), kPlacementKey)) continue;
    auto placement = std::make_shared<SubmenuPlacement>();
    g_object_set_data(G_OBJECT(submenu), kPlacementKey, placement.get());
    connect(submenu, "popped-up", on_submenu_popped_up, placement);
    connect(submenu, "hide", on_submenu_hidden, placement);
    connect(c->data, "select", on_item_selected, placement);
    place_submenus_of(GTK_MENU_SHELL(submenu));
  }
  g_list_free(children);
}

gboolean on_menu_shown(gpointer data) noexcept {
  const auto& owner = *static_cast<WeakWindow*>(data);
  if (WindowRef window = owner.lock()) {
    GList* menus = gtk_menu_get_for_attach_widget(GTK_WIDGET(window->view));
    for (GList* m = menus; m; m = m->next) {
      if (!GTK_IS_MENU_SHELL(m->data)) continue;
      show_shortcuts_in(GTK_MENU_SHELL(m->data), window->behaviour.menu);
      place_submenus_of(GTK_MENU_SHELL(m->data));
    }
  }
  return G_SOURCE_REMOVE;
}

bool has_spelling_entries(WebKitContextMenu* menu) {
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    const std::optional<MenuEntry> entry = entry_of(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    if (entry == MenuEntry::SpellingGuess || entry == MenuEntry::NoGuessesFound ||
        entry == MenuEntry::IgnoreSpelling || entry == MenuEntry::LearnSpelling) {
      return true;
    }
  }
  return false;
}

// What the editor can do, as the engine and the web process extension
// tell with the menu. Without the extension's word, Undo and Redo stay
// sensitive: an entry that may do nothing is better than a greyed one that
// could have acted.
EditingFacts editing_facts(WebKitContextMenu* menu, WebKitHitTestResult* hit, bool word_selected) {
  EditingFacts facts;
  facts.can_edit = webkit_hit_test_result_context_is_editable(hit);
  facts.word_selected = word_selected && facts.can_edit;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (entry_of(item) == MenuEntry::Paste) facts.can_edit = facts.can_edit && engine_enabled(item);
  }
  GVariant* told = webkit_context_menu_get_user_data(menu);
  if (told && g_variant_is_of_type(told, G_VARIANT_TYPE(protocol::kMenuFactsFormat))) {
    gboolean can_undo = TRUE;
    gboolean can_redo = TRUE;
    guint32 serial = 0;
    g_variant_get(told, protocol::kMenuFactsFormat, &can_undo, &can_redo, &serial);
    facts.can_undo = can_undo;
    facts.can_redo = can_redo;
  }
  return facts;
}

// The number the extension gave the menu's document.
guint32 menu_document_serial(WebKitContextMenu* menu) {
  GVariant* told = webkit_context_menu_get_user_data(menu);
  if (!told || !g_variant_is_of_type(told, G_VARIANT_TYPE(protocol::kMenuFactsFormat))) return 0;
  gboolean can_undo = TRUE;
  gboolean can_redo = TRUE;
  guint32 serial = 0;
  g_variant_get(told, protocol::kMenuFactsFormat, &can_undo, &can_redo, &serial);
  return serial;
}

// A window's menus: the document of the latest, which the extension tells
// about when its focus moves.
struct WindowMenus {
  WindowRef window;
  MenuDocumentRef latest;
};

gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept {
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kMenuFocusMovedMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kMenuFocusMovedFormat))) return TRUE;
  guint32 serial = 0;
  g_variant_get(params, protocol::kMenuFocusMovedFormat, &serial);
  const MenuDocumentRef& latest = connected_state<WindowMenus>(data)->latest;
  if (latest && latest->serial == serial) latest->focus_moved = true;
  return TRUE;
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) noexcept {
  WindowMenus& menus = *connected_state<WindowMenus>(data);
  const WindowRef& window = menus.window;
  menus.latest = std::make_shared<MenuDocument>(MenuDocument{window, menu_document_serial(menu)});
  // The engine offers its spelling entries for the word at the caret, but
  // Ignore and Learn then act on the selection, which is empty: the word is
  // selected for them (and a suggestion then replaces the whole word).
  const bool select_word = has_spelling_entries(menu);
  if (select_word) {
    webkit_web_view_execute_editing_command(view, "SelectWord");
  } else if (webkit_hit_test_result_context_is_editable(hit)) {
    give_caret_back(*window);
  }
  try {
    keep_desktop_entries(MenuOf{window, menus.latest}, menu, hit, editing_facts(menu, hit, select_word));
    guard_engine_editing(menu, menus.latest);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    // Half a menu is worse than none.
    return TRUE;
  }
  // An empty menu is not shown at all.
  if (webkit_context_menu_get_n_items(menu) == 0) return TRUE;
  // The engine shows the menu as soon as this returns.
  g_idle_add_full(G_PRIORITY_HIGH, on_menu_shown, new WeakWindow(window),
                  delete_as<WeakWindow>);
  return FALSE;
}

}  // namespace

void install_context_menu(const WindowRef& window) {
  install_word_under_pointer(window);
  auto menus = std::make_shared<WindowMenus>(WindowMenus{window, nullptr});
  connect(window->view, "context-menu", on_context_menu, menus);
  connect(window->view, "user-message-received", on_page_message, menus);
}

void run_in_menu_document(const MenuDocument& document, const std::string& function, const std::string& argument) {
  WindowRef window = document.owner.lock();
  if (!window || document.serial == 0 || document.focus_moved) return;
  webkit_web_view_send_message_to_page(
      window->view,
      webkit_user_message_new(protocol::kMenuEditMessage,
                              g_variant_new(protocol::kMenuEditFormat, document.serial, function.c_str(),
                                            argument.c_str())),
      nullptr, nullptr, nullptr);
}

}  // namespace kelto::runtime
