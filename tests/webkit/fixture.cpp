/*
 * Runs the shell application inside a test process and steers the default main loop by hand until
 * an awaited event, condition or deadline comes. A test starts the shell, which hooks into the web
 * context and the main view; scripts, loads and dialogs are then awaited by counters, signals or
 * polling. The log writer and the list of watched objects are shared by the whole process, so
 * teardown settles both: it destroys the windows and application, waits for finalisation, then
 * checks the expected warnings. Helpers for child programs run on a main context of their own, so
 * that waiting for them leaves the application's events alone.
 */
#include "fixture.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "kelto/shell/shell.h"
#include "test_runtime.h"

namespace kelto::testing {

#ifndef KELTO_TEST_SLOWDOWN
// A factor for the waits that go through allowed_ms(): a build that defines it as 3 turns a 5000
// ms deadline into 15000 ms.
#define KELTO_TEST_SLOWDOWN 1
#endif

// Under the sanitizers everything that allocates runs several times slower,
// the spelling library's reading of its dictionaries on the main loop most
// of all.
int allowed_ms(int milliseconds) { return milliseconds * KELTO_TEST_SLOWDOWN; }

namespace {

// The outcome of one script, owned jointly by run_js() and its completion callback, so whichever
// finishes last frees it.
struct ScriptCall {
  bool done = false;
  bool failed = false;
  std::string error;
  nlohmann::json value;
};

// `data` is a heap-allocated shared_ptr that this callback owns; the unique_ptr deletes it on each
// return path. After a timeout in run_js() it is the last owner, and the ScriptCall goes with it.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptCall>> held(static_cast<std::shared_ptr<ScriptCall>*>(data));
  ScriptCall* call = held->get();
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Set for failures too, since run_js() waits on this flag alone and looks at `failed`
  // afterwards.
  call->done = true;
  if (!value) {
    call->failed = true;
    call->error = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return;
  }
  // Undefined has no JSON form, so `value` keeps its initial null.
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    // Parsing runs with exceptions off: text that is not JSON gives a discarded value instead of
    // an exception thrown through the C caller.
    call->value = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
    g_free(json);
  }
  g_object_unref(value);
}

// `data` is the pair made in connect_view(): the count of finished loads and the flag for a load
// under way, both living in the fixture.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* counters = static_cast<std::pair<int*, bool*>*>(data);
  if (event == WEBKIT_LOAD_STARTED) *counters->second = true;
  if (event == WEBKIT_LOAD_FINISHED) {
    *counters->second = false;
    // A count, not a flag, lets load_html() tell its own load from one that finished earlier.
    ++*counters->first;
  }
}

// `data` points at the fixture's flag rather than carrying its value, so
// expect_web_process_exits() still counts when called after the view was connected.
gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (!*static_cast<const bool*>(data)) {
    ADD_FAILURE() << "the web process ended unexpectedly (reason " << reason << ")";
  }
  return FALSE;
}

// Guards both program_log() and expected_warnings(). It is not recursive: code that holds it must
// not log through GLib, because fail_on_warning() takes it too. As a function's static it exists
// by the first message, even during static initialisation.
std::mutex& program_log_lock() {
  static std::mutex lock;
  return lock;
}

// Grows for the life of the process; teardown does not clear it, so a test also sees the messages
// of those before it.
std::vector<std::string>& program_log() {
  static std::vector<std::string> messages;
  return messages;
}

// Matches a warning whose domain is equal and whose text contains the fragment; `seen` counts the
// matches for the check in TearDown().
struct ExpectedWarning {
  std::string domain;
  std::string fragment;
  bool required = true;  // else it may come
  int seen = 0;
};

// The running test's expected warnings; messages come from any thread.
std::vector<ExpectedWarning>& expected_warnings() {
  static std::vector<ExpectedWarning> expected;
  return expected;
}

// A message counts for the first matching entry only. With "disk" and then "disk full" expected,
// the warning "disk full" raises the first count and leaves the second at 0, so the more specific
// fragment has to be registered first. Takes the lock itself, so the caller must not hold it.
bool was_expected(std::string_view domain, std::string_view message) {
  const std::lock_guard<std::mutex> held(program_log_lock());
  for (auto& expected : expected_warnings()) {
    if (domain == expected.domain && message.find(expected.fragment) != std::string_view::npos) {
      ++expected.seen;
      return true;
    }
  }
  return false;
}

