// The program in the session: one instance per session bus, and the end a
// session asks for by signal. Whole programs, started as a user's desktop
// starts them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelto/testing/settings.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A program left running while the test acts on it.
using RunningProgram = BackgroundProgram;

// A user's own data directories inside a test directory.
std::vector<std::string> user_dirs(const TempDir& dir, const std::string& name) {
  const std::string home = dir.file(name);
  g_mkdir_with_parents(home.c_str(), 0700);
  return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache"};
}

std::string website_data_of(const TempDir& dir, const std::string& name) {
  return dir.file(name) + "/data/" + settings::kIdentifier;
}

// The test shell showing `html` at the panel's address, with more settings.
std::vector<std::string> test_page_env(const TempDir& dir, const std::string& file, const std::string& html,
                                       std::vector<std::string> more) {
  std::ofstream(dir.file(file)) << html;
  more.push_back("KELTO_TEST_HTML_FILE=" + dir.file(file));
  more.push_back(std::string("KELTO_TEST_BASE_URI=") + kPanelUri);
  return more;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- The session's end ------------------------------------------------------

TEST(SessionEnd, SigtermSighupAndSigintEndWithStatusZeroAndKeepWhatThePageHadJustStored) {
  struct Row {
    const char* name;
    int signal;
  };
  for (const Row& row : {Row{"SIGTERM", SIGTERM}, Row{"SIGHUP", SIGHUP}, Row{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto user = user_dirs(dir, "user");
    const std::string draft = std::string("draft before ") + row.name + " " + std::to_string(g_get_real_time());
    // The signal comes as soon as the page has written, long before the
    // engine's own half-second commit.
    const std::string store = "<!doctype html><script>localStorage.setItem('draft', '" + draft +
                              "'); document.title = 'stored';</script>";
    RunningProgram program({test_shell_executable()},
                           test_page_env(dir, "store.html", store, joined(user, {"KELTO_TEST_SAY_TITLES=1"})));
    ASSERT_TRUE(program.started()) << program.err();
    ASSERT_TRUE(program.wait_for_output("kelto-test-title: stored", 30000)) << program.err();
    program.send(row.signal);
    const ProcessOutcome ended = program.wait(30000);
    EXPECT_TRUE(ended.exited) << "signal " << ended.signal << "\n" << ended.err;
    EXPECT_EQ(ended.exit_status, 0) << ended.err;

    const std::string read = "<!doctype html><script>document.title = 'done ' + localStorage.getItem('draft');"
                             "</script>";
    const auto read_env = test_page_env(dir, "read.html", read, joined(user, {"KELTO_TEST_CLOSE_ON_TITLE=done"}));
    const ProcessOutcome next = run_process({test_shell_executable()}, read_env, 60000);
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_NE(next.err.find("kelto-test-title: done " + draft), std::string::npos) << next.err;
  }
}

// True once the process has its libraries mapped, the toolkit's among them:
// its own code starts moments later. Before, no program can answer a signal.
bool libraries_loaded(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libgtk-3") != std::string::npos) return true;
  }
  return false;
}

// However early in the start the session ends, the program ends with 0: the
// signal comes at a spread of moments, from soon after the program's
// libraries are loaded to the first page load.
TEST(SessionEnd, ASignalAtAnyMomentOfTheStartEndsWithStatusZero) {
  for (const int after_ms : {60, 100, 150, 200, 350, 500, 800, 1200}) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::to_string(after_ms) + " ms, signal " + std::to_string(signal_number));
      TempDir dir;
      RunningProgram program({shell_executable()}, user_dirs(dir, "user"));
      ASSERT_TRUE(program.started()) << program.err();
      // On a loaded machine, loading alone may take longer than a row's moment.
      ASSERT_TRUE(poll_until("another process's libraries show only in its /proc maps", [&] { return libraries_loaded(program.pid()); }, 10000)) << program.err();
      // The moment is what the row is about, not a wait for something; it is
      // later in the slower sanitized build.
      g_usleep(static_cast<gulong>(allowed_ms(after_ms)) * 1000);
      program.send(signal_number);
      const ProcessOutcome ended = program.wait(10000);
      EXPECT_TRUE(ended.exited) << "signal " << ended.signal << "\n" << ended.err;
      EXPECT_EQ(ended.exit_status, 0) << ended.err;
    }
  }
}

