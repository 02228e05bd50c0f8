#include <gdk/gdkkeysyms.h>

#include "fixture.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kNone = GdkModifierType(0);

struct Key {
  guint keyval;
  GdkModifierType modifiers;
};

class Keyboard : public ShellTest {
 protected:
  void SetUp() override {
    const std::string page = "<!doctype html><p>panel</p><script>window.__marker = 'old document';</script>";
    start_shell(page, kPanelUri, {{"pages/next.html", page}});
    ASSERT_TRUE(wait_for_load());
  }
  double zoom() { return webkit_web_view_get_zoom_level(view()); }
};

TEST_F(Keyboard, ZoomKeysChangeThePageZoomWithinItsLimits) {
  struct Row {
    const char* name;
    std::vector<Key> keys;
    double expected;
  };
  const Key in{GDK_KEY_equal, kCtrl};
  const Key out{GDK_KEY_minus, kCtrl};
  const std::vector<Row> rows = {
      {"Ctrl+= zooms in", {in}, 1.1},
      {"Ctrl+Plus zooms in", {{GDK_KEY_plus, GdkModifierType(kCtrl | GDK_SHIFT_MASK)}}, 1.1},
      {"Ctrl+keypad plus zooms in", {{GDK_KEY_KP_Add, kCtrl}}, 1.1},
      {"Ctrl+Minus zooms out", {out}, 0.9},
      {"Ctrl+keypad minus zooms out", {{GDK_KEY_KP_Subtract, kCtrl}}, 0.9},
      {"Ctrl+0 goes back to the default", {in, in, {GDK_KEY_0, kCtrl}}, 1.0},
      {"zooming in stops at 3", std::vector<Key>(20, in), 3.0},
      {"zooming out stops at 0.5", std::vector<Key>(20, out), 0.5},
      {"keys without Ctrl leave the zoom", {{GDK_KEY_equal, kNone}, {GDK_KEY_minus, kNone}}, 1.0},
      {"Ctrl+Alt is not a zoom key", {{GDK_KEY_equal, GdkModifierType(kCtrl | GDK_MOD1_MASK)}}, 1.0},
  };
  for (const auto& row : rows) {
    webkit_web_view_set_zoom_level(view(), 1.0);
    for (const Key& key : row.keys) press_key(window(), key.keyval, key.modifiers);
    EXPECT_NEAR(zoom(), row.expected, 1e-9) << row.name;
  }
}

TEST_F(Keyboard, CtrlWheelZoomsAndAPlainWheelDoesNot) {
  struct Scroll {
    GdkScrollDirection direction;
    double delta_y;
  };
  struct Row {
    const char* name;
    std::vector<Scroll> scrolls;
    GdkModifierType modifiers;
    double expected;
  };
  const Scroll up{GDK_SCROLL_UP, 0};
  const Scroll half_up{GDK_SCROLL_SMOOTH, -0.5};
  const std::vector<Row> rows = {
      {"Ctrl+wheel up zooms in", {up}, kCtrl, 1.1},
      {"Ctrl+wheel down zooms out", {{GDK_SCROLL_DOWN, 0}}, kCtrl, 0.9},
      {"a smooth Ctrl+scroll of one notch zooms", {{GDK_SCROLL_SMOOTH, 1.0}}, kCtrl, 0.9},
      {"half notches add up to one step", {half_up, half_up, half_up}, kCtrl, 1.1},
      {"a plain wheel scrolls", {up, {GDK_SCROLL_SMOOTH, -1.0}}, kNone, 1.0},
  };
  for (const auto& row : rows) {
    webkit_web_view_set_zoom_level(view(), 1.0);
    for (const Scroll& scroll : row.scrolls) scroll_wheel(view(), scroll.direction, row.modifiers, scroll.delta_y);
    EXPECT_NEAR(zoom(), row.expected, 1e-9) << row.name;
  }
}

TEST_F(Keyboard, F5AndCtrlRReloadThePanel) {
  struct Row {
    const char* name;
    Key key;
    const char* address;  // where the panel is when the key is pressed
  };
  const std::vector<Row> rows = {
      {"F5", {GDK_KEY_F5, kNone}, kPanelUri},
      {"Ctrl+R", {GDK_KEY_r, kCtrl}, kPanelUri},
      {"F5 on a page the panel went to", {GDK_KEY_F5, kNone}, "kelto-test://pages/next.html"},
      {"Ctrl+R on a page the panel went to", {GDK_KEY_r, kCtrl}, "kelto-test://pages/next.html"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.address != std::string(webkit_web_view_get_uri(view()))) {
      const int before = loads_finished();
      run_js("location.href = 'kelto-test://pages/next.html'; return null;");
      ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }));
      ASSERT_STREQ(webkit_web_view_get_uri(view()), row.address);
    }
    run_js("window.__marker = 'before the reload'; return null;");
    const int before = loads_finished();
    press_key(window(), row.key.keyval, row.key.modifiers);
    ASSERT_TRUE(wait_until([&] { return loads_finished() > before; })) << "no reload";
    EXPECT_STREQ(webkit_web_view_get_uri(view()), row.address);
    EXPECT_EQ(run_js("return window.__marker;"), "old document");
  }
}

}  // namespace
}  // namespace kelto::testing
