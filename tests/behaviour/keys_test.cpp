/*
 * Sends synthetic keys, clicks and wheel events to a running shell window and checks zoom, reload,
 * history, shortcuts under a Persian layout, fullscreen and printing. Fixtures load a page first;
 * a test then presses something and either reads the result at once or polls with wait_until where
 * a load, a window state or a dialog arrives later. Load counts and signal watchers are set up
 * before the input, so a fast reaction is not missed. Table rows share one window, so each test
 * either resets the state between rows or relies on the rows' order.
 */
#include <gdk/gdkkeysyms.h>
#include <gtk/gtkunixprint.h>

#include <functional>

#include "fixture.h"
#include "keyboard_layouts.h"
#include "kelto/runtime/gobject_ptr.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

constexpr auto kCtrl = GDK_CONTROL_MASK;
// C++ does not turn a plain 0 into an enum value, hence the cast; the combined masks below need it
// too, because or-ing two enum values gives an integer.
constexpr auto kNone = GdkModifierType(0);

struct Key {
  guint keyval;
  GdkModifierType modifiers;
};

class Keyboard : public KeyboardLayouts {
 protected:
  void SetUp() override {
    // The inline script runs whenever the document is parsed, so a reload puts 'old document' back
    // over whatever a test stored in the marker.
    const std::string page = "<!doctype html><p>panel</p><script>window.__marker = 'old document';</script>";
    // The two further pages carry the same markup, so the marker check also works after the panel
    // has moved to one of them.
    start_shell(page, kPanelUri, {{"pages/next.html", page}, {"pages/second.html", page}});
    // A fatal failure in SetUp makes the test framework skip the test body, so tests can count on
    // a loaded page.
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
  // One press moves the zoom by 0.1 from 1.0, to 1.1 or 0.9. Twenty such steps down would end at
  // -1.0, so the 0.5 in that row can only come from the lower limit.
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
    // The zoom is read below without waiting, so the shell must have handled the key by the time
    // press_key returns.
    for (const Key& key : row.keys) press_key(window(), key.keyval, key.modifiers);
    // Repeated steps of 0.1 are not exact in binary floating point, so the comparison allows a
    // tiny difference.
    EXPECT_NEAR(zoom(), row.expected, 1e-9) << row.name;
  }
}

TEST_F(Keyboard, CtrlWheelZoomsAndAPlainWheelDoesNot) {
  struct Scroll {
    GdkScrollDirection direction;
    // Counts only for smooth scrolling, where a negative value means up; the rows give 0 with the
    // stepwise directions.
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
  // Three half notches sum to -1.5: one whole notch, which gives the single step to 1.1, and a
  // rest of -0.5 that is too little for a second.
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
    // Only the third row navigates: the first two run at the panel's address, and the fourth finds
    // the page where the third left it. Rows for the panel's own address must stay first, as
    // nothing here goes back to it. The std::string makes this a comparison of text, not of
    // pointers.
    if (row.address != std::string(webkit_web_view_get_uri(view()))) {
      const int before = loads_finished();
      run_js("location.href = 'kelto-test://pages/next.html'; return null;");
      ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }));
      ASSERT_STREQ(webkit_web_view_get_uri(view()), row.address);
    }
    run_js("window.__marker = 'before the reload'; return null;");
    // Taken before the key press, so that a reload which finishes quickly still raises the count
    // above it.
    const int before = loads_finished();
    press_key(window(), row.key.keyval, row.key.modifiers);
    ASSERT_TRUE(wait_until([&] { return loads_finished() > before; })) << "no reload";
    EXPECT_STREQ(webkit_web_view_get_uri(view()), row.address);
    // Despite its wording, this value proves a new document: the test had overwritten it, and only
    // the page's own script sets it again.
    EXPECT_EQ(run_js("return window.__marker;"), "old document");
  }
}

// Back and forward through the panel's history, by keys and by the mouse's
// side buttons; the page sees neither.
TEST_F(Keyboard, AltArrowsAndTheSideButtonsGoBackAndForward) {
  const std::string first = "kelto-test://pages/next.html";
  const std::string second = "kelto-test://pages/second.html";
  // Leaves a history of panel, next.html and second.html, with the last one current.
  for (const std::string& page : {first, second}) {
    const int before = loads_finished();
    run_js("location.href = '" + page + "'; return null;");
    ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }));
  }
  struct Row {
    const char* name;
    std::function<void()> press;
    std::string expected;
  };
  // The rows are one walk through the history, each starting where the one before ended: back to
  // first, forward to second, then the same again with the mouse.
  const std::vector<Row> rows = {
      {"Alt+Left", [&] { press_key(window(), GDK_KEY_Left, GDK_MOD1_MASK); }, first},
      {"Alt+Right", [&] { press_key(window(), GDK_KEY_Right, GDK_MOD1_MASK); }, second},
      {"the back button", [&] { click_at(view(), 20, 20, 8); }, first},
      {"the forward button", [&] { click_at(view(), 20, 20, 9); }, second},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.press();
    // The address can change before the page has finished loading, so both are awaited; the next
    // row then starts from a settled page.
    EXPECT_TRUE(wait_until(
        [&] { return webkit_web_view_get_uri(view()) == row.expected && !webkit_web_view_is_loading(view()); }))
        << "the window stayed at " << webkit_web_view_get_uri(view());
  }
  // With nowhere further to go, nothing happens: a load would have started
  // before the page answers a later script.
  SignalWait moved(view(), "load-changed");
  // The last row ended on the newest history entry, so there is nothing ahead.
  press_key(window(), GDK_KEY_Right, GDK_MOD1_MASK);
  page_round_trip();
  EXPECT_FALSE(moved.arrived()) << "the window went to " << webkit_web_view_get_uri(view());
  EXPECT_EQ(webkit_web_view_get_uri(view()), second);
}