// --- One instance -------------------------------------------------------------

// The id of the application's visible window on the display, or "" when it
// has none. Its class names the application by its identifier, as the
// desktop file's StartupWMClass does.
std::string visible_window_of_application() {
  const std::string identifier = std::string(settings::kIdentifier);
  const auto found = run_process(
      {"sh", "-c", "xdotool search --onlyvisible --classname '^" + identifier + "$' | head -n 1 >&2"}, {}, 10000);
  return found.err.substr(0, found.err.find('\n'));
}

// The id of a visible window of the process, or "".
std::string visible_window_of_process(pid_t pid) {
  const auto found = run_process(
      {"sh", "-c", "xdotool search --onlyvisible --pid " + std::to_string(pid) + " | head -n 1 >&2"}, {}, 10000);
  return found.err.substr(0, found.err.find('\n'));
}

std::string active_window() {
  const auto found = run_process({"sh", "-c", "xdotool getactivewindow >&2"}, {}, 10000);
  return found.err.substr(0, found.err.find('\n'));
}

TEST(SingleInstance, ASecondLaunchShowsTheFirstWindowAndEndsWithoutTouchingWebsiteData) {
  TempDir dir;
  const std::string program = shell_executable();
  RunningProgram first({program}, user_dirs(dir, "first"));
  ASSERT_TRUE(first.started()) << first.err();
  std::string window;
  ASSERT_TRUE(poll_until("another process's window shows only on the X server", [&] { return !(window = visible_window_of_application()).empty(); }, 30000))
      << "the first launch showed no window\n" << first.err();

  // Out of the user's way, so that being brought back shows.
  // The window manager may not manage the window yet when it first shows
  // (and the toolkit may replace the X window it first mapped), so look it
  // up again and ask until it has gone.
  std::string minimize_error;
  ASSERT_TRUE(poll_until(
      "the window manager's state shows only on the X server",
      [&] {
        const std::string shown = visible_window_of_application();
        if (!shown.empty()) window = shown;
        const auto minimized = run_process({"xdotool", "windowminimize", "--sync", window}, {}, 5000);
        minimize_error = minimized.err;
        return minimized.exit_status == 0 && active_window() != window;
      },
      15000, 50))
      << "the first window could not be minimized: " << minimize_error;

  // Another user's directories: had the second launch opened website data,
  // it would be there.
  const auto started = Clock::now();
  const ProcessOutcome second = run_process({program}, user_dirs(dir, "second"), 20000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_TRUE(second.exited) << "signal " << second.signal << "\n" << second.err;
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err.find("CRITICAL"), std::string::npos) << second.err;
  RecordProperty("second_launch_ms", std::to_string(took.count()));
  EXPECT_FALSE(g_file_test(website_data_of(dir, "second").c_str(), G_FILE_TEST_EXISTS))
      << "the second launch opened website data of its own";
  EXPECT_TRUE(g_file_test(website_data_of(dir, "first").c_str(), G_FILE_TEST_IS_DIR));

  EXPECT_TRUE(poll_until("another process's window shows only on the X server", [&] { return active_window() == window; }, 10000, 50))
      << "the first window was not brought to the front";
  EXPECT_EQ(visible_window_of_application(), window) << "a second window was opened";

  first.send(SIGTERM);
  const ProcessOutcome ended = first.wait(30000);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.err;
}

TEST(SingleInstance, AfterTheFirstHasReleasedItsIdentityANewLaunchComesUpWithItsOwnWindow) {
  TempDir dir;
  const std::string page = "<!doctype html><title>leaving</title>";
  RunningProgram leaving({test_shell_executable()},
                         test_page_env(dir, "page.html", page,
                                       joined(user_dirs(dir, "leaving"), {"KELTO_TEST_RELEASE_IDENTITY=1"})));
  ASSERT_TRUE(leaving.started()) << leaving.err();
  ASSERT_TRUE(leaving.wait_for_output("kelto-test: identity released", 30000)) << leaving.err();

  RunningProgram successor({shell_executable()}, user_dirs(dir, "successor"));
  ASSERT_TRUE(successor.started()) << successor.err();
  std::string window;
  EXPECT_TRUE(poll_until("another process's window shows only on the X server", [&] { return !(window = visible_window_of_process(successor.pid())).empty(); }, 30000, 50))
      << "the new launch showed no window of its own\n" << successor.err();
  // Still there a moment later: it did not hand over and end.
  g_usleep(static_cast<gulong>(allowed_ms(1000)) * 1000);
  EXPECT_FALSE(visible_window_of_process(successor.pid()).empty()) << successor.err();
  // Losing the name does not end the one that gave it up.
  EXPECT_FALSE(visible_window_of_process(leaving.pid()).empty()) << leaving.err();

  for (RunningProgram* program : {&successor, &leaving}) {
    program->send(SIGTERM);
    const ProcessOutcome ended = program->wait(30000);
    EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.err;
  }
}