// Warnings about the machine the suite runs on rather than about the
// program: the accessibility bridge warns when the desktop's accessibility
// bus is not there, and the toolkit's printing (which names no domain) when
// there is no system bus; the tests' own session starts neither.
bool about_the_machine(std::string_view domain, std::string_view message) {
  return domain == "dbind" || domain == "atk-bridge" ||
         (domain.empty() && message.starts_with("Couldn't connect to D-Bus system bus"));
}

// Warnings and criticals fail the running test (or the program, between
// tests) unless expected; the program's own messages are kept for
// program_log_messages(); every message is then written as GLib would.
GLogWriterOutput fail_on_warning(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  // Empty defaults stand in for absent fields: a message without a domain is legal, and
  // about_the_machine() relies on seeing it as empty.
  const char* domain = "";
  const char* message = "";
  for (gsize i = 0; i < count; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
  }
  // Criticals and errors fail whatever was expected; only the warning branch below consults the
  // exceptions. The order there matters little for the result, but a warning about the machine is
  // not counted as seen.
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
    ADD_FAILURE() << "GLib critical from " << (*domain ? domain : "the program") << ": " << message;
  } else if ((level & G_LOG_LEVEL_WARNING) && !about_the_machine(domain, message) && !was_expected(domain, message)) {
    ADD_FAILURE() << "GLib warning from " << (*domain ? domain : "the program") << ": " << message;
  }
  // G_LOG_DOMAIN is the domain this code is compiled with, so only messages logged under that same
  // domain are kept.
  if (g_strcmp0(domain, G_LOG_DOMAIN) == 0) {
    const std::lock_guard<std::mutex> held(program_log_lock());
    program_log().emplace_back(message);
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

// Set once per process, before the first test.
[[maybe_unused]] const bool kWarningsFail = [] {
  // GLib accepts a writer function only once per process, hence a static initialiser and not a
  // per-test set-up.
  g_log_set_writer_func(fail_on_warning, nullptr, nullptr);
  return true;
}();

// The objects a test made that its end must finalise, each weakly held and
// named for the failure.
class Finalisations {
 public:
  Finalisations() = default;
  // Entries point back at their owner, so a copy would leave them reporting to the wrong object.
  Finalisations(const Finalisations&) = delete;
  Finalisations& operator=(const Finalisations&) = delete;
  ~Finalisations() { forget(); }

  // Takes no reference, which would itself keep the object alive. Watching the same object twice
  // is harmless. An entry whose object is gone holds null, so a new object at a reused address is
  // watched afresh.
  void watch(gpointer object, std::string what) {
    for (const auto& entry : entries_) {
      if (entry->object == object) return;
    }
    // Each entry is allocated separately because the object's data keeps its address, which must
    // stay put while the vector grows.
    entries_.push_back(std::make_unique<Entry>(Entry{this, G_OBJECT(object), std::move(what)}));
    // Weak references are told at disposal, which destroying a widget is;
    // an object's data goes only when it is finalised.
    g_object_set_qdata_full(G_OBJECT(object), watch_quark(), entries_.back().get(), on_finalised);
    ++left_;
  }

  // Runs the main loop until every watched object is finalised or the
  // deadline passes; what is left is named.
  std::vector<std::string> wait_for_all(int timeout_ms) {
    // Made before the count is read, so that on_finalised() has something to notify. If nothing is
    // left, no further callback will come, and without arriving here by hand the run would last
    // until the deadline.
    all_gone_ = std::make_unique<MainLoopWait>();
    if (left_ == 0) all_gone_->arrive();
    all_gone_->run(timeout_ms);
    std::vector<std::string> left;
    for (const auto& entry : entries_) {
      if (entry->object) left.push_back(entry->what + " (" + std::to_string(entry->object->ref_count) + " refs)");
    }
    // Leftovers are reported once and then dropped, so one test's leak is not blamed on the next.
    forget();
    return left;
  }

 private:
  // `object` turns null when the object is finalised; a non-null one after the wait is a leftover.
  struct Entry {
    Finalisations* owner;
    GObject* object;
    std::string what;
  };
  // Stealing the data, unlike replacing it, does not call on_finalised(). It has to come before
  // the entries are cleared, or a later finalisation would write to a freed entry.
  void forget() {
    for (auto& entry : entries_) {
      if (entry->object) g_object_steal_qdata(entry->object, watch_quark());
    }
    entries_.clear();
    left_ = 0;
    all_gone_.reset();
  }
  static GQuark watch_quark() { return g_quark_from_static_string("kelto-test-finalisation"); }
  // GObject calls this as it drops the data of a dying object. With three objects watched, the
  // third call brings left_ to 0 and ends a wait if one is running; before wait_for_all() it only
  // lowers the count.
  static void on_finalised(gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    entry->object = nullptr;
    if (--entry->owner->left_ == 0 && entry->owner->all_gone_) entry->owner->all_gone_->arrive();
  }
  std::vector<std::unique_ptr<Entry>> entries_;
  int left_ = 0;
  std::unique_ptr<MainLoopWait> all_gone_;
};

// Allocated and never deleted, so objects finalised while the process exits still find their
// entries.
Finalisations& test_objects() {
  static Finalisations* objects = new Finalisations();
  return *objects;
}

// Downloads are watched as they start, and join the windows, views and context in the check at
// teardown.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  test_objects().watch(download, "a download");
}

