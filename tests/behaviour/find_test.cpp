// Find in page under a Persian locale: Ctrl+F opens the bar, its text is
// found in Persian and in English whatever the case, in the page and in its
// fields, and the bar says which match is selected out of how many, in
// Persian digits, as the matches are visited in turn, around the end.
// Escape gives the field that had the focus its focus and caret back, and
// the bar opens again on its last text.

#include <gdk/gdkkeysyms.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "kelto/shell/shell.h"
#include "ui_helpers.h"
#include "user_language.h"

namespace kelto::testing {
namespace {

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kShift = GDK_SHIFT_MASK;
constexpr auto kNone = GdkModifierType(0);

// Each match in the page in an element of its own, so the page can tell
// which one the bar has selected; two more in a field, between a field
// without any and the last one.
constexpr char kPage[] = R"(<!doctype html><html lang=fa dir=rtl><meta charset=utf-8>
<p><span id=m1>کتاب</span> را خواندم. <span id=m2>کتاب‌ها</span> روی میز بود.</p>
<p>Read the <span id=e1>Book</span>, then the <span id=e2>BOOK</span> again.</p>
<input id=title value="عنوان">
<textarea id=notes>دو کتاب و یک کتاب</textarea>
<p>و باز هم <span id=m3>کتاب</span>.</p>)";

void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), out);
  g_list_free(children);
}

class FindBar : public ShellTest {
 protected:
  void SetUp() override {
    start_shell(kPage);
    ASSERT_TRUE(wait_for_load());
    std::vector<GtkWidget*> widgets;
    collect(GTK_WIDGET(window()), widgets);
    for (GtkWidget* w : widgets) {
      if (GTK_IS_SEARCH_BAR(w)) bar_ = GTK_SEARCH_BAR(w);
      if (GTK_IS_SEARCH_ENTRY(w)) entry_ = GTK_ENTRY(w);
      if (GTK_IS_LABEL(w) && g_strcmp0(gtk_widget_get_name(w), "find-count") == 0) count_ = GTK_LABEL(w);
    }
    ASSERT_TRUE(bar_ && entry_ && count_) << "the window has no find bar";
    gtk_widget_grab_focus(GTK_WIDGET(view()));
  }

  bool is_open() { return gtk_search_bar_get_search_mode(bar_); }
  std::string count() { return gtk_label_get_text(count_); }
  // The element of the match the page has selected; in a field, the field
  // and where in its text the match starts.
  std::string selected() {
    const auto id = run_js(R"(
      const s = getSelection();
      if (!s.rangeCount) return '';
      const r = s.getRangeAt(0);
      const field = r.collapsed ? r.startContainer.childNodes[r.startOffset] : null;
      if (field instanceof HTMLTextAreaElement) return field.id + '@' + field.selectionStart;
      return s.anchorNode.parentElement.id;)");
    return id.is_string() ? id.get<std::string>() : "";
  }
  void type(const std::string& text) {
    gtk_entry_set_text(entry_, text.c_str());
  }

  const runtime::FindBarTexts& texts() { return *texts_.find; }

  UserLanguage persian_{"fa"};
  runtime::WindowBehaviour texts_ = shell::main_window_behaviour();
  GtkSearchBar* bar_ = nullptr;
  GtkEntry* entry_ = nullptr;
  GtkLabel* count_ = nullptr;
};