// --- Layouts ---------------------------------------------------------------

// The keyboard as many Persian writers set it: the Persian layout first and
// active, US English second.
class PersianLayoutFirst : public Keyboard {
 protected:
  void SetUp() override {
    // The shell is up and its page loaded before the layouts change.
    Keyboard::SetUp();
    use_layouts("ir,us");
  }
};

// Searches depth first and returns the first search bar, or null if the tree has none.
GtkSearchBar* find_bar_in(GtkWidget* widget) {
  if (GTK_IS_SEARCH_BAR(widget)) return GTK_SEARCH_BAR(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // The list belongs to the caller but the widgets in it do not, so only the list is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkSearchBar* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_bar_in(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

TEST_F(PersianLayoutFirst, ShortcutsWorkByTheirLatinKeys) {
  // A Persian letter without Ctrl is text, not a shortcut: a reload would
  // have started before the page answers a later script.
  SignalWait reloaded(view(), "load-changed");
  press_in_first_layout(GDK_KEY_r, kNone);
  page_round_trip();
  EXPECT_FALSE(reloaded.arrived()) << "the letter reloaded the page";
  EXPECT_EQ(run_js("return window.__marker;"), "old document");

  // Overwritten so that finding 'old document' again shows that Ctrl+R loaded the page anew.
  run_js("window.__marker = 'before the reload'; return null;");
  const int loads = loads_finished();
  press_in_first_layout(GDK_KEY_r, kCtrl);
  ASSERT_TRUE(wait_until([&] { return loads_finished() > loads; })) << "Ctrl+R did not reload";
  EXPECT_EQ(run_js("return window.__marker;"), "old document");

  GtkSearchBar* bar = find_bar_in(GTK_WIDGET(window()));
  ASSERT_NE(bar, nullptr);
  press_in_first_layout(GDK_KEY_f, kCtrl);
  EXPECT_TRUE(gtk_search_bar_get_search_mode(bar)) << "Ctrl+F did not open the find bar";

  // Comes last because it closes the window that the other steps need.
  press_in_first_layout(GDK_KEY_w, kCtrl, false);
  EXPECT_TRUE(wait_until([&] { return window() == nullptr; })) << "Ctrl+W did not close the window";
}


// --- Fullscreen ------------------------------------------------------------

bool is_fullscreen(GtkWindow* window) {
  // The window must be realized, or there is no GdkWindow to ask. The state follows the window
  // system's reports, so callers poll after a key press.
  return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window))) & GDK_WINDOW_STATE_FULLSCREEN;
}

class Fullscreen : public ShellTest {
 protected:
  // The page counts the keys it sees; with `takes_escape` it keeps Escape
  // for itself.
  void show_page(bool takes_escape) {
    // The key is recorded before preventDefault is called, so Escape shows up in __keys in both
    // variants.
    start_shell(std::string("<!doctype html><script>window.__keys = [];"
                            "addEventListener('keydown', (e) => { __keys.push(e.key);") +
                (takes_escape ? "if (e.key === 'Escape') e.preventDefault();" : "") + "});</script>");
    ASSERT_TRUE(wait_for_load());
  }
  // Keys reach the page one after another, each once the engine has
  // finished with the one before; a key the page has seen is done with.
  void press_and_wait_for_page(guint keyval, const char* key_name) {
    press_key(window(), keyval, kNone);
    // The x marks the end: once it is the last key recorded, as in ["Escape", "x"], the page is
    // done with the key before it. Use this once per page, since an x left from an earlier call
    // would end the wait at once.
    press_key(window(), GDK_KEY_x, kNone);
    ASSERT_TRUE(wait_until([&] {
      auto keys = run_js("return __keys;");
      return keys.is_array() && !keys.empty() && keys.back() == "x";
    })) << "the page never saw the key after " << key_name;
  }
};

struct EscapeRow {
  const char* name;
  bool page_takes_escape;
};

class FullscreenKeys : public Fullscreen, public ::testing::WithParamInterface<EscapeRow> {};