// Walks the tree depth first and appends to `found`. The list of children is freed, but the
// widgets in it are only borrowed.
void views_below(GtkWidget* widget, std::vector<WebKitWebView*>& found) {
  if (WEBKIT_IS_WEB_VIEW(widget)) found.push_back(WEBKIT_WEB_VIEW(widget));
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child; child = child->next) views_below(GTK_WIDGET(child->data), found);
  g_list_free(children);
}

// The application's windows: those a GtkApplication holds.
std::vector<GtkWindow*> application_windows() {
  // The pointers are borrowed: destroying a window makes its entry stale, so callers fetch the
  // list anew.
  std::vector<GtkWindow*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    if (gtk_window_get_application(GTK_WINDOW(t->data))) found.push_back(GTK_WINDOW(t->data));
  }
  g_list_free(toplevels);
  return found;
}

// A timer on the default main context for as long as it lives; it marks
// `fired` (when given) each time it runs, and wakes a blocking iteration.
class MainLoopTimer {
 public:
  // `fired` is written from the main loop and must outlive the timer.
  MainLoopTimer(int interval_ms, bool* fired) : source_(g_timeout_source_new(static_cast<guint>(interval_ms))) {
    g_source_set_callback(source_, on_fire, fired, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~MainLoopTimer() {
    // Destroying the source detaches it from the context, so no later tick can write to `fired`;
    // the unref then drops the reference kept from its creation.
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  MainLoopTimer(const MainLoopTimer&) = delete;
  MainLoopTimer& operator=(const MainLoopTimer&) = delete;

 private:
  static gboolean on_fire(gpointer data) {
    if (data) *static_cast<bool*>(data) = true;
    return G_SOURCE_CONTINUE;
  }
  GSource* source_;
};

void serve_test_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* pages = static_cast<std::map<std::string, std::string>*>(data);
  std::string key = std::string(webkit_uri_scheme_request_get_uri(request));
  key = key.substr(std::string("kelto-test://").size());
  auto it = pages->find(key);
  if (it == pages->end()) {
    // An unknown page ends the request with an error, so that the load fails instead of hanging
    // until a timeout.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no test page %s", key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream owns a copy of the text, so replacing the pages while it is being read does no
  // harm.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(it->second.c_str()),
                                                             static_cast<gssize>(it->second.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()), "text/html");
  g_object_unref(stream);
}

// Website data, the kept zoom level and the spelling copies of the shells
// that a test program builds go to a directory of the program's own, removed
// when it ends, and the desktop's settings are read from memory, unless the
// test chose otherwise: what one test leaves (a zoom level) never reaches
// another, and the user's own files are never read or written.
void use_private_data_home() {
  // Static, so the directory outlasts the individual shells and goes at process exit. Later calls
  // find the variables set and change nothing.
  static const TempDir home;
  if (!g_getenv("XDG_DATA_HOME")) g_setenv("XDG_DATA_HOME", home.file("data").c_str(), TRUE);
  if (!g_getenv("XDG_CACHE_HOME")) g_setenv("XDG_CACHE_HOME", home.file("cache").c_str(), TRUE);
  if (!g_getenv("GSETTINGS_BACKEND")) g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
}

}  // namespace

// Returns a copy made under the lock, since other threads may log while the caller reads it.
std::vector<std::string> program_log_messages() {
  const std::lock_guard<std::mutex> held(program_log_lock());
  return program_log();
}

// May come before run(): the flag is remembered, and run() then returns at once.
void MainLoopWait::arrive() {
  arrived_ = true;
  stop();
}

// Ends a run in progress without marking an arrival, so that run() returns false.
void MainLoopWait::stop() {
  if (loop_) g_main_loop_quit(loop_);
}

// Returns true on arrival, false on the deadline or after stop(). The arrival stays set, so a
// further run returns true immediately.
bool MainLoopWait::run(int timeout_ms) {
  if (arrived_) return true;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The previous loop is kept and put back below, so a run started from a callback of another
  // leaves loop_ pointing at the outer one.
  GMainLoop* outer = std::exchange(loop_, loop);
  GSource* deadline = g_timeout_source_new(static_cast<guint>(allowed_ms(timeout_ms)));
  g_source_set_callback(
      deadline,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(deadline, nullptr);
  g_main_loop_run(loop);
  // On an early arrival the deadline is still pending; left attached, it would quit a loop that
  // has been freed.
  g_source_destroy(deadline);
  g_source_unref(deadline);
  loop_ = outer;
  g_main_loop_unref(loop);
  return arrived_;
}

// A closure with its own marshaller receives the raw argument values, so one class serves signals
// of whatever signature. Connecting happens here, before wait(), so an emission in between is not
// missed.
SignalWait::SignalWait(gpointer instance, const char* signal, Accept accept)
    : instance_(instance), accept_(std::move(accept)) {
  GClosure* closure = g_closure_new_simple(sizeof(GClosure), this);
  g_closure_set_marshal(closure, marshal);
  // Runs when the handler is disconnected or the instance goes away.
  g_closure_add_invalidate_notifier(closure, this, on_invalidated);
  handler_ = g_signal_connect_closure(instance, signal, closure, FALSE);
  EXPECT_NE(handler_, 0u) << "no signal " << signal << " to wait for";
}

// handler_ is 0 once the signal was accepted or the instance is gone, so a dead instance is not
// touched.
SignalWait::~SignalWait() {
  if (handler_) g_signal_handler_disconnect(instance_, handler_);
}

// Emissions that accept_ turns down leave the handler connected. The first accepted one
// disconnects it, with handler_ zeroed beforehand so that the destructor does not disconnect a
// second time.
void SignalWait::marshal(GClosure* closure, GValue*, guint, const GValue* args, gpointer, gpointer) {
  auto* self = static_cast<SignalWait*>(closure->data);
  if (self->accept_ && !self->accept_(args)) return;
  if (self->handler_) g_signal_handler_disconnect(self->instance_, std::exchange(self->handler_, 0));
  self->awaited_.arrive();
}

// The signal can no longer come, so a running wait ends now instead of lasting to its deadline.
// After an accepted signal this changes nothing, as the arrival is already recorded.
void SignalWait::on_invalidated(gpointer data, GClosure*) {
  auto* self = static_cast<SignalWait*>(data);
  self->handler_ = 0;
  self->awaited_.stop();
}

// args[0] is the emitting view; the signal's own first parameter is args[1].
bool load_finished(const GValue* args) { return g_value_get_enum(&args[1]) == WEBKIT_LOAD_FINISHED; }

::testing::AssertionResult came_first_and_alone(SignalWait& witness, const SignalWait& unwanted, int timeout_ms) {
  if (!witness.wait(timeout_ms)) return ::testing::AssertionFailure() << "the witness event never came";
  if (unwanted.arrived()) return ::testing::AssertionFailure() << "the unwanted event came before the witness";
  return ::testing::AssertionSuccess();
}

// Both the signal handler and the log writer would fail the test, so each is told. The warning is
// marked as not required: an exit is allowed, not demanded.
void ShellTest::expect_web_process_exits() {
  web_process_exits_expected_ = true;
  const std::lock_guard<std::mutex> held(program_log_lock());
  expected_warnings().push_back({G_LOG_DOMAIN, "the web process ended", false, 0});
}

// To be called before the warning can come; one logged earlier has already failed the test.
void ShellTest::expect_warning(std::string domain, std::string fragment) {
  const std::lock_guard<std::mutex> held(program_log_lock());
  expected_warnings().push_back({std::move(domain), std::move(fragment), true, 0});
}

// Destruction comes first, while the expected warnings still apply to what it logs, and outside
// the lock, which the log writer needs for those messages.
void ShellTest::TearDown() {
  if (app_) destroy_and_check_finalised();
  const std::lock_guard<std::mutex> held(program_log_lock());
  for (const auto& expected : expected_warnings()) {
    EXPECT_TRUE(!expected.required || expected.seen > 0)
        << "no warning from " << expected.domain << " with \"" << expected.fragment << "\"";
  }
  expected_warnings().clear();
}

// The windows go first, as when the user closes them, then the application
// with its web context; nothing of them may stay behind.
void ShellTest::destroy_and_check_finalised() {
  // Views are collected before anything is destroyed, since the widget tree can't be walked
  // afterwards. The context and downloads were added to the same list when they appeared.
  Finalisations& objects = test_objects();
  for (GtkWindow* w : application_windows()) {
    const char* role = gtk_window_get_role(w);
    const std::string label = role ? role : "unlabelled";
    objects.watch(w, "the window " + label);
    std::vector<WebKitWebView*> views;
    views_below(GTK_WIDGET(w), views);
    for (WebKitWebView* v : views) objects.watch(v, "the view of the window " + label);
  }
  for (GtkWindow* w : application_windows()) gtk_widget_destroy(GTK_WIDGET(w));
  app_.reset();
  web_context_ = nullptr;
  for (const auto& left : objects.wait_for_all(5000)) ADD_FAILURE() << left << " was not finalised";
}

// The pages are stored before the shell is built, because its first content may already ask for
// them.
void ShellTest::start_shell(std::string html, std::string base_uri, std::map<std::string, std::string> pages) {
  test_pages_ = std::move(pages);
  start_shell_with(runtime::WindowContent::in_memory(std::move(html), std::move(base_uri)));
}

void ShellTest::start_shell_with(std::optional<runtime::WindowContent> content) {
  use_private_data_home();
  // A copy, so that the test's own options remain as it set them.
  runtime::RuntimeOptions options = runtime_options_;
  options.extension_directory = KELTO_WEBEXT_DIR;
  if (options.dictionary_directory.empty()) options.dictionary_directory = KELTO_DICTIONARY_DIR;
  // The programs a test starts never hand over to the test's own shell.
  options.unique = false;
  // The test drives the loop itself.
  options.set_up_when_built = true;
  // The callback captures the fixture and hands out the address of test_pages_, so the fixture
  // must outlive the application; teardown resets app_ for that reason among others.
  options.web_context_ready = [this](WebKitWebContext* context) {
    web_context_ = context;
    test_objects().watch(context, "the web context");
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    webkit_web_context_register_uri_scheme(context, "kelto-test", serve_test_page, &test_pages_, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "kelto-test");
  };
  app_ = shell::build_shell(std::move(content), std::move(options));
  connect_view();
}

void ShellTest::connect_view() {
  WebKitWebView* v = view();
  ASSERT_NE(v, nullptr) << "the set-up step created no main window";
  // Freed by the closure's notifier when the handler goes; the members it points at belong to the
  // fixture.
  auto* counters = new std::pair<int*, bool*>(&loads_finished_, &loading_);
  // Assumed to be loading, since a load begun during the build may have announced its start before
  // this handler was connected.
  loading_ = true;
  g_signal_connect_data(v, "load-changed", G_CALLBACK(on_load_changed), counters,
                        [](gpointer data, GClosure*) { delete static_cast<std::pair<int*, bool*>*>(data); },
                        GConnectFlags(0));
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &web_process_exits_expected_);
}

void ShellTest::load_html(std::string html, std::string base_uri) {
  // Read before the load is requested: with 1 load finished so far, the wait ends when the count
  // reaches 2.
  const int before = loads_finished_;
  webkit_web_view_load_html(view(), html.c_str(), base_uri.c_str());
  EXPECT_TRUE(wait_until([&] { return loads_finished_ > before; }, 15000)) << "no load of " << base_uri;
}

namespace {

// Checks `done` after each event of the main loop, and every `recheck_ms`
// when that is not 0.
bool run_until(const std::function<bool()>& done, int timeout_ms, int recheck_ms) {
  // A condition that already holds returns without a timer or an iteration of the loop.
  if (done()) return true;
  bool expired = false;
  // Also what guarantees that the blocking iteration below wakes up when no other event comes.
  const MainLoopTimer deadline(allowed_ms(timeout_ms), &expired);
  std::optional<MainLoopTimer> recheck;
  if (recheck_ms > 0) recheck.emplace(recheck_ms, nullptr);
  while (!done()) {
    // Tested only after `done`, so a condition met in the same iteration as the deadline counts as
    // success.
    if (expired) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

}  // namespace

// The recheck every 10 ms catches conditions that change without an event on this process's main
// loop, such as a file written by a child.
bool ShellTest::wait_until(const std::function<bool()>& done, int timeout_ms) {
  return run_until(done, timeout_ms, 10);
}

::testing::AssertionResult poll_until(std::string_view why, const std::function<bool()>& done, int timeout_ms,
                                      int every_ms) {
  if (run_until(done, timeout_ms, every_ms)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not so after " << allowed_ms(timeout_ms) << " ms of polling (" << why
                                       << ")";
}

// Returns at once when a load has finished and none has started since. Otherwise the handler from
// connect_view(), connected earlier, runs before this one, so loading_ is up to date when the
// signal is accepted.
bool ShellTest::wait_for_load(int timeout_ms) {
  if (loads_finished_ > 0 && !loading_) return true;
  WebKitWebView* v = view();
  if (!v) return false;
  SignalWait finished(v, "load-changed", load_finished);
  return finished.wait(timeout_ms) && !loading_;
}

// The time is taken as given, not scaled by allowed_ms(), and events are served throughout.
void ShellTest::spin_for(int milliseconds) {
  bool over = false;
  const MainLoopTimer end(milliseconds, &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
}

nlohmann::json ShellTest::run_js(std::string_view body, int timeout_ms) {
  // Shared with the completion callback, which may come after a timeout.
  auto* call = new std::shared_ptr<ScriptCall>(std::make_shared<ScriptCall>());
  // The callback deletes `call` itself, so the result has to be read through this second owner.
  std::shared_ptr<ScriptCall> state = *call;
  // The API is told -1 for the length and so needs a terminating NUL, which a string_view does not
  // promise.
  const std::string source(body);
  webkit_web_view_call_async_javascript_function(view(), source.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, call);
  if (!wait_until([&] { return state->done; }, timeout_ms)) {
    // The failure does not stop the test: it goes on with a null, the same value a script
    // returning undefined gives.
    ADD_FAILURE() << "script did not finish in " << allowed_ms(timeout_ms) << " ms: " << body;
    return nullptr;
  }
  if (state->failed) {
    ADD_FAILURE() << "script failed: " << state->error << "\n" << body;
    return nullptr;
  }
  return state->value;
}

// The body runs in an async function of its own, so its `return` supplies the result. The inner
// await is what brings a rejection into the catch: `throw 'no'` gives {"rejected": "no"}, and
// `throw new Error('x')` gives {"rejected": "Error: x"}.
nlohmann::json ShellTest::run_js_catching(std::string_view body, int timeout_ms) {
  std::string wrapped = "try { return await (async () => {" + std::string(body) +
                        "})(); } catch (e) { return {rejected: (typeof e === 'string') ? e : String(e)}; }";
  return run_js(wrapped, timeout_ms);
}

WebKitWebView* ShellTest::view() { return app_ ? application_view("main") : nullptr; }
GtkWindow* ShellTest::window() { return app_ ? application_window("main") : nullptr; }

TempDir::TempDir() {
  char* dir = g_dir_make_tmp("kelto-test-XXXXXX", nullptr);
  path_ = dir ? dir : "/tmp";
  g_free(dir);
}

TempDir::~TempDir() {
  // Links inside are removed, never followed. Never /tmp itself, the
  // fallback when no folder could be made.
  std::error_code ignored;
  // A created path such as "/tmp/kelto-test-AB12CD" has 22 characters, the fallback 4. The error
  // code keeps a failed removal from throwing out of the destructor.
  if (path_.size() > 5) std::filesystem::remove_all(path_, ignored);
}

void write_script(const std::string& path, std::string_view body) {
  {
    // The inner scope closes the file before the caller can run it; Linux refuses to execute a
    // file that is open for writing.
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  g_chmod(path.c_str(), 0755);
}

// A file that can't be opened reads as an empty string, just like an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts from a copy of this process's environment and replaces or adds the entries. The caller
// frees the result with g_strfreev().
char** environment_with(const std::vector<std::string>& entries) {
  char** envp = g_get_environ();
  for (const auto& entry : entries) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c". Each entry needs one.
    const auto eq = entry.find('=');
    envp = g_environ_setenv(envp, entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), TRUE);
  }
  return envp;
}

// The pointers lead into `argv`, which must outlive the result unchanged; the closing null is what
// the spawn call looks for.
std::vector<char*> argv_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// A program that can't be started yields a default outcome with the spawn error in `err`.
ProcessOutcome run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int timeout_ms) {
  BackgroundProgram program(argv, env, G_SPAWN_SEARCH_PATH);
  if (!program.started()) {
    ProcessOutcome outcome;
    outcome.err = program.err();
    return outcome;
  }
  return program.wait(timeout_ms);
}

// Only standard error is piped back. If spawning fails, its message goes into err_ and no source
// is set up.
BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     GSpawnFlags flags)
    : context_(g_main_context_new()) {
  char** envp = environment_with(env);
  std::vector<char*> args = argv_of(argv);
  GError* error = nullptr;
  GPid pid = 0;
  // Without DO_NOT_REAP_CHILD GLib would collect the exit status itself, and the child watch below
  // could not report it.
  started_ = g_spawn_async_with_pipes(nullptr, args.data(), envp, GSpawnFlags(flags | G_SPAWN_DO_NOT_REAP_CHILD),
                                      nullptr, nullptr, &pid, nullptr, nullptr, &err_fd_, &error);
  pid_ = pid;
  if (error) {
    err_ = error->message;
    g_error_free(error);
  }
  g_strfreev(envp);
  if (!started_) return;
  // read_output() reads until nothing is left, which on a blocking pipe would hang the context
  // while the program is alive.
  g_unix_set_fd_nonblocking(err_fd_, TRUE, nullptr);
  // Both on a context of the program's own: waiting for it runs none of the
  // application's events.
  GSource* end = g_child_watch_source_new(pid_);
  // The callbacks hold a bare `this`, so the object must stay where it is until the child has
  // ended; the destructor sees to that.
  g_source_set_callback(end, G_SOURCE_FUNC(+[](GPid, int status, gpointer data) {
                          auto* self = static_cast<BackgroundProgram*>(data);
                          self->status_ = status;
                          self->ended_ = true;
                          g_spawn_close_pid(self->pid_);
                        }),
                        this, nullptr);
  g_source_attach(end, context_);
  g_source_unref(end);
  output_ = g_unix_fd_source_new(err_fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(output_, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                          return static_cast<BackgroundProgram*>(data)->read_output() ? G_SOURCE_CONTINUE
                                                                                       : G_SOURCE_REMOVE;
                        }),
                        this, nullptr);
  g_source_attach(output_, context_);
}

BackgroundProgram::~BackgroundProgram() {
  // Waiting after the kill reaps the child and lets the watch fire while the object still exists.
  if (started_ && !ended_) {
    kill(pid_, SIGKILL);
    while (!ended_) g_main_context_iteration(context_, TRUE);
  }
  if (output_) {
    // The source goes before the descriptor is closed, so the context does not poll a closed or
    // reused number.
    g_source_destroy(output_);
    g_source_unref(output_);
  }
  if (err_fd_ >= 0) close(err_fd_);
  g_main_context_unref(context_);
}

// Returns true only while the pipe is empty but open. With 10000 bytes waiting, full reads take
// 4096, 4096 and 1808, then EAGAIN keeps the source; end of file gives 0, and false removes it.
bool BackgroundProgram::read_output() {
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(err_fd_, buffer, sizeof buffer)) > 0) err_.append(buffer, size_t(n));
  return n < 0 && errno == EAGAIN;
}

