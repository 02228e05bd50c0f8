// Downloads in the real engine: every kind asks where to save, an existing
// file survives unless the user confirmed replacing it, a cancelled or
// failed download leaves nothing behind, a finished one is told in the
// window with Open and Show in folder, and the panel keeps its page and its
// rights throughout. Files come from a local HTTPS server on the panel's own
// host and from blobs the page makes.

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_desktop_handlers.h"
#include "local_https.h"
#include "fake_file_manager.h"
#include "fixture.h"
#include "https_server.h"
#include "kelto/runtime/window_rules.h"
#include "kelto/shell/shell.h"

namespace kelto::testing {
namespace {

using nlohmann::json;
using runtime::SaveProposal;

const std::string kPanelHost = settings::kPanelHost;

// The desktop the downloads see, set up once per process before the engine
// and GLib read it: a download folder of its own (named in user-dirs.dirs),
// a default application for text files and folders that records what it
// was asked to open, and none for files of unknown type.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(downloads());
    // One handler takes both text files and folders, since Open ends at a file and Show in folder,
    // without a file manager, at a folder. Either way the path lands in opened_record().
    use_fake_desktop_handlers(
        *root_, {{{{"text/plain", "inode/directory"}, opened_record()}}, {}, {"application/octet-stream"}});
    // GLib reads this file once and keeps the answer, so the line must be written before the first
    // lookup of the download folder.
    std::ofstream(root_->file("xdg-config/user-dirs.dirs")) << "XDG_DOWNLOAD_DIR=\"" << downloads() << "\"\n";
  }
  void TearDown() override { root_.reset(); }

  // Static, so that the helpers and tests can ask without holding the environment object. The
  // folder exists only between SetUp and TearDown, and calling this outside that time dereferences
  // null.
  static std::string downloads() { return root_->file("Downloads"); }
  static std::string opened_record() { return root_->file("opened"); }

 private:
  static inline std::unique_ptr<TempDir> root_;
};

// Registered while the program's statics are initialised, hence before the tests run. GoogleTest
// takes ownership and deletes the object, and the variable exists only to make the call happen.
[[maybe_unused]] const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

std::string in_downloads(const std::string& name) { return Desktop::downloads() + "/" + name; }

std::string file_uri(const std::string& path) {
  runtime::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri.get();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Hidden files are included, so a leftover partial file makes a comparison with the expected names
// fail.
std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Removes the content and keeps the folder itself, which the downloads still need as their
// proposed place.
void empty_folder(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry);
}

// GTK marks a label's access key with an underscore, so _Open becomes Open. Every underscore goes,
// not just the first.
std::string without_mnemonic(std::string label) {
  std::erase(label, '_');
  return label;
}

// Built once and kept, so the reference stays valid. It requires the main window to have download
// texts, as the optional is dereferenced unchecked.
const runtime::DownloadTexts& product_texts() {
  static const runtime::WindowBehaviour behaviour = shell::main_window_behaviour();
  return *behaviour.downloads;
}

// --- The window's bars ------------------------------------------------------

std::vector<GtkInfoBar*> info_bars(GtkWindow* window) {
  std::vector<GtkInfoBar*> bars;
  // The window's one child is its layout, and bars are looked for only among that layout's direct
  // children.
  GtkWidget* layout = gtk_bin_get_child(GTK_BIN(window));
  if (!GTK_IS_CONTAINER(layout)) return bars;
  GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
  for (GList* child = children; child; child = child->next) {
    // Hidden bars are skipped, so the result is what the user can see at this moment.
    if (GTK_IS_INFO_BAR(child->data) && gtk_widget_get_visible(GTK_WIDGET(child->data))) {
      bars.push_back(GTK_INFO_BAR(child->data));
    }
  }
  // Only the list's links belong to the caller; the widgets stay with the container.
  g_list_free(children);
  return bars;
}

// Walks the widget tree depth first and appends the labels' texts with nothing between them. The
// output string travels through GTK's callback as the user data pointer.
void collect_labels(GtkWidget* widget, std::string* text) {
  if (GTK_IS_LABEL(widget)) *text += gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_foreach(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer out) { collect_labels(child, static_cast<std::string*>(out)); }, text);
  }
}

