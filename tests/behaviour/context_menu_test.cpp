#include <algorithm>
#include <cstdlib>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

const std::string kLinkTarget = "https://help." + std::string(settings::kProductDomain) + "/guide?page=2";

// One entry of a menu as the engine would show it.
struct Entry {
  WebKitContextMenuAction action = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  bool separator = false;
  std::string gaction;  // the action's name, for entries of the shell's own
};
using Menu = std::vector<Entry>;

constexpr char kOpenInBrowser[] = "open-link-in-browser";

// The shell's own Open Link is a custom entry too, but not the engine's.
bool has(const Menu& menu, WebKitContextMenuAction action) {
  return std::any_of(menu.begin(), menu.end(), [&](const Entry& e) {
    return !e.separator && e.action == action && e.gaction != kOpenInBrowser;
  });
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
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    ShellTest::TearDown();
  }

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
                         action ? g_action_get_name(action) : ""});
      if (entries.back().gaction == kOpenInBrowser) self->open_link_ = runtime::GObjectPtr<GAction>::ref(action);
    }
    self->menus_.push_back(std::move(entries));
    return TRUE;
  }

  std::string saved_path_;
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
  // Menus still come where there is something to do.
  spin_for(300);
  const auto menu = menu_at(30, 25);
  ASSERT_TRUE(menu);
  EXPECT_TRUE(has(*menu, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD)) << describe(*menu);
}

TEST_F(ContextMenu, OpenLinkGoesToTheBrowserAndTheWindowStays) {
  TempDir dir;
  const std::string log = dir.file("opened");
  write_script(dir.file("xdg-open"), "printf '%s\\n' \"$@\" >> '" + log + "'");
  setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
  start();
  ASSERT_TRUE(menu_at(30, 25));
  ASSERT_TRUE(open_link_);
  g_action_activate(open_link_.get(), nullptr);
  EXPECT_TRUE(wait_until([&] { return read_file(log).find('\n') != std::string::npos; })) << "no browser asked";
  EXPECT_EQ(read_file(log), kLinkTarget + "\n");
  spin_for(200);
  EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
}

// Spelling: the engine checks the word at the selection when the menu is
// built, so its guesses (or its Ignore and Learn entries) tell that it
// found the word misspelled.
TEST_F(ContextMenu, SpellingInPersianAndEnglish) {
  start();
  // The dictionaries are read once the first page has loaded.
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