// Handles whatever is pending without blocking, so the text is current; the child's end may be
// noted here too.
const std::string& BackgroundProgram::err() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
  return err_;
}

// Works like the free function of the same name, but on the program's context and without a
// recheck timer: `done` is looked at only after events of this program or the deadline.
bool BackgroundProgram::run_until(const std::function<bool()>& done, int timeout_ms) {
  bool expired = false;
  GSource* deadline = g_timeout_source_new(static_cast<guint>(allowed_ms(timeout_ms)));
  g_source_set_callback(deadline, G_SOURCE_FUNC(+[](gpointer data) -> gboolean {
                          *static_cast<bool*>(data) = true;
                          return G_SOURCE_REMOVE;
                        }),
                        &expired, nullptr);
  g_source_attach(deadline, context_);
  while (!done() && !expired) g_main_context_iteration(context_, TRUE);
  g_source_destroy(deadline);
  g_source_unref(deadline);
  // Asked once more, so a condition met together with the deadline still counts.
  return done();
}

bool BackgroundProgram::wait_for_output(std::string_view text, int timeout_ms) {
  if (!started_) return false;
  // Once the program has ended, what it wrote is all there is to read.
  run_until([&] { return err_.find(text) != std::string::npos || ended_; }, timeout_ms);
  // The child's end can be dispatched before its last output is read, so err() drains the pipe
  // before the final search.
  return err().find(text) != std::string::npos;
}

