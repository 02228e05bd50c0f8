// Find in page: a search bar above the page, searching through the engine's
// find controller as the user types, without regard to case and around the
// end of the page, with the number of matches beside it. Enter and
// Shift+Enter go to the next and previous match, Escape closes the bar and
// gives the page its focus back. The bar follows the toolkit's direction,
// right to left under a Persian locale.

#include <memory>
#include <string>

#include "kelto/runtime/callback_boundary.h"
#include "window_features.h"

namespace kelto::runtime {

struct FindBar {
  WebKitWebView* view = nullptr;
  WebKitFindController* finder = nullptr;
  GtkSearchBar* bar = nullptr;
  GtkEntry* entry = nullptr;
  GtkLabel* count = nullptr;
  FindBarTexts texts;
};

namespace {

constexpr guint kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

bool is_open(const FindBar& find) { return gtk_search_bar_get_search_mode(find.bar); }

void show_count(const FindBar& find, const std::string& text, bool failed) {
  gtk_label_set_text(find.count, text.c_str());
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(find.entry));
  if (failed) {
    gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
  } else {
    gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
  }
}

void search(const FindBar& find) {
  const char* text = gtk_entry_get_text(find.entry);
  if (!text || !*text) {
    webkit_find_controller_search_finish(find.finder);
    show_count(find, "", false);
    return;
  }
  webkit_find_controller_search(find.finder, text, kOptions, G_MAXUINT);
  webkit_find_controller_count_matches(find.finder, text, kOptions, G_MAXUINT);
}

void step(const FindBar& find, bool forward) {
  const char* searched = webkit_find_controller_get_search_text(find.finder);
  if (!searched || !*searched) {
    search(find);
  } else if (forward) {
    webkit_find_controller_search_next(find.finder);
  } else {
    webkit_find_controller_search_previous(find.finder);
  }
}

void open_bar(const FindBar& find) {
  gtk_search_bar_set_search_mode(find.bar, TRUE);
  // The bar shows on the next frame; keys that come before it (the release
  // of Ctrl+F) go to the entry, which has to be there for them.
  gtk_widget_realize(GTK_WIDGET(find.entry));
  gtk_widget_grab_focus(GTK_WIDGET(find.entry));
  gtk_editable_select_region(GTK_EDITABLE(find.entry), 0, -1);
}

void on_search_changed(GtkSearchEntry*, gpointer data) noexcept { search(*connected_state<FindBar>(data)); }

gboolean on_entry_key(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
  const FindBar& find = *connected_state<FindBar>(data);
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

// Closed by Escape or by its close button: the highlights go and the page
// has the focus again.
void on_search_mode(GObject*, GParamSpec*, gpointer data) noexcept {
  const FindBar& find = *connected_state<FindBar>(data);
  if (is_open(find)) return;
  webkit_find_controller_search_finish(find.finder);
  show_count(find, "", false);
  gtk_widget_grab_focus(GTK_WIDGET(find.view));
}

void on_counted(WebKitFindController*, guint count, gpointer data) noexcept {
  const FindBar& find = *connected_state<FindBar>(data);
  try {
    if (count == 0) {
      show_count(find, find.texts.no_matches, true);
    } else {
      show_count(find, find.texts.count ? find.texts.count(count) : std::to_string(count), false);
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    show_count(find, std::to_string(count), false);
  }
}

void on_not_found(WebKitFindController*, gpointer data) noexcept {
  const FindBar& find = *connected_state<FindBar>(data);
  show_count(find, find.texts.no_matches, true);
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
  connect(find->finder, "counted-matches", on_counted, find);
  connect(find->finder, "failed-to-find-text", on_not_found, find);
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