// Reads the content area alone, so the texts of the buttons do not mix with the message.
std::string bar_text(GtkInfoBar* bar) {
  std::string text;
  collect_labels(gtk_info_bar_get_content_area(bar), &text);
  return text;
}

std::vector<GtkButton*> bar_buttons(GtkInfoBar* bar) {
  std::vector<GtkButton*> buttons;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_action_area(bar)));
  for (GList* child = children; child; child = child->next) {
    if (GTK_IS_BUTTON(child->data)) buttons.push_back(GTK_BUTTON(child->data));
  }
  g_list_free(children);
  return buttons;
}

std::set<std::string> button_labels(GtkInfoBar* bar) {
  std::set<std::string> labels;
  for (GtkButton* button : bar_buttons(bar)) labels.insert(without_mnemonic(gtk_button_get_label(button)));
  return labels;
}

// Returns false when no button has the label, which callers assert on. Labels are compared without
// their mnemonic underscore.
bool press_bar_button(GtkInfoBar* bar, const std::string& label) {
  for (GtkButton* button : bar_buttons(bar)) {
    if (without_mnemonic(gtk_button_get_label(button)) == label) {
      // The handler may destroy the bar and its buttons with it, so the loop is left at once and
      // the collected pointers are not used again.
      gtk_button_clicked(button);
      return true;
    }
  }
  return false;
}

// --- The fixture ----------------------------------------------------------------

constexpr char kNewBytes[] = "the server's new report\n";
// Differs from the new bytes, so reading report.txt afterwards tells which of the two files is
// there.
constexpr char kOldBytes[] = "the user's own report, which must survive\n";

// The attachment link has no download attribute and relies on the server's header, while the notes
// link relies on its attribute alone. The marker lives on the window object, so a new document
// would not have it, even at the same address.
constexpr char kPanel[] = R"(<!doctype html><p>panel</p>
  <a id=attachment href="/files/report.txt">report</a>
  <a id=big href="/files/big.txt">big report</a>
  <a id=download href="/files/notes.txt" download>notes</a>
  <script>
    window.__marker = 'panel document';
    function saveBlob(name, text) {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([text], {type: 'text/plain'}));
      link.download = name;
      document.body.append(link);
      link.click();
    }
  </script>)";