void BackgroundProgram::send(int signal) const {
  // Once the child is reaped its number may belong to another process, so nothing is sent.
  if (started_ && !ended_) kill(pid_, signal);
}

// A program past its deadline is killed and reported as such: exited false, exit_status -1, signal
// 9. One that ends with code 3 gives exited true, exit_status 3, signal 0.
ProcessOutcome BackgroundProgram::wait(int timeout_ms) {
  if (started_ && !run_until([&] { return ended_; }, timeout_ms)) {
    kill(pid_, SIGKILL);
    while (!ended_) g_main_context_iteration(context_, TRUE);
  }
  ProcessOutcome outcome;
  outcome.err = err();
  outcome.exited = WIFEXITED(status_);
  outcome.exit_status = outcome.exited ? WEXITSTATUS(status_) : -1;
  outcome.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  return outcome;
}

StalledFileSystem::StalledFileSystem(const std::string& where) : where_(where) {
  g_mkdir_with_parents(where.c_str(), 0700);
  // The mount needs a namespace of its own, and making it private recursively keeps the mount from
  // spreading to the rest of the system. Both need privileges, so failure_ records the reason for
  // the caller.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failure_ = std::string("no mount namespace of its own: ") + g_strerror(errno);
    return;
  }
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) {
    failure_ = std::string("no /dev/fuse: ") + g_strerror(errno);
    return;
  }
  // Nobody reads the device, so the kernel's first request is never
  // answered, nor is any after it.
  const std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=" +
                              std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
  mounted_ = ::mount("stalled", where.c_str(), "fuse.stalled", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted_) failure_ = std::string("cannot mount: ") + g_strerror(errno);
}

