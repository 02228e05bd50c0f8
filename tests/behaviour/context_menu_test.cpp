#include <algorithm>
#include <cstdlib>
#include <functional>

#include "fake_desktop_handlers.h"
#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/shell/shell.h"
#include "ui_helpers.h"
#include "user_language.h"

namespace kelto::testing {
namespace {

const std::string kLinkTarget = "https://help." + std::string(settings::kProductDomain) + "/guide?page=2";

// One entry of a menu as the engine would show it.
struct Entry {
  WebKitContextMenuAction action = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  bool separator = false;
  std::string gaction;  // the action's name, for entries of the shell's own
  bool submenu = false;
  bool enabled = true;
};
using Menu = std::vector<Entry>;

constexpr char kOpenInBrowser[] = "open-link-in-browser";

// The shell's own entries (Open Link, Undo, Redo, ...) are custom entries
// too, but not the engine's, whose actions it names "action-<n>".
// Its own submenus are custom entries with actions of the engine's.
bool is_shells(const Entry& e) {
  if (e.submenu && e.action == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM) return true;
  return !e.gaction.empty() && !e.gaction.starts_with("action-");
}

bool has(const Menu& menu, WebKitContextMenuAction action) {
  return std::any_of(menu.begin(), menu.end(),
                     [&](const Entry& e) { return !e.separator && e.action == action && !is_shells(e); });
}

std::string describe(const Menu& menu) {
  std::string out;
  for (const auto& e : menu) out += e.separator ? "| " : std::to_string(e.action) + e.gaction + " ";
  return out;
}

// Positioned elements, so that a right-click lands where the test says.
constexpr char kPage[] = R"(<!doctype html>
<style>body{margin:0;font:24px sans-serif} .at{position:absolute;left:10px;width:460px;height:40px}</style>
<a id=link class=at style="top:10px" href="LINK">a link</a>
<p id=text class=at style="top:70px;margin:0">some plain text to select</p>
<textarea id=field class=at style="top:130px" lang=fa spellcheck=true>editable words</textarea>
<img id=image class=at style="top:200px;width:40px" src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==">
<p id=nothing class=at style="top:260px;margin:0"></p>
)";

std::string page() {
  std::string html = kPage;
  html.replace(html.find("LINK"), 4, kLinkTarget);
  return html;
}

class ContextMenu : public ShellTest {
 protected:
  void start() {
    start_shell(page());
    ASSERT_TRUE(wait_for_load());
    // Connected after the shell's own handler, so it sees the menu as the
    // shell leaves it, and keeps it from being shown.
    g_signal_connect(view(), "context-menu", G_CALLBACK(on_menu), this);
    gtk_widget_grab_focus(GTK_WIDGET(view()));
  }

  // The menu of a right-click at the point, or nothing within the wait.
  std::optional<Menu> menu_at(int x, int y) {
    menus_.clear();
    click_at(view(), x, y, 3);
    if (!wait_until([&] { return !menus_.empty(); })) return std::nullopt;
    return menus_.front();
  }

  // Selects the whole text of an element: a field's value, or a text node.
  void select(const char* id) {
    run_js(std::string("const e = document.getElementById('") + id + R"(');
      if (e.setSelectionRange) { e.focus(); e.setSelectionRange(0, e.value.length); return null; }
      const range = document.createRange();
      range.selectNodeContents(e);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return null;)");
  }

  std::vector<Menu> menus_;
  // The shell's Open Link action of the latest menu.
  runtime::GObjectPtr<GAction> open_link_;

  // Lets the next menus show, as a user sees them.
  bool show_menus_ = false;

 private:
  static gboolean on_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                          gpointer data) {
    auto* self = static_cast<ContextMenu*>(data);
    Menu entries;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      GAction* action = webkit_context_menu_item_get_gaction(item);
      entries.push_back({webkit_context_menu_item_get_stock_action(item),
                         static_cast<bool>(webkit_context_menu_item_is_separator(item)),
                         action ? g_action_get_name(action) : "",
                         webkit_context_menu_item_get_submenu(item) != nullptr,
                         !action || static_cast<bool>(g_action_get_enabled(action))});
      if (entries.back().gaction == kOpenInBrowser) self->open_link_ = runtime::GObjectPtr<GAction>::ref(action);
    }
    self->menus_.push_back(std::move(entries));
    return !self->show_menus_;
  }
};

