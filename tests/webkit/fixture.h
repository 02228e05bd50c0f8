#pragma once

// One fixture for tests that need the real engine: it builds the shell with
// an in-memory page under an address of the test's choosing, drives the main
// loop, waits for loads and runs scripts in the page.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/app.h"
#include "kelto/testing/settings.h"

namespace kelto::testing {

// The panel's page on the panel host of the configured product domain, where
// tests show their in-memory panel (the configured address itself is
// settings::kPanelUrl).
inline constexpr const auto& kPanelUri = settings::kPanelPage;

// A main loop that an awaited event ends: the event's handler calls
// arrive(), and run() returns true then, or false at the deadline.
class MainLoopWait {
 public:
  MainLoopWait() = default;
  MainLoopWait(const MainLoopWait&) = delete;
  MainLoopWait& operator=(const MainLoopWait&) = delete;

  void arrive();
  // Ends a running wait without the event (its source is gone).
  void stop();
  bool arrived() const { return arrived_; }
  // Runs the main loop until arrive() or stop(), or `timeout_ms` (stretched
  // by allowed_ms()); true once the event has come, even before the call.
  bool run(int timeout_ms);

 private:
  bool arrived_ = false;
  GMainLoop* loop_ = nullptr;
};

// One awaited emission of `signal` on `instance`. It watches from its
// construction, so make it before the step that causes the emission: an
// emission during that step is not missed. The first emission that
// `accept` takes (given the signal's arguments, the instance first; any
// emission when none is given) disconnects the watch's handler and ends
// wait(). A signal that stops at a handler returning TRUE reaches the watch
// only when no earlier handler stopped it. Disposing the instance ends the
// watch without the emission.
class SignalWait {
 public:
  using Accept = std::function<bool(const GValue* args)>;
  SignalWait(gpointer instance, const char* signal, Accept accept = {});
  ~SignalWait();
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  bool wait(int timeout_ms = 10000) { return awaited_.run(timeout_ms); }
  bool arrived() const { return awaited_.arrived(); }

 private:
  static void marshal(GClosure* closure, GValue* result, guint count, const GValue* args, gpointer, gpointer);
  static void on_invalidated(gpointer data, GClosure*);
  gpointer instance_ = nullptr;
  gulong handler_ = 0;
  Accept accept_;
  MainLoopWait awaited_;
};

// Accepts "load-changed" emissions that finish a load.
bool load_finished(const GValue* args);

// Shows that `unwanted` has not come, by an event that would come after it:
// a witness the test caused after the step that could have caused
// `unwanted`. Fails when the witness does not come in time.
::testing::AssertionResult came_first_and_alone(SignalWait& witness, const SignalWait& unwanted,
                                                int timeout_ms = 10000);

// The one poll: runs the main loop until `done` holds, checking it every
// `every_ms` as well as after each event, for a state that no event of this
// process announces (a file another process writes, another process's
// window). `why` says why no event serves, and is in the failure when
// `timeout_ms` (stretched by allowed_ms()) pass first.
::testing::AssertionResult poll_until(std::string_view why, const std::function<bool()>& done,
                                      int timeout_ms = 10000, int every_ms = 10);

// Engine tests fail on any GLib warning or critical message (a
// g_return_if_fail that caught a wrong call, a failure the program
// reported), wherever it comes from, unless the test expects it
// (expect_warning()); the message is in the failure. Each test's
// application windows, their views, its downloads and its web context must
// be finalised once the fixture has destroyed them at its end.
class ShellTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Builds the shell (with its set-up step) showing `html` under `base_uri`.
  // `pages` (host/path -> HTML) are served under the test-only secure
  // scheme as "kelto-test://<host>/<path>", e.g. for cross-origin frames.
  void start_shell(std::string html, std::string base_uri = kPanelUri,
                   std::map<std::string, std::string> pages = {});
  // Builds the shell with the given content, or with the content that its
  // compiled-in panel address decides when none is given.
  void start_shell_with(std::optional<runtime::WindowContent> content);
  // Navigates the same window to another in-memory page.
  void load_html(std::string html, std::string base_uri);

  // Runs the main loop until `done` holds or `timeout_ms` have passed,
  // checking `done` after each event (and every 10 ms, as poll_until()
  // does); it is for a state the test's own handlers or widgets change.
  // Where one signal announces what the test waits for, wait on it with
  // SignalWait; for what another process does, use poll_until() and say
  // why.
  bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

  // The first of the shell's dialogs over the window, once one is open;
  // nullptr when none opened in time or the window is gone.
  GtkDialog* wait_for_dialog(int timeout_ms = 10000);
  bool wait_for_load(int timeout_ms = 15000);
  // Runs the main loop for this long. Only for showing that nothing
  // happens where no witness event can follow (say so at the call);
  // otherwise use came_first_and_alone().
  void spin_for(int milliseconds);

