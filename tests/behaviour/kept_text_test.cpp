// What the user typed survives an end of the web process and of the program:
// it is kept in a file of the user's own, and offered in a bar afterwards,
// never put back into the page. Fields that must not be kept never are, and
// a damaged file left behind does not stop the start.

#include <gdk/gdkkeysyms.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelto/runtime/kept_text.h"
#include "kelto/runtime/zoom_memory.h"
#include "kelto/shell/shell.h"
#include "ui_helpers.h"
#include "user_language.h"

namespace kelto::testing {
namespace {

// The story is the field that is kept; the frame from elsewhere tells its
// parent what was typed into it, so the test knows the typing arrived.
constexpr char kPage[] = R"(<!doctype html><body style="margin:0">
  <iframe src="kelto-test://elsewhere.test/frame" style="position:absolute;left:0;top:0;width:300px;height:100px;border:0"></iframe>
  <div style="position:absolute;top:120px">
    <textarea id="story"></textarea>
    <input id="secret" type="password">
    <input id="unremembered" autocomplete="off">
    <form autocomplete="off"><input id="in-unremembered-form"></form>
  </div>
  <script>addEventListener('message', (event) => { window.__frameText = event.data; });</script>)";
// The parent cannot look into a frame of another origin, so the frame posts its state: 'focused'
// first, then the whole value after each input. The parent keeps the last message alone, which for
// "far" ends as the full word.
constexpr char kFrame[] = R"(<!doctype html><body style="margin:0">
  <textarea style="width:100%;height:90px"></textarea>
  <script>const field = document.querySelector('textarea');
    field.addEventListener('focus', () => parent.postMessage('focused', '*'));
    field.addEventListener('input', (event) => parent.postMessage(event.target.value, '*'));</script>)";
// Says when it is shown, and when its window has the focus, which keys
// typed on the display then reach.
constexpr char kPlainPage[] = R"(<!doctype html><textarea id="story" autofocus></textarea>
  <script>addEventListener('load', () => { document.title = document.hasFocus() ? 'focused' : 'ready'; });
    addEventListener('focus', () => { document.title = 'focused'; });</script>)";

// GTK marks a button's shortcut letter with an underscore in its label. Stripping it from both
// sides of a comparison lets labels match wherever the mark stands.
std::string without_mnemonics(std::string label) {
  std::erase(label, '_');
  return label;
}

// Looks at the feature from outside: the files on disk, the widgets found by name, and the page
// through scripts. The bar and the window that shows the text both carry the name "kept-text", so
// kept_bar() searches inside the main window and shown_text() among the toplevels.
class KeptText : public OwnDataShellTest {
 protected:
  std::string kept_folder() const { return data_folder() + "/" + runtime::kKeptTextFolder; }

  std::vector<std::string> kept_files() const {
    std::vector<std::string> files;
    // A folder that does not exist gives an empty list, the same as one without copies. Every name
    // in it counts, whatever its ending, and in no fixed order.
    if (GDir* folder = g_dir_open(kept_folder().c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(folder)) files.push_back(kept_folder() + "/" + name);
      g_dir_close(folder);
    }
    return files;
  }
  // What the kept files hold together, as the bar offers it.
  std::string kept_on_disk() const {
    std::vector<runtime::KeptCopy> copies;
    for (const std::string& file : kept_files()) {
      // A file that does not read as a copy is passed over, so a test that polls this sees no text
      // from it and tries again.
      if (auto copy = runtime::read_kept_text_file(read_file(file))) copies.push_back(std::move(*copy));
    }
    return runtime::offered_text(copies);
  }

  void type(const std::string& text) {
    // Goes byte by byte, so the text must be ASCII: a Persian letter would be sent as two wrong
    // keys.
    for (const char c : text) press_key(window(), gdk_unicode_to_keyval(static_cast<guint32>(c)), GdkModifierType(0));
  }
  // The field must be empty beforehand, since its whole value is compared with the text at the
  // end. A failed ASSERT leaves only this method, and the calling test runs on.
  void type_into(const std::string& id, const std::string& text) {
    // The keys go where the focus is once the page has moved it there (out
    // of a frame, it may take the engine a turn).
    ASSERT_TRUE(wait_until([&] {
      return run_js("const field = document.getElementById('" + id +
                    "'); field.focus(); return document.activeElement === field && document.hasFocus();") == true;
    })) << id << " never took the focus";
    type(text);
    ASSERT_TRUE(wait_until([&] { return run_js("return document.getElementById('" + id + "').value;") == text; }))
        << "typing did not reach " << id;
  }