// Entries that never show: the browser's.
constexpr WebKitContextMenuAction kRemoved[] = {
    WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
    WEBKIT_CONTEXT_MENU_ACTION_STOP,
    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,  // the engine's, which opens the link in the window
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
    // The engine's own additions, "Copy Link with Highlight" among them.
    WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
};

void expect_tidy(const Menu& menu) {
  ASSERT_FALSE(menu.empty());
  EXPECT_FALSE(menu.front().separator) << describe(menu);
  EXPECT_FALSE(menu.back().separator) << describe(menu);
  for (std::size_t i = 1; i < menu.size(); ++i) {
    EXPECT_FALSE(menu[i].separator && menu[i - 1].separator) << describe(menu);
  }
}

TEST_F(ContextMenu, KeepsTheDesktopEntriesOfLinksSelectionsFieldsAndImages) {
  struct Row {
    const char* name;
    const char* select;  // element to select first, or nullptr
    int x, y;
    std::vector<WebKitContextMenuAction> kept;
    bool open_in_browser;
  };
  const Row rows[] = {
      {"link", nullptr, 30, 25, {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}, true},
      {"selection", "text", 40, 85, {WEBKIT_CONTEXT_MENU_ACTION_COPY}, false},
      {"editable field",
       "field",
       40,
       150,
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_UNICODE},
       false},
      {"image", nullptr, 20, 220,
       {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
       false},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.select) select(row.select);
    const auto menu = menu_at(row.x, row.y);
    ASSERT_TRUE(menu) << "no menu";
    for (auto action : row.kept) EXPECT_TRUE(has(*menu, action)) << action << " missing: " << describe(*menu);
    for (auto action : kRemoved) EXPECT_FALSE(has(*menu, action)) << action << " kept: " << describe(*menu);
    const bool opens =
        std::any_of(menu->begin(), menu->end(), [](const Entry& e) { return e.gaction == kOpenInBrowser; });
    EXPECT_EQ(opens, row.open_in_browser) << describe(*menu);
    expect_tidy(*menu);
    run_js("getSelection().removeAllRanges(); document.activeElement.blur(); return null;");
  }
}

// Whether the entry of the engine's action, or the shell's own action of
// that name, can act; nullopt when the menu has no such entry.
std::optional<bool> enabled(const Menu& menu, WebKitContextMenuAction action, const char* own = nullptr) {
  for (const auto& e : menu) {
    if (e.separator) continue;
    if (own ? e.gaction == own : e.action == action && !is_shells(e)) return e.enabled;
  }
  return std::nullopt;
}

TEST_F(ContextMenu, EditingEntriesAreInsensitiveWhenTheyCannotAct) {
  constexpr auto kNone = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Row {
    const char* name;
    const char* prepare;  // script run first in the page
    std::optional<bool> undo, redo, cut, copy, paste, plain_paste, remove;
    // The field's value once the engine has done what it was asked (an
    // undo goes by way of the UI process).
    const char* value;
  };
  // The field's text is set by script, which leaves nothing to undo; its
  // spelling is off, so that no word is selected for spelling entries.
  const Row rows[] = {
      {"a fresh field, the caret in it", "f.focus(); f.setSelectionRange(3, 3);",
       false, false, false, false, true, true, false, "some words"},
      {"text selected", "f.focus(); f.setSelectionRange(0, 4);", false, false, true, true, true, true, true,
       "some words"},
      {"after an edit", "f.focus(); f.setSelectionRange(f.value.length, f.value.length);"
                        "document.execCommand('insertText', false, ' more');",
       true, false, false, false, true, true, false, "some words more"},
      {"after undoing it", "document.execCommand('undo');", false, true, false, false, true, true, false,
       "some words"},
      // Still the menu of a field, with something to redo in the page.
      {"read-only, text selected", "f.readOnly = true; f.focus(); f.setSelectionRange(0, 4);", false, false,
       false, true, false, false, false, "some words"},
  };
  start();
  run_js("const f = document.getElementById('field'); f.spellcheck = false; f.value = 'some words'; return null;");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run_js(std::string("const f = document.getElementById('field');") + row.prepare + " return null;");
    ASSERT_TRUE(wait_until([&] { return run_js("return document.getElementById('field').value;") == row.value; }));
    const auto menu = menu_at(200, 150);
    ASSERT_TRUE(menu) << "no menu";
    EXPECT_EQ(enabled(*menu, kNone, "Undo"), row.undo) << describe(*menu);
    EXPECT_EQ(enabled(*menu, kNone, "Redo"), row.redo) << describe(*menu);
    EXPECT_EQ(enabled(*menu, WEBKIT_CONTEXT_MENU_ACTION_CUT), row.cut) << describe(*menu);
    EXPECT_EQ(enabled(*menu, WEBKIT_CONTEXT_MENU_ACTION_COPY), row.copy) << describe(*menu);
    EXPECT_EQ(enabled(*menu, WEBKIT_CONTEXT_MENU_ACTION_PASTE), row.paste) << describe(*menu);
    EXPECT_EQ(enabled(*menu, kNone, "paste-as-plain-text"), row.plain_paste) << describe(*menu);
    EXPECT_EQ(enabled(*menu, WEBKIT_CONTEXT_MENU_ACTION_DELETE), row.remove) << describe(*menu);
    EXPECT_EQ(enabled(*menu, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL), true) << describe(*menu);
  }
}