TEST_P(FullscreenKeys, F11TogglesAndEscapeLeavesUnlessThePageTakesIt) {
  const bool page_takes_escape = GetParam().page_takes_escape;
  show_page(page_takes_escape);
  press_key(window(), GDK_KEY_F11, kNone);
  ASSERT_TRUE(wait_until([&] { return is_fullscreen(window()); })) << "F11 did not go fullscreen";

  press_and_wait_for_page(GDK_KEY_Escape, "Escape");
  EXPECT_EQ(run_js("return __keys.includes('Escape');"), true) << "the page did not see Escape first";
  // If the page left Escape alone, that key has to end fullscreen. If it took Escape, the window
  // must stay fullscreen, and a second F11 ends it, so both cases meet at the same final check.
  if (page_takes_escape) {
    // The engine hands back a key the page left before the page answers a
    // later script.
    page_round_trip();
    EXPECT_TRUE(is_fullscreen(window())) << "Escape left fullscreen although the page took it";
    press_key(window(), GDK_KEY_F11, kNone);
  }
  EXPECT_TRUE(wait_until([&] { return !is_fullscreen(window()); })) << "still fullscreen";
  // The first F11 came before the Escape and x that the page has recorded, so it would be in the
  // list by now.
  EXPECT_EQ(run_js("return __keys.includes('F11');"), false) << "F11 reached the page";
}

INSTANTIATE_TEST_SUITE_P(Pages, FullscreenKeys,
                         ::testing::Values(EscapeRow{"LeavesEscape", false}, EscapeRow{"TakesEscape", true}),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// --- Printing --------------------------------------------------------------

GtkPrintUnixDialog* print_dialog_over(GtkWindow* parent) {
  for (GtkDialog* dialog : dialogs_over(parent)) {
    if (GTK_IS_PRINT_UNIX_DIALOG(dialog)) return GTK_PRINT_UNIX_DIALOG(dialog);
  }
  return nullptr;
}

// The toolkit's printer that writes files, by its name.
std::string file_printer_name() {
  std::string name;
  // The final TRUE makes the call block until enumeration is over, so the callback can write to a
  // local variable. Returning TRUE from the callback stops at the first match; without a match the
  // name stays empty, which the caller checks.
  gtk_enumerate_printers(
      [](GtkPrinter* printer, gpointer data) -> gboolean {
        if (!gtk_printer_is_virtual(printer) || !gtk_printer_accepts_pdf(printer)) return FALSE;
        *static_cast<std::string*>(data) = gtk_printer_get_name(printer);
        return TRUE;
      },
      &name, nullptr, TRUE);
  return name;
}

TEST_F(Keyboard, CtrlPPrintsWhatThePrintDialogChoseAndCancelPrintsNothing) {
  TempDir dir;
  const std::string printer = file_printer_name();
  ASSERT_FALSE(printer.empty()) << "the toolkit has no printer that writes files";
  const std::string output = dir.file("page.pdf");
  // The user's choice: the file printer, writing a PDF where the test says.
  runtime::GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
  gtk_print_settings_set_printer(settings.get(), printer.c_str());
  runtime::GCharPtr uri(g_filename_to_uri(output.c_str(), nullptr, nullptr));
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");

  // Cancel goes first, while the output file cannot exist yet; after a real print its absence
  // would prove nothing.
  for (const gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
    SCOPED_TRACE(response == GTK_RESPONSE_OK ? "Print" : "Cancel");
    press_key(window(), GDK_KEY_p, kCtrl);
    GtkPrintUnixDialog* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] { return (dialog = print_dialog_over(window())) != nullptr; })) << "no print dialog";
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    // Both passes get the same settings, so the response is the only difference between them.
    gtk_print_unix_dialog_set_settings(dialog, settings.get());
    // The dialog fills its printer list in its own time; until then the selection may be null or
    // another printer.
    ASSERT_TRUE(wait_until([&] {
      GtkPrinter* selected = gtk_print_unix_dialog_get_selected_printer(dialog);
      return selected && printer == gtk_printer_get_name(selected);
    })) << "the dialog never offered the file printer";
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_TRUE(wait_until([&] { return print_dialog_over(window()) == nullptr; })) << "the dialog stayed";
    if (response == GTK_RESPONSE_CANCEL) {
      // The printing backend would have written the file by now; no event
      // of the window would tell.
      spin_for(allowed_ms(500));
      EXPECT_FALSE(g_file_test(output.c_str(), G_FILE_TEST_EXISTS)) << "a cancelled dialog printed";
    }
  }
  // Printing continues after the dialog has closed. A PDF ends with the %%EOF marker, so the wait
  // lasts until the end of the file is written, not just until the file exists.
  EXPECT_TRUE(wait_until([&] { return read_file(output).find("%%EOF") != std::string::npos; }, 20000))
      << "the page was not printed";
  EXPECT_TRUE(read_file(output).starts_with("%PDF"));
}

}  // namespace
}  // namespace kelto::testing
