// Find in page: a search bar above the page, searching through the engine's
// find controller as the user types, without regard to case and around the
// end of the page. Every match is highlighted and the selected one stands
// out in the engine's colour for the current match; beside the entry, which
// of them is selected and how many there are. Enter and Shift+Enter go to
// the next and previous match. Escape closes the bar and gives the focus and
// the caret back to where they were when it opened; it opens again on the
// last text, selected. The bar follows the toolkit's direction, right to
// left under a Persian locale.
//
// The engine tells how many matches there are, not which one it selected.
// The bar keeps that itself as it goes to the next and previous match; for
// a new text, or once the user has been in the page, a script in a world of
// the bar's own counts it, with the engine's own matching, from the top of the
// page up to the selection. The page sees the selection move and nothing
// else of it.

#include <deque>
#include <memory>
#include <string>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/gobject_ptr.h"
#include "window_features.h"

namespace kelto::runtime {

using CurrentMatchStyle = Owned<WebKitUserStyleSheet, webkit_user_style_sheet_unref>;

// What a search asked of the engine does: find a new text from where the
// page is, or go on from the selected match.
enum class FindMove { Afresh, Next, Previous };

struct FindBar {
  WebKitWebView* view = nullptr;
  WebKitFindController* finder = nullptr;
  GtkSearchBar* bar = nullptr;
  GtkEntry* entry = nullptr;
  GtkLabel* count = nullptr;
  FindBarTexts texts;
  CurrentMatchStyle current_match;
  // The text the engine searches for; empty when it searches for nothing.
  std::string searched;
  // The last text searched for, offered again when the bar opens.
  std::string last_text;
  // How many matches the engine counted for `searched`, and which of them
  // is selected, from 1; 0 while that is not known.
  unsigned total = 0;
  unsigned position = 0;
  // The searches the engine has yet to answer, in the order asked: it
  // answers each one, in turn.
  std::deque<FindMove> awaited;
  // Tells the page's answers about an older search from the newest one's.
  unsigned answers_wanted = 0;
};

namespace {

constexpr guint kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// The engine counts and highlights as many matches as it is allowed to.
constexpr guint kEveryMatch = G_MAXUINT;

constexpr char kWorld[] = "kelto-find";

// While the bar is open the selection is the current match: it takes the
// engine's colour for the current match (the others have its yellow), since
// the page, not having the focus, would show it in faint grey. A page's own
// selection colours win over a user style sheet.
constexpr char kCurrentMatchStyle[] = "::selection { background-color: rgb(255, 150, 50); }";

// Which of the matches of `text` the selection is, from 1; 0 when it is
// none of the first `total`. window.find() matches as the find controller
// does; from the top, each call selects the next match. A match in a text
// field shows as the field's place in the document, and the field knows
// where in its value it is. The selected match is first selected again the
// way the count selects each one, from the one before it (the first has
// none), so that the two are told apart by the same reading.
constexpr char kPositionOfSelection[] = R"JS(
  const selection = getSelection();
  if (!selection.rangeCount) return 0;
  if (!window.find(text, false, true, false)) return 1;
  window.find(text, false, false, false);
  const place = () => {
    const range = selection.getRangeAt(0);
    const field = range.collapsed ? range.startContainer.childNodes[range.startOffset] : null;
    const inField = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
    return [range.startContainer, range.startOffset, range.endContainer, range.endOffset,
            inField ? field.selectionStart : -1, inField ? field.selectionEnd : -1];
  };
  const current = place();
  const kept = selection.getRangeAt(0).cloneRange();
  selection.removeAllRanges();
  for (let n = 1; n <= total && window.find(text, false, false, false); ++n) {
    const here = place();
    if (here.every((part, i) => part === current[i])) return n;
  }
  selection.removeAllRanges();
  selection.addRange(kept);
  return 0;
)JS";

// The focused element and its caret or selection, kept when the bar opens
// for giving them back when it closes. Nothing is kept for the page itself:
// closing leaves the match it has found selected there.
constexpr char kRememberFocus[] = R"JS(
  globalThis.giveFocusBack = null;
  const element = document.activeElement;
  if (!element || element === document.body || element === document.documentElement) return;
  const field = element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement;
  const start = field ? element.selectionStart : null;
  const end = field ? element.selectionEnd : null;
  const direction = field ? element.selectionDirection : null;
  const selection = getSelection();
  const range = element.isContentEditable && selection.rangeCount ? selection.getRangeAt(0).cloneRange() : null;
  globalThis.giveFocusBack = () => {
    if (!element.isConnected) return;
    element.focus();
    if (start !== null) {
      element.setSelectionRange(start, end, direction);
    } else if (range) {
      selection.removeAllRanges();
      selection.addRange(range);
    }
  };
)JS";