StalledFileSystem::~StalledFileSystem() {
  // Closing the device first ends the FUSE connection, which makes requests stuck in the kernel
  // fail and frees their callers. The detaching unmount then succeeds even with files still in
  // use.
  if (device_ >= 0) ::close(device_);
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

std::string shell_executable() { return KELTO_SHELL_EXECUTABLE; }
std::string test_shell_executable() { return KELTO_TEST_SHELL_EXECUTABLE; }

GtkDialog* ShellTest::wait_for_dialog(int timeout_ms) {
  GtkDialog* found = nullptr;
  wait_until(
      [&] {
        // With the main window gone no dialog over it can come, so the wait ends early and the
        // result is null.
        if (!window()) return true;
        const auto open = dialogs_over(window());
        found = open.empty() ? nullptr : open.front();
        return found != nullptr;
      },
      timeout_ms);
  return found;
}

// Dialogs that exist but are hidden are left out, so wait_for_dialog() returns only one that is
// shown.
std::vector<GtkDialog*> dialogs_over(GtkWindow* parent) {
  std::vector<GtkDialog*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    auto* window = GTK_WINDOW(t->data);
    if (GTK_IS_DIALOG(window) && gtk_window_get_transient_for(window) == parent &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      found.push_back(GTK_DIALOG(window));
    }
  }
  g_list_free(toplevels);
  return found;
}