// Runs the panel against a local server and counts how its downloads end. The chooser is replaced
// by choose_, each proposal is recorded in proposals_, and finished_ rises by one at the end of
// each download. A test calls start() first, then starts downloads by script and looks at the
// folder, the window's bars and the panel.
class Downloads : public LocalHttpsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // The download folder and the record of opened files are shared by the whole process, so what
    // an earlier test left is cleared first.
    empty_folder(Desktop::downloads());
    std::remove(Desktop::opened_record().c_str());
    // Speech goes to a fake, so that a page call that gets through is
    // answered without a speech server.
    write_script(bin_.file("spd-say"), "exit 0");
    const char* path = std::getenv("PATH");
    // The fake's folder comes first in the path, so it is found before an installed spd-say.
    setenv("PATH", (bin_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // choose_ is looked up when a download asks, not now, so a test can change the answer between
    // downloads in the same window.
    runtime_options().windows.save_chooser = [this](const SaveProposal& proposal) {
      proposals_.push_back(proposal);
      return choose_(proposal);
    };
    serve_files();
  }

  void TearDown() override {
    // The handler holds a bare pointer to this fixture and has to be gone before it. The context
    // is null when start() did not get that far.
    if (context_) g_signal_handlers_disconnect_by_data(context_, this);
    ShellTest::TearDown();
  }

  // The panel, with its files on the local server.
  void start() {
    // This first document only brings the view up. The real panel is loaded once the requests for
    // its host go to the local server.
    start_shell("<!doctype html>", kPanelUri);
    ASSERT_TRUE(wait_for_load());
    context_ = web_context();
    // Connected before the panel loads, so the downloads its scripts start are counted from the
    // first one on.
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
    ASSERT_TRUE(route_through(server_, {kPanelHost})) << "the view never reached the local server";
    load_html(kPanel, kPanelUri);
    // A permitted call answers null, which the script turns into the word allowed. Checking it
    // here gives expect_panel_unchanged() a known starting point.
    EXPECT_EQ(run_js("return (await __KELTO__.core.invoke('tts_stop')) ?? 'allowed';"), "allowed");
  }

  // Starts a download the way `script` does and waits until it has ended,
  // however it ends. The window's own handlers of the end run before the
  // test's, so whatever it tells is shown by then.
  void download_with(const std::string& script) {
    // The count is never reset, so the wait looks for a rise above its present value and earlier
    // downloads do not satisfy it.
    const int before = finished_;
    run_js(script);
    ASSERT_TRUE(wait_until([&] { return finished_ > before; }, 20000)) << "the download did not end: " << script;
  }

  // The panel is the same document at the same address, and its page calls
  // still have the panel's rights.
  void expect_panel_unchanged() {
    EXPECT_STREQ(webkit_web_view_get_uri(view()), kPanelUri);
    // The address alone would not show a reload; the marker does, since a fresh document starts
    // without it.
    EXPECT_EQ(run_js("return window.__marker;"), "panel document");
    EXPECT_EQ(run_js("return (await __KELTO__.core.invoke('tts_stop')) ?? 'allowed';"), "allowed");
  }

  // By default the proposal is accepted as it stands. An empty optional means the user cancelled.
  std::function<std::optional<std::string>(const SaveProposal&)> choose_ = [](const SaveProposal& p) {
    return std::optional<std::string>(p.folder + "/" + p.name);
  };
  std::vector<SaveProposal> proposals_;
  int finished_ = 0;
  // Works once: the next download that receives data is cancelled and the flag clears itself.
  bool cancel_on_first_data_ = false;
  HttpsServer server_;

 private:
  void serve_files() {
    HttpsAnswer attachment;
    attachment.content_type = "text/plain";
    attachment.body = kNewBytes;
    // The header is what makes this a download, since a view could show plain text itself.
    attachment.headers = {{"Content-Disposition", "attachment; filename=\"report.txt\""}};
    server_.answer(kPanelHost, "/files/report.txt", attachment);
    // Copied from the attachment, header included, so the big file also proposes report.txt and
    // competes for the same name.
    HttpsAnswer big = attachment;
    // 48 shifted by 20 bits is 50331648 bytes, enough for the transfer to be still running when a
    // test cancels it or closes the window.
    big.body = std::string(48 << 20, 'x');
    server_.answer(kPanelHost, "/files/big.txt", big);
    HttpsAnswer notes;
    notes.content_type = "text/plain";
    notes.body = "notes from a download link\n";
    server_.answer(kPanelHost, "/files/notes.txt", notes);
    HttpsAnswer unshowable;
    unshowable.content_type = "application/octet-stream";
    unshowable.body = "bytes no view can show";
    server_.answer(kPanelHost, "/files/data.bin", unshowable);
  }

  // These signals belong to the single download, not to the context, so they are connected anew as
  // each one starts.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), self);
    g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), self);
  }
  // WebKit emits finished after a failure or a cancellation too, so this counts every kind of end.
  static void on_finished(WebKitDownload*, gpointer self) { ++static_cast<Downloads*>(self)->finished_; }
  static void on_received_data(WebKitDownload* download, guint64, gpointer self) {
    auto* test = static_cast<Downloads*>(self);
    if (!test->cancel_on_first_data_) return;
    // Cleared before cancelling, so further data signals or later downloads are left alone.
    test->cancel_on_first_data_ = false;
    webkit_download_cancel(download);
  }

  TempDir bin_;
  WebKitWebContext* context_ = nullptr;
};

// ---------------------------------------------------------------------------