// Counts the engine's menus, before any handler can keep one from showing.
gboolean count_menu(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++*static_cast<int*>(data);
  return TRUE;
}

TEST_F(ContextMenu, WhereOnlyTheBrowsersEntriesWereThereIsNoMenu) {
  start();
  int built = 0;
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, count_menu, &built, nullptr);
  menus_.clear();
  click_at(view(), 40, 270, 3);
  EXPECT_TRUE(wait_until([&] { return built == 1; })) << "the engine built no menu";
  g_signal_remove_emission_hook(signal, hook);
  EXPECT_TRUE(menus_.empty()) << describe(menus_.front());
  // Menus still come where there is something to do, once the web process
  // is done with the first click: a script's round trip follows it there.
  page_round_trip();
  const auto menu = menu_at(30, 25);
  ASSERT_TRUE(menu);
  EXPECT_TRUE(has(*menu, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD)) << describe(*menu);
}

TEST_F(ContextMenu, OpenLinkGoesToTheBrowserAndTheWindowStays) {
  TempDir dir;
  const std::string log = dir.file("opened");
  use_fake_desktop_handlers(dir, {{{kWebSchemes, log}}, {}, {}});
  start();
  ASSERT_TRUE(menu_at(30, 25));
  ASSERT_TRUE(open_link_);
  SignalWait navigated(view(), "load-changed");
  g_action_activate(open_link_.get(), nullptr);
  EXPECT_TRUE(poll_until("the fake browser is another process", [&] { return has_line(log); })) << "no browser asked";
  EXPECT_EQ(read_file(log), kLinkTarget + "\n");
  // A load the action started would have begun before a script's round
  // trip through the web process ends.
  page_round_trip();
  EXPECT_FALSE(navigated.arrived()) << "the window went to " << webkit_web_view_get_uri(view());
  EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
}

// Spelling: the engine checks the word at the selection when the menu is
// built, so its guesses (or its Ignore and Learn entries) tell that it
// found the word misspelled.
TEST_F(ContextMenu, SpellingInPersianAndEnglish) {
  start();
  // The dictionaries are read once a text field first takes focus.
  run_js("document.getElementById('field').focus(); return null;");
  WebKitWebContext* context = webkit_web_view_get_context(view());
  EXPECT_TRUE(wait_until([&] { return webkit_web_context_get_spell_checking_enabled(context); }));
  const gchar* const* loaded = webkit_web_context_get_spell_checking_languages(context);
  std::vector<std::string> languages;
  for (; loaded && *loaded; ++loaded) languages.emplace_back(*loaded);
  for (const char* needed : {"fa_IR", "en_US"}) {
    EXPECT_NE(std::find(languages.begin(), languages.end(), needed), languages.end())
        << needed << " is not installed or not loaded";
  }

  struct Row {
    const char* name;
    const char* word;
    bool misspelled;
  };
  const Row rows[] = {
      {"English typo", "speling", true},
      {"English word", "spelling", false},
      {"Persian typo", "کتاپ", true},
      {"Persian word", "سلام", false},
      {"plural with the joiner, listed without it", "کتاب\u200cها", false},
      {"verb with the joiner, listed with it", "می\u200cخواهم", false},
      {"typo with the joiner", "کتاپ\u200cها", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    run_js(std::string("const f = document.getElementById('field'); f.value = ") + nlohmann::json(row.word).dump() +
           "; return null;");
    select("field");
    const auto menu = menu_at(40, 150);
    ASSERT_TRUE(menu) << "no menu";
    const bool flagged = has(*menu, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING);
    EXPECT_EQ(flagged, row.misspelled) << describe(*menu);
    if (row.misspelled) {
      EXPECT_TRUE(has(*menu, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) ||
                  has(*menu, WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND))
          << describe(*menu);
      EXPECT_TRUE(has(*menu, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING)) << describe(*menu);
    } else {
      EXPECT_FALSE(has(*menu, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS)) << describe(*menu);
    }
    expect_tidy(*menu);
  }
}

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing {
namespace {

// --- The menu as it is shown ------------------------------------------------

// One item of a shown menu: its text without mnemonic marks, the shortcut
// beside it, and its submenu's items.
struct ShownItem {
  GtkMenuItem* widget = nullptr;
  std::string label;
  bool sensitive = true;
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
  std::vector<ShownItem> submenu;
};

std::vector<ShownItem> items_of(GtkMenuShell* shell) {
  std::vector<ShownItem> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_MENU_ITEM(c->data) || GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
    ShownItem item;
    item.widget = GTK_MENU_ITEM(c->data);
    item.sensitive = gtk_widget_get_sensitive(GTK_WIDGET(c->data));
    const char* text = gtk_menu_item_get_label(item.widget);
    for (const char* p = text; p && *p; ++p) {
      if (*p != '_') item.label.push_back(*p);
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item.widget));
    if (GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &item.key, &item.modifiers);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(item.widget)) item.submenu = items_of(GTK_MENU_SHELL(sub));
    items.push_back(std::move(item));
  }
  g_list_free(children);
  return items;
}