TEST_F(FindBar, SaysWhichOfThePersianMatchesItVisits) {
  ASSERT_FALSE(is_open());
  press_key(window(), GDK_KEY_f, kCtrl);
  ASSERT_TRUE(is_open()) << "Ctrl+F did not open the bar";
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(entry_)));
  EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(bar_)), GTK_TEXT_DIR_RTL);
  EXPECT_STREQ(gtk_entry_get_placeholder_text(entry_), "جستجو در صفحه");

  // The plural with the joiner counts as a match of the word.
  type("کتاب");
  EXPECT_TRUE(wait_until([&] { return count() == "۱ از ۵"; })) << "shown: " << count();
  EXPECT_EQ(selected(), "m1");

  struct Row {
    const char* name;
    guint keyval;
    GdkModifierType modifiers;
    const char* expected;
    const char* shown;
  };
  const Row moves[] = {
      {"Enter", GDK_KEY_Return, kNone, "m2", "۲ از ۵"},
      {"F3 into the field", GDK_KEY_F3, kNone, "notes@3", "۳ از ۵"},
      {"Enter in the field", GDK_KEY_Return, kNone, "notes@13", "۴ از ۵"},
      {"Enter out of the field", GDK_KEY_Return, kNone, "m3", "۵ از ۵"},
      {"Enter past the last one goes around", GDK_KEY_Return, kNone, "m1", "۱ از ۵"},
      {"Shift+Enter before the first one goes around", GDK_KEY_Return, kShift, "m3", "۵ از ۵"},
      {"Shift+F3", GDK_KEY_F3, kShift, "notes@13", "۴ از ۵"},
      {"Ctrl+G", GDK_KEY_g, kCtrl, "m3", "۵ از ۵"},
      {"Ctrl+Shift+G", GDK_KEY_G, GdkModifierType(kCtrl | kShift), "notes@13", "۴ از ۵"},
      // Caps Lock turns the letters round and changes nothing.
      {"Ctrl+G with Caps Lock", GDK_KEY_G, GdkModifierType(kCtrl | GDK_LOCK_MASK), "m3", "۵ از ۵"},
      {"Ctrl+Shift+G with Caps Lock", GDK_KEY_g, GdkModifierType(kCtrl | kShift | GDK_LOCK_MASK), "notes@13",
       "۴ از ۵"},
      {"Ctrl+G again", GDK_KEY_g, kCtrl, "m3", "۵ از ۵"},
  };
  for (const auto& move : moves) {
    press_key(window(), move.keyval, move.modifiers);
    EXPECT_TRUE(wait_until([&] { return selected() == move.expected && count() == move.shown; }))
        << move.name << ": at " << selected() << ", shown " << count();
  }

  press_key(window(), GDK_KEY_Escape, kNone);
  EXPECT_FALSE(is_open()) << "Escape left the bar open";
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(view()))) << "the page did not get its focus back";
  // Ctrl+G opens the bar again on the same text, and goes on from the match
  // the page has kept selected.
  press_key(window(), GDK_KEY_g, kCtrl);
  EXPECT_TRUE(is_open());
  EXPECT_EQ(std::string(gtk_entry_get_text(entry_)), "کتاب");
  EXPECT_TRUE(wait_until([&] { return selected() == "m1" && count() == "۱ از ۵"; }))
      << "at " << selected() << ", shown " << count();
}

// The caret was in a field when the bar opened: Escape puts it back there,
// where typing goes on, and the bar opens again on its last text, selected
// for typing over, counted from the caret.
TEST_F(FindBar, EscapeGivesTheFieldItsCaretBackAndTheBarKeepsItsText) {
  run_js("const title = document.getElementById('title'); title.focus(); title.setSelectionRange(2, 2);");
  press_key(window(), GDK_KEY_f, kCtrl);
  ASSERT_TRUE(is_open());
  type("کتاب");
  // The first match after the caret, the third in the page.
  EXPECT_TRUE(wait_until([&] { return count() == "۳ از ۵"; })) << "shown: " << count();
  press_key(window(), GDK_KEY_Return, kNone);
  EXPECT_TRUE(wait_until([&] { return count() == "۴ از ۵"; })) << "shown: " << count();

  press_key(window(), GDK_KEY_Escape, kNone);
  ASSERT_FALSE(is_open());
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(view())));
  EXPECT_TRUE(wait_until([&] {
    return run_js("const f = document.activeElement; return [f.id, f.selectionStart, f.selectionEnd];") ==
           nlohmann::json::array({"title", 2, 2});
  })) << run_js("const f = document.activeElement; return [f.id, f.selectionStart, f.selectionEnd];").dump();
  press_key(window(), GDK_KEY_x, kNone);
  EXPECT_TRUE(wait_until([&] { return run_js("return document.getElementById('title').value;") == "عنxوان"; }))
      << run_js("return document.getElementById('title').value;").dump();

  press_key(window(), GDK_KEY_f, kCtrl);
  ASSERT_TRUE(is_open());
  EXPECT_EQ(std::string(gtk_entry_get_text(entry_)), "کتاب");
  int start = 0;
  int end = 0;
  EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry_), &start, &end));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 4) << "the last text is not selected for typing over";
  EXPECT_TRUE(wait_until([&] { return count() == "۳ از ۵"; })) << "shown: " << count();
}

TEST_F(FindBar, MatchesEnglishWhateverTheCaseAndSaysWhenThereIsNone) {
  press_key(window(), GDK_KEY_f, kCtrl);
  struct Row {
    const char* text;
    std::string expected;
  };
  const Row rows[] = {
      {"book", texts().position(1, 2)},
      // Only the case changed: the bar stays on the same match.
      {"BoOk", texts().position(1, 2)},
      {"کتابخانه", texts().no_matches},
  };
  for (const auto& row : rows) {
    type(row.text);
    EXPECT_TRUE(wait_until([&] { return count() == row.expected; })) << row.text << ": " << count();
  }
  type("");
  EXPECT_TRUE(wait_until([&] { return count().empty(); })) << count();
}

}  // namespace
}  // namespace kelto::testing