TEST_F(Downloads, EveryKindAsksWhereToSaveAndLeavesThePanelAsItWas) {
  struct Row {
    const char* name;
    std::string script;
    std::string proposed_name;
    std::string bytes;
  };
  // The rows share one window and one folder without clearing in between, so the check after the
  // loop sees all four files together and nothing else. The last row navigates by address, which
  // would lose the marker if the view followed it.
  const std::vector<Row> rows = {
      {"a link to an attachment", "document.getElementById('attachment').click();", "report.txt", kNewBytes},
      {"a download link", "document.getElementById('download').click();", "notes.txt",
       "notes from a download link\n"},
      {"a file the page makes", "saveBlob('draft.txt', 'a draft the page made');", "draft.txt",
       "a draft the page made"},
      {"a response the view cannot show", "location.href = '/files/data.bin';", "data.bin",
       "bytes no view can show"},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    proposals_.clear();
    ASSERT_NO_FATAL_FAILURE(download_with(row.script));
    ASSERT_EQ(proposals_.size(), 1u) << "the chooser was not asked exactly once";
    EXPECT_EQ(proposals_[0].folder, Desktop::downloads());
    EXPECT_EQ(proposals_[0].name, row.proposed_name);
    EXPECT_EQ(read_file(in_downloads(row.proposed_name)), row.bytes);
    expect_panel_unchanged();
  }
  EXPECT_EQ(files_in(Desktop::downloads()),
            (std::set<std::string>{"report.txt", "notes.txt", "draft.txt", "data.bin"}))
      << "something besides the downloads was left";
}

TEST_F(Downloads, AnExistingFileIsReplacedOnlyWhenTheUserConfirmedItsName) {
  struct Row {
    const char* name;
    std::function<std::optional<std::string>(const SaveProposal&)> choose;
    bool big;  // a long download, which the test cancels once data arrives
    std::string report_after;
    std::set<std::string> files_after;
    GtkMessageType told;  // GTK_MESSAGE_OTHER: nothing
  };
  // An answer that names an existing file counts as confirmed, because asking about it is the
  // chooser's part.
  const auto same_name = [](const SaveProposal& p) { return std::optional<std::string>(p.folder + "/" + p.name); };
  // The fourth row is the one that shows where the bytes go: the name was confirmed, yet the old
  // report is intact after the cancellation, so nothing may be written over it before the download
  // is complete.
  const std::vector<Row> rows = {
      {"cancelled", [](const SaveProposal&) { return std::optional<std::string>(); }, false, kOldBytes,
       {"report.txt"}, GTK_MESSAGE_OTHER},
      {"saved under another name",
       [](const SaveProposal& p) { return std::optional<std::string>(p.folder + "/report (2).txt"); }, false,
       kOldBytes, {"report.txt", "report (2).txt"}, GTK_MESSAGE_INFO},
      {"the same name, confirmed", same_name, false, kNewBytes, {"report.txt"}, GTK_MESSAGE_INFO},
      {"the same name, confirmed, then cancelled while it runs", same_name, true, kOldBytes, {"report.txt"},
       GTK_MESSAGE_OTHER},
      {"a folder that is not there",
       [](const SaveProposal& p) { return std::optional<std::string>(p.folder + "/gone/report.txt"); }, false,
       kOldBytes, {"report.txt"}, GTK_MESSAGE_ERROR},
  };
  expect_warning(G_LOG_DOMAIN, "the download has no file to go to");  // the folder that is not there
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    empty_folder(Desktop::downloads());
    // A bar from the row before would be counted as this row's. The list is a copy, so destroying
    // the widgets does not disturb the loop.
    for (GtkInfoBar* bar : info_bars(window())) gtk_widget_destroy(GTK_WIDGET(bar));
    write_file(in_downloads("report.txt"), kOldBytes);
    choose_ = row.choose;
    cancel_on_first_data_ = row.big;
    const std::string link = row.big ? "big" : "attachment";
    ASSERT_NO_FATAL_FAILURE(download_with("document.getElementById('" + link + "').click();"));
    EXPECT_EQ(read_file(in_downloads("report.txt")), row.report_after);
    EXPECT_EQ(files_in(Desktop::downloads()), row.files_after);
    const auto bars = info_bars(window());
    if (row.told == GTK_MESSAGE_OTHER) {
      // The message is put together only when the check fails, and then there is a first bar to
      // read.
      EXPECT_TRUE(bars.empty()) << "a cancelled download was told about: " << bar_text(bars[0]);
    } else {
      ASSERT_EQ(bars.size(), 1u);
      EXPECT_EQ(gtk_info_bar_get_message_type(bars[0]), row.told) << bar_text(bars[0]);
    }
    expect_panel_unchanged();
  }
}