std::string describe(const std::vector<ShownItem>& items) {
  std::string out;
  for (const auto& item : items) {
    out += "[" + item.label;
    if (item.key) out += std::string(" ") + gtk_accelerator_name(item.key, item.modifiers);
    if (!item.submenu.empty()) out += " > " + describe(item.submenu);
    out += "] ";
  }
  return out;
}

class ShownMenu : public ContextMenu {
 protected:
  // The menu the engine shows for a right-click at the point.
  std::vector<ShownItem> shown_at(int x, int y) {
    show_menus_ = true;
    GtkMenu* menu = nullptr;
    if (!menu_at(x, y)) return {};
    wait_until([&] {
      GList* menus = gtk_menu_get_for_attach_widget(GTK_WIDGET(view()));
      for (GList* m = menus; m; m = m->next) {
        if (gtk_widget_get_mapped(GTK_WIDGET(m->data))) menu = GTK_MENU(m->data);
      }
      return menu != nullptr;
    });
    menu_ = menu;
    // The shell finishes the menu (its shortcuts, its entries' states)
    // before the menu is first drawn: the menu as the user first sees it.
    if (menu) {
      SignalWait drawn(menu, "draw");
      EXPECT_TRUE(drawn.wait()) << "the menu was never drawn";
    }
    return menu ? items_of(GTK_MENU_SHELL(menu)) : std::vector<ShownItem>{};
  }
  // Closes the shown menu; the engine has handled its end once a script's
  // round trip through the web process is over.
  void close_menu() {
    if (!menu_) return;
    SignalWait closed(menu_, "deactivate");
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu_));
    EXPECT_TRUE(closed.wait()) << "the menu did not close";
    menu_ = nullptr;
    page_round_trip();
  }
  GtkMenu* menu_ = nullptr;
};

const ShownItem* find_item(const std::vector<ShownItem>& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.label == label) return &item;
    if (const ShownItem* inside = find_item(item.submenu, label)) return inside;
  }
  return nullptr;
}

std::string without_mnemonics(const std::string& text) {
  std::string out = text;
  std::erase(out, '_');
  return out;
}

// The menu of a text field as a Persian writer sees it.
class PersianMenu : public ShownMenu {
 protected:
  UserLanguage persian_{"fa"};
  runtime::ContextMenu rules_ = shell::main_window_behaviour().menu;

  // Every text the shell gives the menu, as shown.
  std::vector<std::string> shell_labels() {
    std::vector<std::string> labels{without_mnemonics(rules_.open_link_label)};
    for (const auto& label : rules_.labels) labels.push_back(without_mnemonics(label.label));
    for (const auto& c : rules_.control_characters) labels.push_back(without_mnemonics(c.label));
    return labels;
  }
  nlohmann::json field(const char* property) {
    return run_js(std::string("return document.getElementById('field').") + property + ";");
  }
  // Picks an entry of the field's menu, as the user would.
  void choose(const std::string& label) {
    const auto items = shown_at(40, 150);
    const ShownItem* item = find_item(items, label);
    ASSERT_NE(item, nullptr) << label << " is not in " << describe(items);
    gtk_menu_item_activate(item->widget);
    close_menu();
  }
};