// Takes a snapshot of all processes first, then walks up from each web process; one that ends
// during the scan leaves an unreadable line and is skipped.
std::vector<pid_t> web_processes_below_this_one() {
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> (parent, name)
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  if (!proc) return {};
  while (const char* name = g_dir_read_name(proc)) {
    // Names such as "self" convert to 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const auto open = line.find('(');
    // The name may itself contain brackets, so the last one closes it: "42 (a) b) S 7" gives the
    // name "a) b", state S and parent 7.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    table[pid] = {parent, line.substr(open + 1, close - open - 1)};
  }
  g_dir_close(proc);
  const pid_t self = getpid();
  std::vector<pid_t> found;
  for (const auto& [pid, entry] : table) {
    // Linux keeps 15 characters of a process name, so "WebKitWebProcess" appears without its last
    // letter.
    if (!entry.second.starts_with("WebKitWebProces")) continue;
    // A bounded walk up: the launcher puts a few processes in between.
    pid_t up = entry.first;
    for (int depth = 0; depth < 8 && up > 1 && up != self; ++depth) {
      const auto it = table.find(up);
      // A parent missing from the snapshot becomes 0, which ends the walk without a match.
      up = it == table.end() ? 0 : it->second.first;
    }
    if (up == self) found.push_back(pid);
  }
  return found;
}

}  // namespace kelto::testing