constexpr char kGiveFocusBack[] = R"JS(
  const back = globalThis.giveFocusBack;
  globalThis.giveFocusBack = null;
  if (typeof back === 'function') back();
)JS";

// A new text is searched for from the start of the selection, so that the
// match stays where the new text matches there too: typing on, changing
// case, opening the bar on the same text again.
constexpr char kSearchFromSelectionStart[] = R"JS(
  const selection = getSelection();
  if (selection.rangeCount && !selection.isCollapsed) selection.collapseToStart();
)JS";

bool is_open(const FindBar& find) { return gtk_search_bar_get_search_mode(find.bar); }

void run_in_page(const FindBar& find, const char* body) {
  webkit_web_view_call_async_javascript_function(find.view, body, -1, nullptr, kWorld, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void show_count(const FindBar& find, const std::string& text, bool failed) {
  gtk_label_set_text(find.count, text.c_str());
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(find.entry));
  if (failed) {
    gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
  } else {
    gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
  }
}

// Which match is selected out of how many, or only how many when that is
// not known.
void show_position(const FindBar& find) {
  try {
    if (find.position >= 1 && find.position <= find.total && find.texts.position) {
      show_count(find, find.texts.position(find.position, find.total), false);
    } else {
      show_count(find, find.texts.count ? find.texts.count(find.total) : std::to_string(find.total), false);
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    show_count(find, std::to_string(find.total), false);
  }
}

// The match a step lands on, going round the ends.
unsigned position_after(FindMove move, unsigned position, unsigned total) {
  if (move == FindMove::Next) return position % total + 1;
  return position > 1 ? position - 1 : total;
}

// A new text is highlighted and counted; the steps from match to match
// keep the highlights, and the engine's answer to them counts nothing.
void search(FindBar& find, FindMove move) {
  const char* text = gtk_entry_get_text(find.entry);
  ++find.answers_wanted;
  if (!text || !*text) {
    find.searched.clear();
    find.total = 0;
    find.position = 0;
    webkit_find_controller_search_finish(find.finder);
    show_count(find, "", false);
    return;
  }
  find.searched = text;
  find.last_text = text;
  find.awaited.push_back(move);
  if (move == FindMove::Next) {
    webkit_find_controller_search_next(find.finder);
  } else if (move == FindMove::Previous) {
    webkit_find_controller_search_previous(find.finder);
  } else {
    webkit_find_controller_search(find.finder, text, kOptions, kEveryMatch);
  }
}

bool entry_is_searched(const FindBar& find) {
  const char* text = gtk_entry_get_text(find.entry);
  return find.searched == (text ? text : "");
}

void search_afresh(FindBar& find) {
  const char* text = gtk_entry_get_text(find.entry);
  if (text && *text) run_in_page(find, kSearchFromSelectionStart);
  search(find, FindMove::Afresh);
}

// A text typed but not searched for yet is searched for from where the
// page is; the one searched for moves on.
void step(FindBar& find, bool forward) {
  if (entry_is_searched(find)) {
    search(find, forward ? FindMove::Next : FindMove::Previous);
  } else {
    search_afresh(find);
  }
}

struct PositionQuestion {
  std::weak_ptr<FindBar> find;
  unsigned answers_wanted = 0;
};

void on_position(GObject* view, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<PositionQuestion> question(static_cast<PositionQuestion*>(data));
  GError* failure = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &failure));
  GErrorPtr error(failure);
  const auto find = question->find.lock();
  if (!find || find->answers_wanted != question->answers_wanted || find->total == 0) return;
  const int position = value && jsc_value_is_number(value.get()) ? jsc_value_to_int32(value.get()) : 0;
  find->position = position > 0 && unsigned(position) <= find->total ? unsigned(position) : 0;
  show_position(*find);
}