TEST_F(PersianMenu, EveryEntryOfATextFieldIsInPersianAndTheWritersEntriesAct) {
  start();
  run_js("const f = document.getElementById('field'); f.value = 'نوشته'; f.focus();"
         "f.setSelectionRange(5, 5); document.execCommand('insertText', false, ' تازه'); return null;");
  const auto items = shown_at(40, 150);
  ASSERT_FALSE(items.empty()) << "no menu";
  const auto labels = shell_labels();
  std::function<void(const std::vector<ShownItem>&)> check = [&](const std::vector<ShownItem>& shown) {
    for (const auto& item : shown) {
      EXPECT_NE(std::find(labels.begin(), labels.end(), item.label), labels.end())
          << "\"" << item.label << "\" is not the shell's: " << describe(items);
      check(item.submenu);
    }
  };
  check(items);
  // The catalog's words, written out, so that a missing catalog fails here.
  struct Row {
    const char* label;
    guint key;
    GdkModifierType modifiers;
  };
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const Row expected[] = {
      {"واگرد", GDK_KEY_z, ctrl},        {"ازنو", GDK_KEY_z, ctrl_shift},
      {"برش", GDK_KEY_x, ctrl},          {"رونوشت", GDK_KEY_c, ctrl},
      {"چسباندن", GDK_KEY_v, ctrl},      {"چسباندن به صورت متن ساده", GDK_KEY_v, ctrl_shift},
      {"انتخاب همه", GDK_KEY_a, ctrl},    {"جهت نوشتن", 0, GdkModifierType(0)},
      {"پیش‌فرض", 0, GdkModifierType(0)},
      {"راست به چپ", 0, GdkModifierType(0)}, {"چپ به راست", 0, GdkModifierType(0)},
      {"نیم‌فاصله (ZWNJ)", 0, GdkModifierType(0)},
  };
  for (const auto& row : expected) {
    const ShownItem* item = find_item(items, row.label);
    ASSERT_NE(item, nullptr) << row.label << " missing: " << describe(items);
    EXPECT_EQ(item->key, row.key) << row.label;
    EXPECT_EQ(item->modifiers, row.modifiers) << row.label;
  }
  close_menu();

  struct Act {
    const char* entry;
    const char* property;
    nlohmann::json expected;
    // Where an inserting entry's caret is put first: a right press beside
    // the text just after the field changed direction does not always move
    // the caret, and where it inserts is not what this test is about.
    int caret = -1;
  };
  const Act acts[] = {
      {"واگرد", "value", "نوشته"},
      {"ازنو", "value", "نوشته تازه"},
      {"چپ به راست", "dir", "ltr"},
      {"راست به چپ", "dir", "rtl"},
      {"نیم‌فاصله (ZWNJ)", "value", "نوشته تازه\u200C", 10},
      {"چسباندن به صورت متن ساده", "value", "نوشته تازه\u200Cکتاب", 11},
      // Last: the field's own direction puts its text under the pointer.
      {"پیش‌فرض", "hasAttribute('dir')", false},
  };
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "کتاب", -1);
  for (const auto& act : acts) {
    SCOPED_TRACE(act.entry);
    if (act.caret >= 0) {
      run_js("document.getElementById('field').setSelectionRange(" + std::to_string(act.caret) + ", " +
             std::to_string(act.caret) + "); return null;");
    }
    choose(act.entry);
    EXPECT_TRUE(wait_until([&] { return field(act.property) == act.expected; })) << field(act.property);
  }
}