  // Looks the bar up afresh at each call, among the direct children of the window's layout. Null
  // means no window or no bar; the pointer is borrowed from the window and must not be kept past
  // the bar's removal.
  GtkInfoBar* kept_bar() {
    GtkWindow* shown = window();
    if (!shown) return nullptr;
    GtkWidget* layout = gtk_bin_get_child(GTK_BIN(shown));
    GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
    GtkInfoBar* bar = nullptr;
    for (GList* child = children; child; child = child->next) {
      if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(child->data)), "kept-text") == 0) bar = GTK_INFO_BAR(child->data);
    }
    g_list_free(children);
    return bar;
  }
  GtkInfoBar* wait_for_bar() {
    GtkInfoBar* bar = nullptr;
    // The assignment inside the condition carries the bar out of the loop; after a timeout it is
    // still null, which callers have to check.
    wait_until([&] { return (bar = kept_bar()) != nullptr; });
    return bar;
  }
  static std::string bar_text(GtkInfoBar* bar) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_content_area(bar)));
    // The message is expected as the first child of the content area; anything else there gives an
    // empty text, which fails the comparison in the test.
    const std::string text = children && GTK_IS_LABEL(children->data) ? gtk_label_get_text(GTK_LABEL(children->data)) : "";
    g_list_free(children);
    return text;
  }
  static bool press_bar_button(GtkInfoBar* bar, const std::string& label) {
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_action_area(bar)));
    GtkButton* found = nullptr;
    for (GList* item = buttons; item; item = item->next) {
      const char* text = GTK_IS_BUTTON(item->data) ? gtk_button_get_label(GTK_BUTTON(item->data)) : nullptr;
      if (text && without_mnemonics(text) == without_mnemonics(label)) {
        found = GTK_BUTTON(item->data);
      }
    }
    g_list_free(buttons);
    // The click runs its handlers before it returns, and discarding takes the bar away, so the
    // list of buttons is freed first and the bar is not touched afterwards. The result tells that
    // the button was there, not that it did its work.
    if (found) gtk_button_clicked(found);
    return found != nullptr;
  }
  // The text view of the window that shows the kept text.
  static GtkTextView* shown_text() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkTextView* found = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
      if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(item->data)), "kept-text") != 0) continue;
      // Relies on the window's build: its child is the scrolled window, whose child in turn is the
      // text view.
      GtkWidget* scrolled = gtk_bin_get_child(GTK_BIN(item->data));
      found = GTK_TEXT_VIEW(gtk_bin_get_child(GTK_BIN(scrolled)));
    }
    g_list_free(toplevels);
    return found;
  }
  static std::string text_of(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // The buffer hands out a newly allocated string, which GCharPtr frees once the copy is
    // returned.
    runtime::GCharPtr text(gtk_text_buffer_get_text(buffer, &start, &end, FALSE));
    return text.get();
  }
};