  // A warning this test provokes on purpose: one from `domain` whose text
  // holds `fragment` does not fail the test, and at its end at least one
  // must have come.
  void expect_warning(std::string domain, std::string fragment);

  // Any end of the web process fails the test, unless the test says it
  // ends the process on purpose; the program's warning about an end then
  // does not fail it either.
  void expect_web_process_exits();

  // Runs `body` as the body of an async function in the top frame and
  // returns its result as JSON (undefined gives null). A thrown error or a
  // rejected promise fails the test and returns null.
  nlohmann::json run_js(std::string_view body, int timeout_ms = 10000);
  // A script's round trip through the web process: what the engine had
  // sent there, and what the page did with it, is done by its end, and
  // what it sent back has been handled. The witness for "nothing more
  // comes from the page" (came_first_and_alone() for signals).
  void page_round_trip() { run_js("return null;"); }
  // Like run_js, but a rejection is returned as {"rejected": <message>}.
  nlohmann::json run_js_catching(std::string_view body, int timeout_ms = 10000);

  // What the next start_shell() builds the application with, beyond the
  // fixture's own (the build tree's extension, no hand-over to other
  // instances, the test scheme); a test may change it first.
  runtime::RuntimeOptions& runtime_options() { return runtime_options_; }

  runtime::App& app() { return *app_; }
  WebKitWebView* view();
  GtkWindow* window();
  // The application's one web context, once it is built.
  WebKitWebContext* web_context() const { return web_context_; }

  int loads_finished() const { return loads_finished_; }

 private:
  void connect_view();
  void destroy_and_check_finalised();
  // The view's handlers point at these, so they outlive the application.
  std::map<std::string, std::string> test_pages_;
  int loads_finished_ = 0;
  bool loading_ = false;
  bool web_process_exits_expected_ = false;
  runtime::RuntimeOptions runtime_options_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<runtime::App> app_;
};

// The directory of a fresh temporary directory, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file system at `where` that never answers, as a disk that has stalled
// does: whatever touches it waits until this ends (closing the device ends
// every wait with an error). Mounting it needs root and the kernel's FUSE;
// without, mounted() is false and failure() says why. It is mounted in a
// mount namespace of this process's own, which the programs it starts from
// then on share.
class StalledFileSystem {
 public:
  explicit StalledFileSystem(const std::string& where);
  ~StalledFileSystem();
  StalledFileSystem(const StalledFileSystem&) = delete;
  StalledFileSystem& operator=(const StalledFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string where_;
  int device_ = -1;
  bool mounted_ = false;
  std::string failure_;
};

// What the program has logged in its domain (G_LOG_DOMAIN) in this process
// so far, oldest first.
std::vector<std::string> program_log_messages();

// The shell's dialogs that are open over `parent`.
std::vector<GtkDialog*> dialogs_over(GtkWindow* parent);

// The engine's web processes started by this process: its children, or
// further down under the sandbox launcher.
std::vector<pid_t> web_processes_below_this_one();

// How long `milliseconds` of this machine's time is in this build: the
// sanitized builds are slower, and every deadline of the fixture's waits is
// stretched by this. Pages that act after a time take it from here too.
int allowed_ms(int milliseconds);

// Writes an executable shell script.
void write_script(const std::string& path, std::string_view body);
std::string read_file(const std::string& path);

// Result of running a program to its end.
struct ProcessOutcome {
  bool exited = false;
  int exit_status = -1;
  int signal = 0;
  std::string err;
};
// This process's environment with `entries` ("NAME=value") set; free it
// with g_strfreev.
char** environment_with(const std::vector<std::string>& entries);
// `argv` as the NULL-terminated array that GLib's spawn functions take; it
// points into `argv`.
std::vector<char*> argv_of(const std::vector<std::string>& argv);
// Runs argv with extra environment entries ("NAME=value"), waits at most
// timeout_ms (then kills it and reports signal 9).
ProcessOutcome run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int timeout_ms = 30000);

// A program left running while the test acts on it; its standard error is
// collected as it comes. Killed at the end if it is still running. Its end
// and its output are seen through a child watch and a watch on its output,
// on a main context of its own.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    GSpawnFlags flags = G_SPAWN_DEFAULT);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  const std::string& err();
  // True once `text` has appeared on standard error within timeout_ms.
  bool wait_for_output(std::string_view text, int timeout_ms);
  void send(int signal) const;
  // The outcome once it ended; killed (signal 9) when it did not end in time.
  ProcessOutcome wait(int timeout_ms);

 private:
  bool read_output();
  bool run_until(const std::function<bool()>& done, int timeout_ms);
  GMainContext* context_;
  GSource* output_ = nullptr;
  bool started_ = false;
  bool ended_ = false;
  pid_t pid_ = 0;
  int err_fd_ = -1;
  int status_ = 0;
  std::string err_;
};

// Paths inside the build tree.
std::string shell_executable();       // the real program
std::string test_shell_executable();  // the program with an in-memory page

}  // namespace kelto::testing