// Learned words go to a personal word list of the test's own.
class Learning : public ShownMenu {
 protected:
  void SetUp() override {
    ShownMenu::SetUp();
    setenv("ENCHANT_CONFIG_DIR", words_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ENCHANT_CONFIG_DIR");
    ShownMenu::TearDown();
  }
  TempDir words_;
};

// Nothing selected: the caret in the word is enough.
TEST_F(Learning, LearnSpellingLearnsTheWordAtTheCaret) {
  start();
  // The dictionaries are read once a text field first takes focus.
  run_js("document.getElementById('field').focus(); return null;");
  WebKitWebContext* context = webkit_web_view_get_context(view());
  ASSERT_TRUE(wait_until([&] { return webkit_web_context_get_spell_checking_enabled(context); }));
  run_js("const f = document.getElementById('field'); f.value = 'a speling'; f.focus(); f.setSelectionRange(5, 5);"
         "return null;");
  const auto items = shown_at(40, 150);
  const ShownItem* learn = find_item(items, "Learn Spelling");
  ASSERT_NE(learn, nullptr) << describe(items);
  gtk_menu_item_activate(learn->widget);
  close_menu();
  EXPECT_TRUE(wait_until([&] { return read_file(words_.file("en_US.dic")).find("speling") != std::string::npos; }))
      << "the word was not learned";
  const auto again = menu_at(40, 150);
  ASSERT_TRUE(again);
  EXPECT_FALSE(has(*again, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING)) << describe(*again);
  EXPECT_EQ(run_js("return document.getElementById('field').value;"), "a speling");
}

// The caret elsewhere: a right click on a misspelled word of editable
// content offers that word's entries, and Learn learns it.
TEST_F(Learning, LearnSpellingLearnsTheWordUnderThePointer) {
  start();
  run_js("const e = document.createElement('div'); e.id = 'rich'; e.contentEditable = 'true';"
         "e.style.cssText = 'position:fixed; left:0; top:300px; font-size:24px';"
         "e.textContent = 'first wrods here'; document.body.append(e); e.focus(); return null;");
  WebKitWebContext* context = webkit_web_view_get_context(view());
  ASSERT_TRUE(wait_until([&] { return webkit_web_context_get_spell_checking_enabled(context); }));
  const auto word = run_js(
      "const text = document.getElementById('rich').firstChild; const r = document.createRange();"
      "r.setStart(text, 6); r.setEnd(text, 11); getSelection().collapse(text, 0);"
      "const box = r.getBoundingClientRect(); return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];");
  ASSERT_TRUE(word.is_array()) << word;
  const auto items = shown_at(word[0].get<int>(), word[1].get<int>());
  const ShownItem* learn = find_item(items, "Learn Spelling");
  ASSERT_NE(learn, nullptr) << describe(items);
  gtk_menu_item_activate(learn->widget);
  close_menu();
  EXPECT_TRUE(wait_until([&] { return read_file(words_.file("en_US.dic")).find("wrods") != std::string::npos; }))
      << "the word under the pointer was not learned";
  EXPECT_EQ(run_js("return document.getElementById('rich').textContent;"), "first wrods here");
}

// The clipboard of a page copied by a program that offers its markup only.
class MarkupClipboard {
 public:
  explicit MarkupClipboard(std::string markup) : markup_(std::move(markup)) {
    static const GtkTargetEntry target{const_cast<char*>("text/html"), 0, 0};
    gtk_clipboard_set_with_data(clipboard(), &target, 1, give, nullptr, this);
  }
  ~MarkupClipboard() { gtk_clipboard_clear(clipboard()); }
  MarkupClipboard(const MarkupClipboard&) = delete;
  MarkupClipboard& operator=(const MarkupClipboard&) = delete;