TEST_F(KeptText, AfterTheWebProcessIsKilledTheBarOffersExactlyTheTypedText) {
  const runtime::KeptTextTexts texts = *shell::main_window_behaviour().kept_text;
  start_shell(kPage, kPanelUri, {{"elsewhere.test/frame", kFrame}});
  ASSERT_TRUE(wait_for_load());
  // Typed, but never kept: another site's frame, a password, fields that
  // ask not to be remembered.
  ASSERT_TRUE(wait_until([&] {
    // The click is repeated until the frame reports its focus, as an early one may come before the
    // frame has loaded. The point 40, 40 lies inside the frame, which covers 300 by 100 pixels
    // from the page's corner.
    move_pointer_to(view(), 40, 40);
    click_at(view(), 40, 40);
    return run_js("return window.__frameText ?? null;") == "focused";
  })) << "the frame's field never took the focus";
  type("far");
  ASSERT_TRUE(wait_until([&] { return run_js("return window.__frameText ?? null;") == "far"; }))
      << "typing did not reach the frame";
  // These go first, so that "hello" alone on disk proves them left out: a kept "pw" would stand
  // beside it, with a blank line between.
  for (const char* id : {"secret", "unremembered", "in-unremembered-form"}) type_into(id, "pw");
  type_into("story", "hello");
  ASSERT_TRUE(wait_until([&] { return kept_on_disk() == "hello"; })) << "kept: " << kept_on_disk();
  ASSERT_EQ(kept_files().size(), 1u);
  struct stat kept {};
  ASSERT_EQ(stat(kept_files().front().c_str(), &kept), 0);
  // Only the owner may read or write the file, as it holds what the user typed.
  EXPECT_EQ(kept.st_mode & 0777, 0600u);

  expect_web_process_exits();
  // Counted before the kill; taken later, the count could already include the reload, and the wait
  // would never end well.
  const int before = loads_finished();
  kill_web_processes();
  ASSERT_TRUE(wait_until([&] { return loads_finished() > before; }, 20000)) << "nothing was loaded";
  GtkInfoBar* bar = wait_for_bar();
  ASSERT_NE(bar, nullptr) << "no bar offers the kept text";
  EXPECT_EQ(bar_text(bar), texts.kept);
  EXPECT_EQ(run_js("return document.getElementById('story').value;"), "") << "the text was put back into the page";

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // A known content first, so that "hello" on the clipboard can only come from the button.
  gtk_clipboard_set_text(clipboard, "before", -1);
  ASSERT_TRUE(press_bar_button(bar, texts.copy_button));
  runtime::GCharPtr copied(gtk_clipboard_wait_for_text(clipboard));
  EXPECT_STREQ(copied.get(), "hello");

  ASSERT_TRUE(press_bar_button(bar, texts.show_button));
  GtkTextView* shown = shown_text();
  ASSERT_NE(shown, nullptr) << "no window shows the kept text";
  EXPECT_EQ(text_of(shown), "hello");
  EXPECT_FALSE(gtk_text_view_get_editable(shown));
  EXPECT_EQ(kept_files().size(), 1u) << "the copy went before the user said so";
}

// A separate program is killed with its typing on disk, then a shell inside the test starts on the
// same data folder and must offer it. The inner block ends the program's life before that second
// start.
TEST_F(KeptText, AfterTheProgramIsKilledTheNextStartOffersTheTextInTheUsersLanguage) {
  const std::string page = dir_.file("page.html");
  std::ofstream(page) << kPlainPage;
  {
    // XDG_DATA_HOME has to lead to the folder that data_folder() names, or kept_on_disk() would
    // look in the wrong place and the second start would find nothing to offer.
    BackgroundProgram program({test_shell_executable()},
                              {"KELTO_TEST_HTML_FILE=" + page, std::string("KELTO_TEST_BASE_URI=") + kPanelUri,
                               "KELTO_TEST_SAY_TITLES=1", "XDG_DATA_HOME=" + dir_.file("data"),
                               "XDG_CACHE_HOME=" + dir_.file("cache"), "GSETTINGS_BACKEND=memory"});
    // Any title will do here: it shows that the page has loaded, so there is a window to look for.
    // The focus is waited for separately, after the window has been activated.
    ASSERT_TRUE(program.wait_for_output("kelto-test-title: ", 60000)) << program.err();
    const std::string pid = std::to_string(program.pid());
    // The search waits for a visible window of this process and takes the first; the exit status
    // is that of the activation.
    const auto activated = run_process({"sh", "-c",
                                        "id=$(xdotool search --sync --onlyvisible --pid " + pid +
                                            " | head -n 1) && xdotool windowactivate --sync \"$id\""},
                                       {}, 30000);
    ASSERT_EQ(activated.exit_status, 0) << activated.err;
    ASSERT_TRUE(program.wait_for_output("kelto-test-title: focused", 30000)) << program.err();
    // A user's typing, through the display into the program's window.
    const auto typed = run_process({"xdotool", "type", "--delay", "30", "kept words"}, {}, 30000);
    ASSERT_EQ(typed.exit_status, 0) << typed.err;
    ASSERT_TRUE(wait_until([&] { return kept_on_disk() == "kept words"; }, 20000)) << "kept: " << kept_on_disk();
    // SIGKILL cannot be caught, so the program has no chance to tidy up its copy. Waiting for its
    // end keeps two programs from using the folder at once.
    program.send(SIGKILL);
    program.wait(10000);
  }

  // Set before the texts are fetched and the shell starts, so both use Persian, and held to the
  // end of the test.
  const UserLanguage persian("fa");
  const runtime::KeptTextTexts texts = *shell::main_window_behaviour().kept_text;
  start_shell(kPlainPage);
  ASSERT_TRUE(wait_for_load());
  GtkInfoBar* bar = wait_for_bar();
  ASSERT_NE(bar, nullptr) << "no bar offers the kept text";
  EXPECT_EQ(bar_text(bar), texts.kept);
  // Comparing the bar with texts.kept would also pass if both had stayed English; this tells them
  // apart.
  EXPECT_NE(texts.kept, "Text you typed was kept when the page stopped unexpectedly. It is not put back into the page.")
      << "the bar is not in Persian";
  ASSERT_TRUE(press_bar_button(bar, texts.show_button));
  GtkTextView* shown = shown_text();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(text_of(shown), "kept words");
  EXPECT_EQ(gtk_widget_get_direction(GTK_WIDGET(shown)), GTK_TEXT_DIR_RTL);

  ASSERT_TRUE(press_bar_button(bar, texts.discard_button));
  EXPECT_TRUE(wait_until([&] { return kept_files().empty(); })) << "the discarded copy is still there";
  EXPECT_EQ(kept_bar(), nullptr);
}