void ask_position(const std::shared_ptr<FindBar>& find) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "text", "s", find->searched.c_str());
  g_variant_dict_insert(&arguments, "total", "u", find->total);
  webkit_web_view_call_async_javascript_function(find->view, kPositionOfSelection, -1, g_variant_dict_end(&arguments),
                                                 kWorld, nullptr, nullptr, on_position,
                                                 new PositionQuestion{find, find->answers_wanted});
}

void open_bar(FindBar& find) {
  const bool was_open = is_open(find);
  // Opened again from the page, the bar gives the focus back to where it
  // is now.
  if (!was_open || !gtk_widget_has_focus(GTK_WIDGET(find.entry))) run_in_page(find, kRememberFocus);
  if (!was_open) {
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(find.view),
                                                find.current_match.get());
  }
  gtk_search_bar_set_search_mode(find.bar, TRUE);
  // The bar shows on the next frame; keys that come before it (the release
  // of Ctrl+F) go to the entry, which has to be there for them.
  gtk_widget_realize(GTK_WIDGET(find.entry));
  gtk_widget_grab_focus(GTK_WIDGET(find.entry));
  if (!was_open && !find.last_text.empty()) {
    gtk_entry_set_text(find.entry, find.last_text.c_str());
    search_afresh(find);
  }
  gtk_editable_select_region(GTK_EDITABLE(find.entry), 0, -1);
}

void on_search_changed(GtkSearchEntry*, gpointer data) noexcept {
  FindBar& find = *connected_state<FindBar>(data);
  // The text the bar opened on is searched for already.
  if (!entry_is_searched(find)) search_afresh(find);
}

gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  FindBar& find = *connected_state<FindBar>(data);
  const guint modifiers = event->state & guint(gtk_accelerator_get_default_mod_mask());
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      if (modifiers & ~guint(GDK_SHIFT_MASK)) return FALSE;
      step(find, !(modifiers & GDK_SHIFT_MASK));
      return TRUE;
    case GDK_KEY_Escape:
      if (modifiers) return FALSE;
      gtk_search_bar_set_search_mode(find.bar, FALSE);
      return TRUE;
    default:
      return FALSE;
  }
}

void on_next(GtkButton*, gpointer data) noexcept { step(*connected_state<FindBar>(data), true); }
void on_previous(GtkButton*, gpointer data) noexcept { step(*connected_state<FindBar>(data), false); }

// Closed by Escape or by its close button (which empties the entry first):
// the highlights go, and the page has the focus again, on the element and
// the caret it had.
void on_search_mode(GObject*, GParamSpec*, gpointer data) noexcept {
  FindBar& find = *connected_state<FindBar>(data);
  if (is_open(find)) return;
  ++find.answers_wanted;
  find.searched.clear();
  find.total = 0;
  find.position = 0;
  webkit_find_controller_search_finish(find.finder);
  show_count(find, "", false);
  webkit_user_content_manager_remove_style_sheet(webkit_web_view_get_user_content_manager(find.view),
                                                 find.current_match.get());
  gtk_widget_grab_focus(GTK_WIDGET(find.view));
  run_in_page(find, kGiveFocusBack);
}

FindMove answered_move(FindBar& find) {
  if (find.awaited.empty()) return FindMove::Afresh;
  const FindMove move = find.awaited.front();
  find.awaited.pop_front();
  return move;
}

// A step from a known match lands on the next or previous position; for a
// new text, or a step from a place the bar does not know, the page is
// asked.
void on_found(WebKitFindController*, guint count, gpointer data) noexcept {
  const auto& find = connected_state<FindBar>(data);
  const FindMove move = answered_move(*find);
  if (find->searched.empty()) return;
  ++find->answers_wanted;
  if (move == FindMove::Afresh) {
    find->total = count;
  } else if (find->total == 0) {
    // Found by a step after the text was not: the page has changed.
    search_afresh(*find);
    return;
  }
  if (move != FindMove::Afresh && find->position != 0) {
    find->position = position_after(move, find->position, find->total);
    show_position(*find);
  } else {
    find->position = 0;
    ask_position(find);
  }
}