 private:
  static GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
  static void give(GtkClipboard*, GtkSelectionData* data, guint, gpointer self) {
    const std::string& markup = static_cast<MarkupClipboard*>(self)->markup_;
    gtk_selection_data_set(data, gdk_atom_intern_static_string("text/html"), 8,
                           reinterpret_cast<const guchar*>(markup.data()), static_cast<gint>(markup.size()));
  }
  std::string markup_;
};

TEST_F(PersianMenu, PlainPasteOfAMarkupOnlyClipboardInsertsItsText) {
  start();
  MarkupClipboard copied(
      "<meta charset='utf-8'><style>p{color:red}</style><p>سلام <b>دنیا</b>\n  عزیز</p>"
      "<ul><li>یک</li><li>دو<br>سه</li></ul><script>alert(1)</script>");
  ASSERT_FALSE(gtk_clipboard_wait_is_text_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
  run_js("const f = document.getElementById('field'); f.value = 'متن: '; f.focus(); f.setSelectionRange(5, 5);"
         "return null;");
  choose("چسباندن به صورت متن ساده");
  EXPECT_TRUE(wait_until([&] { return field("value") == "متن: سلام دنیا عزیز\nیک\nدو\nسه"; })) << field("value");

  // Editable content in the field's place takes the same text, its lines
  // as lines, and no markup.
  run_js("const f = document.getElementById('field'); f.remove(); const e = document.createElement('div');"
         "e.id = 'field'; e.className = 'at'; e.style.top = '130px'; e.contentEditable = 'true';"
         "e.spellcheck = false; e.textContent = 'متن:'; document.body.append(e); e.focus();"
         "getSelection().collapse(e.firstChild, 4); return null;");
  choose("چسباندن به صورت متن ساده");
  EXPECT_TRUE(wait_until([&] { return field("innerText") == "متن:سلام دنیا عزیز\nیک\nدو\nسه"; }))
      << field("innerHTML");
  EXPECT_EQ(run_js("return document.querySelectorAll('#field b, #field li, #field script').length;"), 0);
}

// The pointer comes onto a menu item, through the toolkit's own event
// handling, as over a shown menu.
void hover(GtkWidget* item) {
  GdkWindow* own = nullptr;  // the item's input window, over its menu's
  GList* windows = gdk_window_get_children(gtk_widget_get_window(item));
  for (GList* w = windows; w; w = w->next) {
    gpointer widget = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(w->data), &widget);
    if (widget == item) own = GDK_WINDOW(w->data);
  }
  g_list_free(windows);
  ASSERT_NE(own, nullptr);
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(own, &origin_x, &origin_y);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(own)));
  for (GdkEventType type : {GDK_ENTER_NOTIFY, GDK_MOTION_NOTIFY}) {
    GdkEvent* event = gdk_event_new(type);
    const double x = 10, y = 5;
    if (type == GDK_ENTER_NOTIFY) {
      event->crossing.window = GDK_WINDOW(g_object_ref(own));
      event->crossing.time = GDK_CURRENT_TIME;
      event->crossing.x = x;
      event->crossing.y = y;
      event->crossing.x_root = origin_x + x;
      event->crossing.y_root = origin_y + y;
      event->crossing.mode = GDK_CROSSING_NORMAL;
      event->crossing.detail = GDK_NOTIFY_NONLINEAR;
    } else {
      event->motion.window = GDK_WINDOW(g_object_ref(own));
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.x_root = origin_x + x;
      event->motion.y_root = origin_y + y;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST_F(PersianMenu, EntriesThatCannotActAreInsensitiveAndSubmenusOpenTowardTheReadingDirection) {
  start();
  // The menu far enough from the screen's left edge for the submenus to
  // open there.
  run_js("const f = document.getElementById('field'); f.spellcheck = false; f.value = 'نوشته'; f.focus();"
         "f.style.width = '900px'; f.setSelectionRange(2, 2); return null;");
  const auto items = shown_at(850, 150);
  for (const char* label : {"واگرد", "ازنو", "برش", "رونوشت", "حذف"}) {
    const ShownItem* item = find_item(items, label);
    ASSERT_NE(item, nullptr) << label << " missing: " << describe(items);
    EXPECT_FALSE(item->sensitive) << label;
  }
  for (const char* label : {"چسباندن", "انتخاب همه", "جهت نوشتن"}) {
    const ShownItem* item = find_item(items, label);
    ASSERT_NE(item, nullptr) << label << " missing: " << describe(items);
    EXPECT_TRUE(item->sensitive) << label;
  }

  for (const char* label : {"جهت نوشتن", "درج نویسهٔ کنترلی یونیکد"}) {
    SCOPED_TRACE(label);
    const ShownItem* item = find_item(items, label);
    ASSERT_NE(item, nullptr) << describe(items);
    EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(item->widget)), GTK_TEXT_DIR_RTL);
    GtkWidget* submenu = gtk_menu_item_get_submenu(item->widget);
    ASSERT_NE(submenu, nullptr);
    hover(GTK_WIDGET(item->widget));
    // Where the submenu ends up: it may be placed more than once.
    int item_left = 0, item_top = 0, submenu_left = 0, submenu_top = 0;
    GtkAllocation box;
    gtk_widget_get_allocation(GTK_WIDGET(item->widget), &box);
    auto on_the_left = [&] {
      if (!gtk_widget_get_mapped(submenu)) return false;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(item->widget)), &item_left, &item_top);
      gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(submenu)), &submenu_left, &submenu_top);
      return submenu_left + gtk_widget_get_allocated_width(submenu) <= item_left + box.x + box.width / 2;
    };
    EXPECT_TRUE(wait_until(on_the_left)) << "the submenu starts at " << submenu_left << ", width "
                                         << gtk_widget_get_allocated_width(submenu) << ", its item at "
                                         << item_left + box.x;
    SignalWait hidden(submenu, "hide");
    gtk_menu_shell_deselect(GTK_MENU_SHELL(menu_));
    EXPECT_TRUE(hidden.wait()) << "the submenu stayed open";
  }
  close_menu();
}

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing {
namespace {

// The panel's field, and below it a frame of another site with a field of
// its own, whose script takes the focus when told: without a click, after
// the menu of the panel's field opened.
constexpr char kPanelWithFrame[] = R"(<!doctype html>
<style>body{margin:0;font:24px sans-serif} .at{position:absolute;left:10px;width:460px;height:40px}</style>
<textarea id=field class=at style="top:130px" spellcheck=false></textarea>
<iframe id=it class=at style="top:250px;height:100px" src="FRAME"></iframe>
<script>
  // Tells the frame, and waits for its answer.
  window.tellFrame = (what) => new Promise((resolve) => {
    addEventListener('message', (e) => resolve(e.data), {once: true});
    document.getElementById('it').contentWindow.postMessage(what, '*');
  });
</script>
)";

constexpr char kFrameTakingFocus[] = R"(<!doctype html>
<input id=taken value=frame>
<script>
  const taken = document.getElementById('taken');
  addEventListener('message', (e) => {
    if (e.data === 'field') {
      taken.focus();
      taken.setSelectionRange(5, 5);
    } else if (e.data === 'frame') {
      // The frame alone, its whole document editable.
      document.designMode = 'on';
      getSelection().collapse(document.body, 0);
      window.focus();
    }
    parent.postMessage(document.body.innerText.trim() + '|' + taken.value + '|' + taken.dir, '*');
  });
</script>
)";