TEST_F(KeptText, TextTypedIntoALeftPageGoesWithIt) {
  start_shell(kPlainPage);
  ASSERT_TRUE(wait_for_load());
  type_into("story", "draft");
  // Without this wait the check for an empty folder could pass before anything had been kept.
  ASSERT_TRUE(wait_until([&] { return kept_on_disk() == "draft"; }));
  load_html("<!doctype html><p>elsewhere</p>", kPanelUri);
  ASSERT_TRUE(wait_for_load());
  EXPECT_TRUE(wait_until([&] { return kept_files().empty(); })) << "a normal unload left its copy";
}

// Files an earlier run left in the data folder.
TEST_F(KeptText, LeftFilesAreOfferedOrSetAsideAndTheStartGoesOn) {
  struct Row {
    const char* name;
    std::string file;  // in the data folder
    std::string text;
    bool offered;
    bool set_aside;  // else removed after the offer, or kept for another
  };
  expect_warning(G_LOG_DOMAIN, "was damaged and has been set aside");
  const std::string folder = std::string(runtime::kKeptTextFolder) + "/";
  // Stamped with the current time, in seconds, so the format alone makes it a copy that is offered
  // once.
  runtime::KeptCopy old_format{runtime::kKeptTextFormat + 1, g_get_real_time() / G_USEC_PER_SEC, "", {{"a", "older"}}};
  std::string torn = runtime::kept_text_file(old_format);
  // Half of a valid file, as an interrupted write might leave it.
  torn.resize(torn.size() / 2);
  const std::vector<Row> rows = {
      {"torn kept text", folder + "main-1" + runtime::kKeptTextEnding, torn, false, true},
      {"garbage kept text", folder + "main-2" + runtime::kKeptTextEnding, "\x01\x02 not a key file [[", false, true},
      {"garbage zoom file", runtime::kZoomMemoryFile, "\x01\x02 not a key file [[", false, true},
      {"another format's copy", folder + "main-3" + runtime::kKeptTextEnding, runtime::kept_text_file(old_format), true,
       false},
  };
  for (const Row& row : rows) {
    const std::string path = data_folder() + "/" + row.file;
    runtime::GCharPtr parent(g_path_get_dirname(path.c_str()));
    // Succeeds too when the folder is already there, as it is for the later rows of the same
    // folder.
    ASSERT_EQ(g_mkdir_with_parents(parent.get(), 0700), 0);
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before the shell starts.
    std::ofstream(path, std::ios::binary) << row.text;
  }
  start_shell(kPlainPage);
  ASSERT_TRUE(wait_for_load()) << "the start did not go on";
  GtkInfoBar* bar = wait_for_bar();
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(press_bar_button(bar, shell::main_window_behaviour().kept_text->show_button));
  ASSERT_NE(shown_text(), nullptr);
  // The text is exactly "older": the damaged files add nothing to it, not even a blank line.
  EXPECT_EQ(text_of(shown_text()), "older");
  const std::vector<std::string> log = program_log_messages();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = data_folder() + "/" + row.file;
    // Gone from its old name in every row, but for different reasons: a damaged file now has the
    // ".damaged" ending, while the copy in another format was removed once offered.
    EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) << "still there";
    EXPECT_EQ(g_file_test((path + ".damaged").c_str(), G_FILE_TEST_EXISTS), row.set_aside);
    // Searching for the full path keeps the rows apart, so each damaged file must have its own
    // warning, exactly once, and the readable copy none.
    const auto lines = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(path + " was damaged") != std::string::npos;
    });
    EXPECT_EQ(lines, row.set_aside ? 1 : 0);
  }
}

}  // namespace
}  // namespace kelto::testing