// The desktop starts a D-Bus activatable application through the bus and
// then activates it there; the program has activated itself already.
TEST(SingleInstance, AnActivationOverTheBusShowsTheOneWindow) {
  TempDir dir;
  RunningProgram program({shell_executable()}, user_dirs(dir, "user"));
  ASSERT_TRUE(program.started()) << program.err();
  const std::string identifier = std::string(settings::kIdentifier);
  std::string path = "/" + identifier;
  std::replace(path.begin(), path.end(), '.', '/');
  const std::vector<std::string> activate = {"gdbus", "call", "--session", "--dest", identifier, "--object-path",
                                             path, "--method", "org.freedesktop.Application.Activate", "{}"};
  // As soon as the name is on the bus, before the window may exist.
  ASSERT_TRUE(poll_until("the name comes on the bus from another process",
                         [&] { return run_process(activate, {}, 10000).exit_status == 0; }, 30000, 50))
      << program.err();
  std::string window;
  ASSERT_TRUE(poll_until("another process's window shows only on the X server", [&] { return !(window = visible_window_of_process(program.pid())).empty(); }, 30000, 50))
      << program.err();
  EXPECT_EQ(run_process(activate, {}, 10000).exit_status, 0);
  // Nothing must follow: a second window, were one opened, would be up by now.
  g_usleep(static_cast<gulong>(allowed_ms(500)) * 1000);
  const auto windows = run_process(
      {"sh", "-c", "xdotool search --onlyvisible --pid " + std::to_string(program.pid()) + " | wc -l >&2"}, {}, 10000);
  EXPECT_EQ(windows.err, "1\n") << "one window, however often it is activated";

  program.send(SIGTERM);
  const ProcessOutcome ended = program.wait(30000);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.err;
}

TEST(SingleInstance, WithoutASessionBusTheProgramRunsOnItsOwn) {
  TempDir dir;
  const std::string page = "<!doctype html><script>document.title = 'done';</script>";
  const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus"),
                                           "KELTO_TEST_CLOSE_ON_TITLE=done"};
  const ProcessOutcome run = run_process(
      {test_shell_executable()}, test_page_env(dir, "page.html", page, joined(user_dirs(dir, "user"), no_bus)), 60000);
  EXPECT_TRUE(run.exited) << "signal " << run.signal << "\n" << run.err;
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("kelto-test-title: done"), std::string::npos) << run.err;
}

// --- A desktop portal that never answers ---------------------------------------

std::string program_path(const char* name) {
  gchar* found = g_find_program_in_path(name);
  std::string path = found ? found : name;
  g_free(found);
  return path;
}

// A session bus of the test's own, which can start nothing but a desktop
// portal that comes up and never takes its name, as a portal without its
// back end does. The portal notes its process, which is ended with the bus.
class BusWithSilentPortal {
 public:
  explicit BusWithSilentPortal(const TempDir& dir) : pid_file_(dir.file("portal.pid")) {
    g_mkdir_with_parents(dir.file("services").c_str(), 0700);
    write_script(dir.file("silent-portal"), "echo $$ > '" + pid_file_ + "'\nexec sleep 600");
    std::ofstream(dir.file("services/org.freedesktop.portal.Desktop.service"))
        << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" << dir.file("silent-portal") << "\n";
    std::ofstream(dir.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir=" << dir.path() << "</listen>"
        << "<servicedir>" << dir.file("services") << "</servicedir>"
        << "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    bus_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{program_path("dbus-daemon"), "--config-file=" + dir.file("bus.conf"), "--nofork",
                                 "--print-address=2"},
        std::vector<std::string>{});
    if (bus_->wait_for_output("unix:", 10000)) {
      const std::string& out = bus_->err();
      const auto from = out.find("unix:");
      address_ = out.substr(from, out.find('\n', from) - from);
    }
  }
  ~BusWithSilentPortal() {
    if (const pid_t portal = std::atoi(read_file(pid_file_).c_str()); portal > 0) ::kill(portal, SIGKILL);
    bus_->send(SIGTERM);
    bus_->wait(5000);
  }
  BusWithSilentPortal(const BusWithSilentPortal&) = delete;
  BusWithSilentPortal& operator=(const BusWithSilentPortal&) = delete;

  const std::string& address() const { return address_; }
  const std::string& output() { return bus_->err(); }
  bool portal_asked_for() const { return g_file_test(pid_file_.c_str(), G_FILE_TEST_EXISTS); }

 private:
  std::string pid_file_;
  std::unique_ptr<BackgroundProgram> bus_;
  std::string address_;
};