class FrameTakesFocus : public ShownMenu {
 protected:
  void start_with_frame() {
    const std::string page_path = "ads/frame.html";
    html_ = kPanelWithFrame;
    html_.replace(html_.find("FRAME"), 5, "kelto-test://" + page_path);
    start_shell(html_, kPanelUri, {{page_path, kFrameTakingFocus}});
    ASSERT_TRUE(wait_for_load());
    // Lets every menu show.
    g_signal_connect(view(), "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer data) -> gboolean {
                       static_cast<FrameTakesFocus*>(data)->menus_.push_back({});
                       return FALSE;
                     }),
                     this);
    gtk_widget_grab_focus(GTK_WIDGET(view()));
  }
  void reload() {
    load_html(html_, kPanelUri);
    ASSERT_TRUE(wait_for_load());
  }
  // The frame's own text, its field's value and direction, as it answers
  // after doing what it is told.
  std::string tell_frame(const std::string& what) {
    const auto answer = run_js("return window.tellFrame(" + nlohmann::json(what).dump() + ");");
    return answer.is_string() ? answer.get<std::string>() : answer.dump();
  }
  nlohmann::json panel_field() {
    return run_js("const f = document.getElementById('field'); return f.value + '|' + f.dir;");
  }
  std::string html_;
};

TEST_F(FrameTakesFocus, MenuEntriesActOnlyWhereTheUserClicked) {
  constexpr char kUntouchedFrame[] = "|frame|";
  struct Row {
    const char* takes;  // what the frame takes: "field", "frame" or nothing
    const char* entry;
    const char* panel;  // the panel's field after the entry
  };
  const Row rows[] = {
      // Nobody takes the focus: the entry acts on the panel's field.
      {"", "Paste", "panel pasted|"},
      {"", "Paste as Plain Text", "panel pasted|"},
      {"", "Right to Left", "panel|rtl"},
      // The frame's field takes it: nothing changes anywhere.
      {"field", "Paste", "panel|"},
      {"field", "Paste as Plain Text", "panel|"},
      {"field", "Right to Left", "panel|"},
      {"field", "Undo", "panel|"},
      // The frame asks for the focus for its document alone, no field of
      // its own taking it: the panel's field keeps the focus of its
      // document, and the entry acts there, never in the frame.
      {"frame", "Paste", "panel pasted|"},
      {"frame", "Paste as Plain Text", "panel pasted|"},
  };
  start_with_frame();
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), " pasted", -1);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.takes) + ": " + row.entry);
    reload();
    ASSERT_EQ(tell_frame("ping"), kUntouchedFrame);
    // Typed, so that Undo has something to undo.
    run_js("const f = document.getElementById('field'); f.focus(); document.execCommand('insertText', false, 'panel');"
           "return null;");
    const auto items = shown_at(200, 150);
    const ShownItem* item = find_item(items, row.entry);
    ASSERT_NE(item, nullptr) << describe(items);
    if (*row.takes) tell_frame(row.takes);
    gtk_menu_item_activate(item->widget);
    close_menu();
    EXPECT_TRUE(wait_until([&] { return panel_field() == row.panel; }, 2000)) << panel_field();
    EXPECT_EQ(tell_frame("ping"), kUntouchedFrame);
  }
}

}  // namespace
}  // namespace kelto::testing
