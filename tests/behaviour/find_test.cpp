// Find in page under a Persian locale: Ctrl+F opens the bar, its text is
// found in Persian and in English whatever the case, in the page and in its
// fields, and the bar says which match is selected out of how many, in
// Persian digits, as the matches are visited in turn, around the end.
// Escape gives the field that had the focus its focus and caret back, and
// the bar opens again on its last text.

#include <cairo.h>
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// What the page shows, as the user sees it, with the selection.
struct Snapshot {
  cairo_surface_t* surface = nullptr;
  ~Snapshot() {
    if (surface) cairo_surface_destroy(surface);
  }
};

// How many pixels of the snapshot inside a rectangle of the page (in CSS
// pixels, scaled by `scale`) have the colour `wanted` tells.
template <class Wanted>
int pixels_in(cairo_surface_t* surface, const nlohmann::json& rect, double scale, Wanted wanted) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int left = std::max(0, int(rect[0].get<double>() * scale));
  const int top = std::max(0, int(rect[1].get<double>() * scale));
  const int right = std::min(width, int(rect[2].get<double>() * scale));
  const int bottom = std::min(height, int(rect[3].get<double>() * scale));
  int count = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // ARGB32 in native order: blue, green, red, alpha on little-endian machines.
      std::uint32_t pixel;
      std::memcpy(&pixel, data + y * stride + x * 4, sizeof pixel);
      if (wanted(int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF))) ++count;
    }
  }
  return count;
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
  bool take_snapshot(Snapshot& snapshot) {
    bool done = false;
    struct Wait {
      Snapshot* snapshot;
      bool* done;
    } wait{&snapshot, &done};
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_INCLUDE_SELECTION_HIGHLIGHTING, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->snapshot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *w->done = true;
        },
        &wait);
    wait_until([&] { return done; });
    return snapshot.surface != nullptr;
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
  // Searched for from the caret again: the engine may take the field's
  // match after the one it had left selected there; the bar says which.
  EXPECT_TRUE(wait_until([&] {
    const std::string at = selected();
    return (at == "notes@3" && count() == "۳ از ۵") || (at == "notes@13" && count() == "۴ از ۵");
  })) << "shown: " << count() << " at " << selected();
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

// The selected match stands out in the engine's colour for the current
// match, orange; the others have its yellow, also while the bar has the
// focus and the page shows its selection as inactive.
TEST_F(FindBar, HighlightsEveryMatchAndTheSelectedOneApart) {
  press_key(window(), GDK_KEY_f, kCtrl);
  type("کتاب");
  ASSERT_TRUE(wait_until([&] { return count() == "۱ از ۵"; })) << "shown: " << count();
  press_key(window(), GDK_KEY_Return, kNone);
  ASSERT_TRUE(wait_until([&] { return count() == "۲ از ۵"; })) << "shown: " << count();
  const auto rects = run_js(R"(
    const box = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                          return [r.left, r.top, r.right, r.bottom]; };
    return {width: innerWidth, m1: box('m1'), m2: box('m2'), m3: box('m3')};)");
  // The highlights come with the next frame.
  const auto yellow = [](int r, int g, int b) { return r > 230 && g > 230 && b < 80; };
  const auto orange = [](int r, int g, int b) { return r > 230 && g > 120 && g < 190 && b < 110; };
  Snapshot snapshot;
  double scale = 1;
  EXPECT_TRUE(wait_until([&] {
    Snapshot taken;
    if (!take_snapshot(taken)) return false;
    scale = cairo_image_surface_get_width(taken.surface) / rects["width"].get<double>();
    const bool shown = pixels_in(taken.surface, rects["m1"], scale, yellow) > 20 &&
            pixels_in(taken.surface, rects["m3"], scale, yellow) > 20 &&
            pixels_in(taken.surface, rects["m2"], scale, orange) > 20;
    std::swap(snapshot.surface, taken.surface);
    return shown;
  })) << "yellow pixels of the first match: " << pixels_in(snapshot.surface, rects["m1"], scale, yellow)
      << ", orange ones of the selected one: " << pixels_in(snapshot.surface, rects["m2"], scale, orange);
}

}  // namespace
}  // namespace kelto::testing
