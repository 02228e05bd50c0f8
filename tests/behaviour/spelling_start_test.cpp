// The spelling dictionaries are read when a text field first takes focus,
// in any frame, and not before: a window that is only read never pays for
// them. Pages cannot reach the script that tells the window. A field that
// had the focus before they were read is checked once they are.

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "fixture.h"

namespace kelto::testing {
namespace {

constexpr char kPage[] = R"(<!doctype html>
<button id=button>button</button>
<input id=box type=checkbox>
<input id=read-only value="read only" readonly>
<input id=line value="a line">
<textarea id=area>some text</textarea>
<div id=editable contenteditable>editable text</div>
<div id=host></div>
<iframe id=frame srcdoc="<textarea id=inner>text in a frame</textarea>"></iframe>
<script>
  const root = document.getElementById('host').attachShadow({mode: 'open'});
  root.innerHTML = '<textarea id=shadowed>text in a shadow root</textarea>';
</script>)";

class SpellingStart : public ShellTest {
 protected:
  void start() {
    start_shell(kPage);
    ASSERT_TRUE(wait_for_load());
    gtk_widget_grab_focus(GTK_WIDGET(view()));
  }
  bool spelling_on() { return webkit_web_context_get_spell_checking_enabled(webkit_web_view_get_context(view())); }
  void focus(const std::string& find) { run_js("(" + find + ").focus(); return null;"); }
  // What the view shows; nullptr when the engine gave nothing.
  cairo_surface_t* snapshot() {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    std::pair<cairo_surface_t**, bool*> taken{&surface, &done};
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* wait = static_cast<std::pair<cairo_surface_t**, bool*>*>(data);
          *wait->first = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *wait->second = true;
        },
        &taken);
    wait_until([&] { return done; });
    return surface;
  }
};

TEST_F(SpellingStart, NothingIsReadUntilAnEditableTakesFocus) {
  start();
  for (const char* find : {"document.getElementById('button')", "document.getElementById('box')",
                           "document.getElementById('read-only')"}) {
    focus(find);
  }
  // The window's script reports a focus before the page answers a later
  // script.
  page_round_trip();
  EXPECT_FALSE(spelling_on());
  EXPECT_EQ(run_js("return typeof window.webkit?.messageHandlers?.editableFocused;"), "undefined")
      << "the page can reach the window's own script";
}

// One editable a case: the engine's spell checking is one for the whole
// program, so once on it stays on.
struct Editable {
  const char* name;
  const char* find;
};

class FirstEditable : public SpellingStart, public ::testing::WithParamInterface<Editable> {};

TEST_P(FirstEditable, StartsIt) {
  start();
  EXPECT_FALSE(spelling_on());
  focus(GetParam().find);
  EXPECT_TRUE(wait_until([&] { return spelling_on(); }));
}

INSTANTIATE_TEST_SUITE_P(
    SpellingStart, FirstEditable,
    ::testing::Values(
        Editable{"TextField", "document.getElementById('line')"},
        Editable{"TextArea", "document.getElementById('area')"},
        Editable{"EditableContent", "document.getElementById('editable')"},
        Editable{"TextAreaInAShadowRoot", "document.getElementById('host').shadowRoot.getElementById('shadowed')"},
        Editable{"TextAreaInAFrame", "document.getElementById('frame').contentDocument.getElementById('inner')"}),
    [](const ::testing::TestParamInfo<Editable>& param_info) { return std::string(param_info.param.name); });

// A panel whose editor takes focus by itself as it loads (autofocus, or its
// own script before the window is active) gets spelling without a click.
struct FocusedAtLoad {
  const char* name;
  const char* page;
};

class FieldFocusedAtLoad : public SpellingStart, public ::testing::WithParamInterface<FocusedAtLoad> {};

TEST_P(FieldFocusedAtLoad, StartsIt) {
  start_shell(GetParam().page);
  ASSERT_TRUE(wait_for_load());
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  EXPECT_TRUE(wait_until([&] { return spelling_on(); }));
}

INSTANTIATE_TEST_SUITE_P(
    SpellingStart, FieldFocusedAtLoad,
    ::testing::Values(FocusedAtLoad{"Autofocus", "<!doctype html><textarea autofocus>text</textarea>"},
                      FocusedAtLoad{"FocusedByThePage", "<!doctype html><div id=e contenteditable>text</div>"
                                                        "<script>document.getElementById('e').focus()</script>"}),
    [](const ::testing::TestParamInfo<FocusedAtLoad>& param_info) { return std::string(param_info.param.name); });

// The misspelling marks are red; nothing else in this field is.
int red_pixels_in_band(cairo_surface_t* surface, int top, int bottom) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int count = 0;
  for (int y = std::max(0, top); y < std::min(bottom, cairo_image_surface_get_height(surface)); ++y) {
    for (int x = 0; x < width; ++x) {
      // ARGB32 in native order.
      std::uint32_t pixel;
      std::memcpy(&pixel, data + y * stride + x * 4, sizeof pixel);
      const int red = int((pixel >> 16) & 0xFF), green = int((pixel >> 8) & 0xFF), blue = int(pixel & 0xFF);
      if (red > 180 && green < 100 && blue < 100) ++count;
    }
  }
  return count;
}

// Two lines of 40 pixels, the first spelled right, the second with a typo.
TEST_F(SpellingStart, AFieldFocusedAtLoadIsCheckedOnceTheDictionariesAreRead) {
  start_shell(R"(<!doctype html><body style="margin:0">
    <textarea id=field autofocus lang=fa dir=rtl spellcheck=true
      style="position:absolute;left:0;top:0;width:400px;height:120px;margin:0;border:0;padding:0;outline:none;
             resize:none;font:24px sans-serif;line-height:40px;color:black;background:white"></textarea>)");
  ASSERT_TRUE(wait_for_load());
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  ASSERT_TRUE(wait_until([&] { return spelling_on(); }));
  ASSERT_EQ(run_js("return document.activeElement.id;"), "field");
  run_js("document.execCommand('insertText', false, 'این کتاب خوب است\\nاین کتاپ '); return null;");
  const int scale = run_js("return Math.round(devicePixelRatio);").get<int>();
  int right_line = 0, typo_line = 0;
  const auto count_red = [&] {
    cairo_surface_t* surface = snapshot();
    if (!surface) return false;
    right_line = red_pixels_in_band(surface, 0, 40 * scale);
    typo_line = red_pixels_in_band(surface, 40 * scale, 80 * scale);
    cairo_surface_destroy(surface);
    return typo_line > 0;
  };
  EXPECT_TRUE(wait_until(count_red)) << "the typo is not marked";
  EXPECT_EQ(right_line, 0) << "words spelled right are marked";
}

}  // namespace
}  // namespace kelto::testing