// The bus would wait 25 s for such a portal to start, and the toolkit's
// registration would wait with it, deaf to signals; the program gives it a
// few seconds and runs on its own. The deadline here is far short of the
// bus's wait. (The sandboxed web process asks the portal too, so the page
// itself may come later: that wait is the engine's, off the window's thread.)
TEST(SilentPortal, TheWindowComesUpWithinSecondsAndTheSessionsEndIsHeardMeanwhile) {
  TempDir dir;
  BusWithSilentPortal bus(dir);
  ASSERT_FALSE(bus.address().empty()) << "the test's bus did not start: " << bus.output();
  RunningProgram program({shell_executable()},
                         joined(user_dirs(dir, "user"), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
  ASSERT_TRUE(program.started()) << program.err();
  EXPECT_TRUE(poll_until("another process's window shows only on the X server", [&] { return !visible_window_of_process(program.pid()).empty(); }, 12000, 50))
      << "no window while the portal was silent\n" << program.err();
  program.send(SIGTERM);
  const ProcessOutcome run = program.wait(10000);
  EXPECT_TRUE(run.exited && run.exit_status == 0) << "signal " << run.signal << "\n" << run.err;

  // Ended while the portal is being waited for.
  TempDir again;
  const BusWithSilentPortal second_bus(again);
  RunningProgram waiting({shell_executable()},
                         joined(user_dirs(again, "user"), {"DBUS_SESSION_BUS_ADDRESS=" + second_bus.address()}));
  ASSERT_TRUE(waiting.started());
  ASSERT_TRUE(poll_until("the silent portal is another process", [&] { return second_bus.portal_asked_for(); }, 10000)) << waiting.err();
  waiting.send(SIGTERM);
  const ProcessOutcome ended = waiting.wait(10000);
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal << "\n" << ended.err;
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
}

// --- A stalled disk -----------------------------------------------------------

// The name the window manager shows for an X window, or "".
std::string name_of_window(const std::string& window) {
  const auto found = run_process({"sh", "-c", "xdotool getwindowname " + window + " >&2"}, {}, 10000);
  return found.err.substr(0, found.err.find('\n'));
}

// The engine keeps its data in the data folder and waits for it; the window
// does not: it has its title within seconds, and the session's end is heard
// while the data folder still does not answer.
TEST(StalledDisk, TheWindowIsTitledAndTheSessionsEndIsHeardWhileTheDataFolderDoesNotAnswer) {
  TempDir dir;
  const auto user = user_dirs(dir, "user");
  const StalledFileSystem stalled(website_data_of(dir, "user"));
  if (!stalled.mounted()) GTEST_SKIP() << "a stalled disk cannot be made here: " << stalled.failure();
  RunningProgram program({shell_executable()}, user);
  ASSERT_TRUE(program.started()) << program.err();
  std::string window;
  EXPECT_TRUE(poll_until("another process's window", [&] {
    return !(window = visible_window_of_process(program.pid())).empty();
  }, 12000)) << "no window while the disk was stalled\n" << program.err();
  if (!window.empty()) {
    EXPECT_EQ(name_of_window(window), "دستیارِ نوشتن");
  }
  program.send(SIGTERM);
  const ProcessOutcome ended = program.wait(10000);
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal << "\n" << ended.err;
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
}

}  // namespace
}  // namespace kelto::testing