// The download's signals and the window's record of it hold each other
// until it ends; closing the window ends it, and the fixture's end then
// finds the download finalised.
TEST_F(Downloads, ADownloadRunningWhenItsWindowClosesEndsWithItAndLeavesNoFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  WebKitDownload* download = nullptr;
  SignalWait started(web_context(), "download-started", [&](const GValue* args) {
    // The signal's first argument is the context that emits it, and the second is the new
    // download.
    download = WEBKIT_DOWNLOAD(g_value_get_object(&args[1]));
    return true;
  });
  // The wait above is already connected, so the signal cannot slip by before anyone listens.
  run_js("document.getElementById('big').click(); return null;");
  ASSERT_TRUE(started.wait()) << "no download started";
  SignalWait receiving(download, "received-data");
  // Data has to be flowing before the window closes, so that a transfer under way is what gets
  // interrupted.
  ASSERT_TRUE(receiving.wait(20000)) << "no data arrived";
  // Connected before the window is destroyed, since the download may end during that very call.
  SignalWait ended(download, "finished");
  gtk_widget_destroy(GTK_WIDGET(window()));
  EXPECT_TRUE(ended.wait(20000)) << "the download did not end with its window";
  EXPECT_EQ(files_in(Desktop::downloads()), std::set<std::string>{}) << "a file was left";
}

TEST_F(Downloads, AFinishedDownloadOffersOpenAndShowInFolder) {
  const runtime::DownloadTexts& texts = product_texts();
  const std::string open = without_mnemonic(texts.open_button);
  const std::string show = without_mnemonic(texts.show_button);
  struct Row {
    const char* name;
    std::string press;
    bool file_manager;
    std::string shown;   // what the file manager is asked to show ("" for nothing)
    std::string opened;  // the path the desktop's default application is asked to open
  };
  const std::string file = in_downloads("draft.txt");
  // A file manager is given a URI, and the default application a plain path. With no file manager
  // on the bus, Show in folder falls back to opening the folder itself, so the last row expects
  // the folder and not the file.
  const std::vector<Row> rows = {
      {"Open", open, false, "", file},
      {"Show in folder, with a file manager", show, true, file_uri(file), ""},
      {"Show in folder, without one", show, false, "", Desktop::downloads()},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    empty_folder(Desktop::downloads());
    std::remove(Desktop::opened_record().c_str());
    // Lives for one round of the loop, so the fake file manager is gone before the next row, which
    // needs the bus without one.
    std::optional<FakeFileManager> file_manager;
    if (row.file_manager) {
      file_manager.emplace();
      ASSERT_TRUE(wait_until([&] { return file_manager->ready(); })) << "the file manager's name was not taken";
    }
    ASSERT_NO_FATAL_FAILURE(download_with("saveBlob('draft.txt', 'a draft');"));
    const auto bars = info_bars(window());
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(gtk_info_bar_get_message_type(bars[0]), GTK_MESSAGE_INFO);
    EXPECT_NE(bar_text(bars[0]).find("draft.txt"), std::string::npos) << bar_text(bars[0]);
    EXPECT_EQ(button_labels(bars[0]), (std::set<std::string>{open, show}));
    ASSERT_TRUE(press_bar_button(bars[0], row.press));
    if (!row.shown.empty()) {
      ASSERT_TRUE(wait_until([&] { return !file_manager->shown().empty(); })) << "the file manager was not asked";
      EXPECT_EQ(file_manager->shown(), std::vector<std::string>{row.shown});
    }
    if (!row.opened.empty()) {
      // The application writes its record on its own time. The closing newline shows that the line
      // is complete, so a half-written path is not compared.
      ASSERT_TRUE(wait_until([&] { return read_file(Desktop::opened_record()).find('\n') != std::string::npos; }))
          << "the default application was not started";
      EXPECT_EQ(read_file(Desktop::opened_record()), row.opened + "\n");
    }
    // Pressing either button also takes the bar away.
    EXPECT_TRUE(info_bars(window()).empty()) << "the bar stayed after its button";
    expect_panel_unchanged();
  }
}