void on_not_found(WebKitFindController*, gpointer data) noexcept {
  FindBar& find = *connected_state<FindBar>(data);
  answered_move(find);
  if (find.searched.empty()) return;
  find.total = 0;
  find.position = 0;
  ++find.answers_wanted;
  show_count(find, find.texts.no_matches, true);
}

// The user in the page may select something else to search on from: the
// next step's place is asked of the page.
gboolean on_page_focus(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  connected_state<FindBar>(data)->position = 0;
  return FALSE;
}

// A new web process answers none of the old one's searches.
void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept {
  FindBar& find = *connected_state<FindBar>(data);
  find.awaited.clear();
  find.position = 0;
}

GtkWidget* icon_button(const char* icon, const std::string& tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tooltip.c_str());
  gtk_widget_set_can_focus(button, FALSE);
  return button;
}

}  // namespace

void install_find_bar(const WindowRef& window) {
  if (!window->behaviour.find) return;
  auto find = std::make_shared<FindBar>();
  find->view = window->view;
  find->finder = webkit_web_view_get_find_controller(window->view);
  find->texts = *window->behaviour.find;
  find->current_match.reset(webkit_user_style_sheet_new(kCurrentMatchStyle, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));

  find->bar = GTK_SEARCH_BAR(gtk_search_bar_new());
  find->entry = GTK_ENTRY(gtk_search_entry_new());
  gtk_entry_set_placeholder_text(find->entry, find->texts.placeholder.c_str());
  gtk_entry_set_width_chars(find->entry, 30);
  find->count = GTK_LABEL(gtk_label_new(""));
  gtk_widget_set_name(GTK_WIDGET(find->count), "find-count");
  // The matches' buttons follow the text's direction: "previous" points
  // back the way the text runs.
  GtkWidget* previous = icon_button("go-up-symbolic", find->texts.previous_tooltip);
  GtkWidget* next = icon_button("go-down-symbolic", find->texts.next_tooltip);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* steps = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(steps), GTK_STYLE_CLASS_LINKED);
  gtk_container_add(GTK_CONTAINER(steps), previous);
  gtk_container_add(GTK_CONTAINER(steps), next);
  gtk_container_add(GTK_CONTAINER(row), GTK_WIDGET(find->entry));
  gtk_container_add(GTK_CONTAINER(row), steps);
  gtk_container_add(GTK_CONTAINER(row), GTK_WIDGET(find->count));
  gtk_container_add(GTK_CONTAINER(find->bar), row);
  gtk_search_bar_connect_entry(find->bar, find->entry);
  gtk_search_bar_set_show_close_button(find->bar, TRUE);
  gtk_widget_show_all(GTK_WIDGET(find->bar));
  gtk_box_pack_start(window->layout, GTK_WIDGET(find->bar), FALSE, FALSE, 0);

  connect(find->entry, "search-changed", on_search_changed, find);
  connect(find->entry, "key-press-event", on_entry_key, find);
  connect(next, "clicked", on_next, find);
  connect(previous, "clicked", on_previous, find);
  connect(find->bar, "notify::search-mode-enabled", on_search_mode, find);
  connect(find->finder, "found-text", on_found, find);
  connect(find->finder, "failed-to-find-text", on_not_found, find);
  connect(find->view, "focus-in-event", on_page_focus, find);
  connect(find->view, "web-process-terminated", on_web_process_gone, find);
  window->features.find_bar = std::move(find);
}

void find_in_page(const Window& window, WindowAction action) {
  FindBar* find = window.features.find_bar.get();
  if (!find) return;
  const bool was_open = is_open(*find);
  if (action == WindowAction::Find || !was_open) open_bar(*find);
  if (action == WindowAction::FindNext || action == WindowAction::FindPrevious) {
    step(*find, action == WindowAction::FindNext);
  }
}

}  // namespace kelto::runtime