TEST_F(Downloads, WhenNothingOpensTheFileABarSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The doubled backslashes leave the escapes to the script, so the file begins with two control
  // characters. Together with its unfamiliar extension this keeps it from passing for text, which
  // does have an application.
  ASSERT_NO_FATAL_FAILURE(download_with("saveBlob('data.kelto', '\\u0000\\u0001 of no known type');"));
  const auto bars = info_bars(window());
  ASSERT_EQ(bars.size(), 1u);
  ASSERT_TRUE(press_bar_button(bars[0], without_mnemonic(product_texts().open_button)));
  std::vector<GtkInfoBar*> now;
  // The list is fetched anew on each try, and the last one stays in now for the checks below. The
  // pressed bar is expected to be gone, so the single bar left is the warning.
  ASSERT_TRUE(wait_until([&] { return !(now = info_bars(window())).empty(); })) << "the user was not told";
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(gtk_info_bar_get_message_type(now[0]), GTK_MESSAGE_WARNING);
  EXPECT_EQ(bar_text(now[0]), runtime::fill_places(product_texts().cannot_open, "{{name}}", "data.kelto"));
  EXPECT_TRUE(button_labels(now[0]).empty());
  // The record must stay without a line, which shows that no application was started in place of
  // the missing one.
  EXPECT_FALSE(has_line(Desktop::opened_record()));
  expect_panel_unchanged();
}

// Without the test's answers the desktop's chooser asks: over the window,
// proposing the suggested name in the download folder, asking before it
// replaces a file. (No portal runs here, so the chooser is the toolkit's own
// dialog.)
GtkFileChooserDialog* open_chooser() {
  GtkFileChooserDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    // The list of toplevels also holds hidden windows, so a dialog that is not on screen is passed
    // over. If several are visible, the last one in the list is returned.
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
      found = GTK_FILE_CHOOSER_DIALOG(t->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(Downloads, TheDesktopsChooserProposesTheNameAndAsksBeforeReplacing) {
  struct Row {
    const char* name;
    gint response;
    std::set<std::string> files_after;
  };
  const std::vector<Row> rows = {
      {"cancelled", GTK_RESPONSE_CANCEL, {"draft.txt"}},
      {"saved under a new name", GTK_RESPONSE_ACCEPT, {"draft.txt", "draft (2).txt"}},
  };
  // Takes away the answer SetUp installed, before the window is made, so that the real dialog
  // appears.
  runtime_options().windows.save_chooser = nullptr;
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    empty_folder(Desktop::downloads());
    write_file(in_downloads("draft.txt"), kOldBytes);
    // The count is handled by hand because download_with() would wait for an end that cannot come
    // before this test has answered the dialog.
    const int before = finished_;
    run_js("saveBlob('draft.txt', 'a draft');");
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] { return (dialog = open_chooser()) != nullptr; })) << "no chooser";
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), product_texts().chooser_title.c_str());
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    // The dialog shows the folder once it has read it.
    runtime::GCharPtr folder;
    EXPECT_TRUE(wait_until([&] {
      // Each try returns a new string, and reset frees the one before. Null means that the dialog
      // has no folder yet.
      folder.reset(gtk_file_chooser_get_current_folder(chooser));
      return folder != nullptr;
    }));
    runtime::GCharPtr name(gtk_file_chooser_get_current_name(chooser));
    EXPECT_STREQ(folder.get(), Desktop::downloads().c_str());
    EXPECT_STREQ(name.get(), "draft.txt");
    // A typed name that is not there yet needs no confirming.
    if (row.response == GTK_RESPONSE_ACCEPT) gtk_file_chooser_set_current_name(chooser, "draft (2).txt");
    // Stands for pressing the dialog's button. Cancelling ends the download as well, so the same
    // wait serves both rows.
    gtk_dialog_response(GTK_DIALOG(dialog), row.response);
    ASSERT_TRUE(wait_until([&] { return finished_ > before; })) << "the download did not end";
    EXPECT_EQ(files_in(Desktop::downloads()), row.files_after);
    // The user's file keeps its bytes in both rows: one saves nothing, the other saves beside it.
    EXPECT_EQ(read_file(in_downloads("draft.txt")), kOldBytes);
    expect_panel_unchanged();
  }
}

}  // namespace
}  // namespace kelto::testing
