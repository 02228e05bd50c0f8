// Closing the window asks the page first, however the close is asked for.

#include <gdk/gdkkeysyms.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "kelto/runtime/kept_text.h"
#include "kelto/shell/shell.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

// The engine asks only for a page the user has done something in.
constexpr char kKeptPage[] = R"(<!doctype html>
  <textarea autofocus style="width:100%;height:200px"></textarea>
  <script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });
    addEventListener('mouseup', () => { window.__clicked = true; });</script>)";

// The close requests a user has; each reaches the window as its close
// button's does, or as a key.
enum class Request { CloseButton, WindowManager, CtrlW, CtrlQ };

struct RequestRow {
  const char* name;
  Request request;
};

constexpr RequestRow kRequests[] = {
    {"CloseButton", Request::CloseButton},
    {"AltF4", Request::WindowManager},
    {"CtrlW", Request::CtrlW},
    {"CtrlQ", Request::CtrlQ},
};

std::string without_mnemonics(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

class Closing : public ShellTest {
 protected:
  // `activate`: the window is made the active one first, as a user does by
  // clicking on it.
  void ask_to_close(Request request, bool activate = true) {
    switch (request) {
      case Request::CloseButton:
        gtk_window_close(window());
        return;
      case Request::WindowManager:
        alt_f4_through_the_window_manager(activate);
        return;
      case Request::CtrlW:
        press_key(window(), GDK_KEY_w, GDK_CONTROL_MASK);
        return;
      case Request::CtrlQ:
        press_key(window(), GDK_KEY_q, GDK_CONTROL_MASK);
        return;
    }
  }

  // A real Alt+F4 on the display, which the window manager takes and turns
  // into its close request for the active window.
  void alt_f4_through_the_window_manager(bool activate) {
    if (!activate) {
      const auto pressed = run_process({"xdotool", "key", "alt+F4"}, {}, 10000);
      ASSERT_EQ(pressed.exit_status, 0) << pressed.err;
      return;
    }
    // Found on the display by a title of its own.
    const std::string title = "closing-test-" + std::to_string(getpid());
    gtk_window_set_title(window(), title.c_str());
    // The title reaches the display from the main loop.
    std::string id;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto found = run_process(
              {"sh", "-c", "xdotool search --onlyvisible --name '^" + title + "$' | head -n 1 >&2"}, {}, 10000);
          id = found.err.substr(0, found.err.find('\n'));
          return !id.empty();
        },
        10000))
        << "the window manager does not show the window";
    // A loaded window manager may be between two focus changes when the
    // key comes, and then closes nothing: the key is pressed again until
    // the window has heard a close request, which is what is tested here.
    bool requested = false;
    const guint delete_event = g_signal_lookup("delete-event", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(
        delete_event, 0,
        +[](GSignalInvocationHint*, guint, const GValue*, gpointer seen) -> gboolean {
          *static_cast<bool*>(seen) = true;
          return TRUE;
        },
        &requested, nullptr);
    for (int attempt = 0; attempt < 3 && !requested; ++attempt) {
      const auto activated = run_process({"xdotool", "windowactivate", "--sync", id}, {}, 10000);
      EXPECT_EQ(activated.exit_status, 0) << activated.err;
      const auto pressed = run_process({"xdotool", "key", "alt+F4"}, {}, 10000);
      EXPECT_EQ(pressed.exit_status, 0) << pressed.err;
      wait_until([&] { return requested; }, 3000);
    }
    g_signal_remove_emission_hook(delete_event, hook);
    ASSERT_TRUE(requested) << "the window manager never passed Alt+F4 on";
  }


  // A click into the page, once the page has seen it: the engine sends a
  // page its input in turn, so a later request could overtake it.
  void click_into_page() {
    click_at(view(), 40, 40);
    ASSERT_TRUE(wait_until([&] { return run_js("return window.__clicked === true;") == true; }))
        << "the page never saw the click";
  }

  // The copies of typed text the program keeps, in the test's data folder.
  static int kept_copies() {
    const std::string folder = std::string(g_getenv("XDG_DATA_HOME")) + "/" + settings::kIdentifier + "/" +
                               runtime::kKeptTextFolder;
    int count = 0;
    if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir)) count += g_str_has_suffix(name, runtime::kKeptTextEnding);
      g_dir_close(dir);
    }
    return count;
  }

  bool window_stays_for(int milliseconds) {
    spin_for(milliseconds);
    return window() != nullptr;
  }
};

// The page's core kept busy for the test's span, as a build or an indexer
// does: the page then often answers a close request later than the engine
// waits. The web processes are held to one core with the busy loops, so
// that the load falls on the page and not on the tests that run alongside.
class LoadedMachine {
 public:
  LoadedMachine() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    std::size_t core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed)) ++core;
    if (core == CPU_SETSIZE) return;
    for (const pid_t pid : web_processes_below_this_one()) hold_to_core(pid, core);
    for (int i = 0; i < kLoops; ++i) {
      loops_.push_back(std::make_unique<BackgroundProgram>(
          std::vector<std::string>{"taskset", "-c", std::to_string(core), "sh", "-c", "while :; do :; done"},
          std::vector<std::string>{}));
    }
  }

 private:
  static constexpr int kLoops = 2;

  // Every thread of the process, as affinity is a thread's own.
  static void hold_to_core(pid_t pid, std::size_t core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    GDir* tasks = g_dir_open(("/proc/" + std::to_string(pid) + "/task").c_str(), 0, nullptr);
    if (!tasks) return;
    while (const char* task = g_dir_read_name(tasks)) sched_setaffinity(std::atoi(task), sizeof one, &one);
    g_dir_close(tasks);
  }

  std::vector<std::unique_ptr<BackgroundProgram>> loops_;  // killed when they go
};

// The page's web processes stopped (SIGSTOP), so that it cannot answer at
// all, and let go on when this goes.
class StoppedPage {
 public:
  StoppedPage() : stopped_(web_processes_below_this_one()) {
    for (const pid_t pid : stopped_) kill(pid, SIGSTOP);
  }
  ~StoppedPage() { go_on(); }
  void go_on() {
    for (const pid_t pid : stopped_) kill(pid, SIGCONT);
    stopped_.clear();
  }
  bool stopped_any() const { return !stopped_.empty(); }

 private:
  std::vector<pid_t> stopped_;
};

enum class Page { Answering, Stopped };

struct CloseRow {
  const char* name;
  Request request;
  std::optional<Request> again;  // asked while the question is open
  Page page;
};

constexpr CloseRow kCloses[] = {
    {"CloseButton", Request::CloseButton, {}, Page::Answering},
    {"AltF4", Request::WindowManager, {}, Page::Answering},
    {"CtrlW", Request::CtrlW, {}, Page::Answering},
    {"CtrlQ", Request::CtrlQ, {}, Page::Answering},
    {"DoubleAltF4", Request::WindowManager, Request::WindowManager, Page::Answering},
    {"AltF4ThenTheCloseButton", Request::WindowManager, Request::CloseButton, Page::Answering},
    {"StoppedCloseButton", Request::CloseButton, {}, Page::Stopped},
    {"StoppedAltF4", Request::WindowManager, {}, Page::Stopped},
    {"StoppedCtrlW", Request::CtrlW, {}, Page::Stopped},
    {"StoppedDoubleAltF4", Request::WindowManager, Request::WindowManager, Page::Stopped},
    {"StoppedCloseButtonTwice", Request::CloseButton, Request::CloseButton, Page::Stopped},
};

TEST_F(Closing, TypedTextIsNeverClosedWithoutAQuestionOnALoadedMachine) {
  const runtime::LeavePagePrompt texts = *shell::main_window_behaviour().leave_page;
  const std::string textarea = "return document.querySelector('textarea').value;";
  start_shell(kKeptPage);
  ASSERT_TRUE(wait_for_load());
  click_into_page();
  for (const guint key : {guint(GDK_KEY_h), guint(GDK_KEY_i)}) press_key(window(), key, GdkModifierType(0));
  ASSERT_TRUE(wait_until([&] { return run_js(textarea) == "hi"; })) << "typing did not reach the page";
  const LoadedMachine load;
  for (const CloseRow& row : kCloses) {
    SCOPED_TRACE(row.name);
    std::optional<StoppedPage> stopped;
    if (row.page == Page::Stopped) {
      stopped.emplace();
      ASSERT_TRUE(stopped->stopped_any()) << "no web process to stop";
    }
    ask_to_close(row.request);
    GtkDialog* question = wait_for_dialog();
    ASSERT_NE(question, nullptr) << "the window went without asking";
    if (row.page == Page::Stopped) {
      EXPECT_EQ(dialog_text(question), texts.not_answering);
    } else {
      // The engine may have stopped waiting for the busy page; then the
      // window asks itself.
      const std::string asked = dialog_text(question);
      EXPECT_TRUE(asked == texts.question || asked == texts.not_answering) << asked;
    }
    if (row.again) {
      // Alt+F4 goes to the active window, the question, which it closes
      // as the user staying; the close button brings the question forward.
      ask_to_close(*row.again, /*activate=*/false);
      ASSERT_TRUE(window_stays_for(500)) << "a second request closed the window";
      const auto open = dialogs_over(window());
      if (*row.again == Request::CloseButton) {
        EXPECT_EQ(open.size(), 1u) << "a second request asked again";
      }
      question = open.empty() ? nullptr : open.front();
      EXPECT_LE(open.size(), 1u);
    }
    if (question) {
      ASSERT_TRUE(press_button(question, without_mnemonics(texts.stay_button)));
    }
    if (stopped) stopped->go_on();
    ASSERT_TRUE(window_stays_for(500)) << "the window closed although the user stayed";
    // A page that was slow still answers the request it was sent; the
    // user stays again.
    while (GtkDialog* late = wait_for_dialog(allowed_ms(1000))) {
      EXPECT_EQ(dialog_text(late), texts.question);
      ASSERT_TRUE(press_button(late, without_mnemonics(texts.stay_button)));
      ASSERT_TRUE(window_stays_for(200));
    }
    EXPECT_EQ(run_js(textarea), "hi") << "the typed text was lost";
  }

  StoppedPage stopped;
  ask_to_close(Request::CtrlW);
  GtkDialog* question = wait_for_dialog();
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(press_button(question, without_mnemonics(texts.close_anyway_button)));
  EXPECT_TRUE(wait_until([&] { return window() == nullptr; })) << "the window stayed although the user closed it";
}

TEST_F(Closing, TheUserCanLeaveAPageThatAsksToBeKept) {
  const runtime::LeavePagePrompt texts = *shell::main_window_behaviour().leave_page;
  start_shell(kKeptPage);
  ASSERT_TRUE(wait_for_load());
  click_into_page();
  press_key(window(), GDK_KEY_h, GdkModifierType(0));
  ASSERT_TRUE(wait_until([&] { return run_js("return document.querySelector('textarea').value;") == "h"; }));
  ASSERT_TRUE(wait_until([&] { return kept_copies() == 1; })) << "the typed text was not kept";
  ask_to_close(Request::CtrlW);
  GtkDialog* question = wait_for_dialog();
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(press_button(question, without_mnemonics(texts.leave_button)));
  EXPECT_TRUE(wait_until([&] { return window() == nullptr; })) << "the window stayed although the user left";
  EXPECT_TRUE(wait_until([&] { return kept_copies() == 0; })) << "the copy outlived the user's choice to leave";
}

TEST_F(Closing, APageThatNeverAnswersDoesNotKeepTheWindow) {
  start_shell(kKeptPage);
  ASSERT_TRUE(wait_for_load());
  click_into_page();
  // The page's script never returns, so it cannot answer the close request.
  expect_web_process_exits();
  // The page says when its endless script begins; the message leaves
  // before the script takes the page's thread for good.
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view());
  ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(manager, "busy"));
  bool busy = false;
  g_signal_connect(manager, "script-message-received::busy", G_CALLBACK(+[](WebKitUserContentManager*,
                                                                             WebKitJavascriptResult*, gpointer flag) {
                     *static_cast<bool*>(flag) = true;
                   }),
                   &busy);
  webkit_web_view_evaluate_javascript(
      view(), "setTimeout(() => { window.webkit.messageHandlers.busy.postMessage(1); for (;;) {} }, 0);", -1,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(wait_until([&] { return busy; })) << "the page's script never began";
  g_signal_handlers_disconnect_by_data(manager, &busy);
  gtk_window_close(window());
  EXPECT_TRUE(wait_until([&] { return window() == nullptr; })) << "a busy page kept the window open";
}

TEST_F(Closing, AScriptsOwnWindowCloseLeavesTheWindow) {
  start_shell("<!doctype html><p>panel</p>");
  ASSERT_TRUE(wait_for_load());
  run_js("window.close(); return null;");
  EXPECT_TRUE(window_stays_for(500));
}

class ClosingWithoutQuestion : public Closing, public ::testing::WithParamInterface<RequestRow> {};

TEST_P(ClosingWithoutQuestion, APageWithoutALeaveHandlerClosesAtOnce) {
  start_shell(R"(<!doctype html><textarea autofocus></textarea>
    <script>addEventListener('mouseup', () => { window.__clicked = true; });</script>)");
  ASSERT_TRUE(wait_for_load());
  click_into_page();
  ask_to_close(GetParam().request);
  EXPECT_TRUE(wait_until([&] { return window() == nullptr; })) << "the window stayed";
}


// The session's end (SIGTERM, SIGHUP) and the exit after an installer end
// the program whatever the window is asking at the time.
enum class End { Terminate, HangUp, ExitRequest };

struct EndRow {
  const char* name;
  guint key;  // with Ctrl: what opens the window's question
  End end;
};

constexpr EndRow kEnds[] = {
    {"SigtermDuringTheLeavePageQuestion", GDK_KEY_w, End::Terminate},
    {"SighupDuringThePrintDialog", GDK_KEY_p, End::HangUp},
    {"ExitRequestDuringThePrintDialog", GDK_KEY_p, End::ExitRequest},
};

class EndingWhileAsking : public Closing, public ::testing::WithParamInterface<EndRow> {};

struct Ending {
  End end;
  runtime::ExitHandle exit;
};

gboolean end_now(gpointer data) {
  const auto& ending = *static_cast<Ending*>(data);
  if (ending.end == End::ExitRequest) {
    std::thread([exit = ending.exit] { exit.request_exit(0); }).join();
  } else {
    raise(ending.end == End::Terminate ? SIGTERM : SIGHUP);
  }
  return G_SOURCE_REMOVE;
}

gboolean end_with_failure(gpointer data) {
  static_cast<runtime::ExitHandle*>(data)->request_exit(99);
  return G_SOURCE_REMOVE;
}

TEST_P(EndingWhileAsking, TheLoopEndsWithStatusZero) {
  const EndRow& row = GetParam();
  start_shell(kKeptPage);
  ASSERT_TRUE(wait_for_load());
  click_into_page();
  // Typed text, as a user's unsaved work is: the engine asks before leaving
  // only a page the user has interacted with, and a key always counts.
  press_key(window(), GDK_KEY_h, GdkModifierType(0));
  ASSERT_TRUE(wait_until([&] { return run_js("return document.querySelector('textarea').value;") == "h"; }))
      << "typing did not reach the page";
  ASSERT_TRUE(wait_until([&] { return kept_copies() == 1; })) << "the typed text was not kept";
  press_key(window(), row.key, GDK_CONTROL_MASK);
  ASSERT_NE(wait_for_dialog(), nullptr);

  // Sent once the loop runs, which is when the program listens for them.
  Ending ending{row.end, app().exit_handle()};
  g_idle_add(end_now, &ending);
  // Should the loop not end, this ends it with a code of its own.
  const guint guard = g_timeout_add_seconds(20, end_with_failure, &ending.exit);
  EXPECT_EQ(app().run(), 0);
  g_source_remove(guard);
  if (row.end != End::ExitRequest) {
    EXPECT_EQ(window(), nullptr) << "the window outlived the session";
  }
  // The session's end is no choice of the user's: the next start offers it.
  EXPECT_EQ(kept_copies(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndingWhileAsking, ::testing::ValuesIn(kEnds),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

INSTANTIATE_TEST_SUITE_P(Requests, ClosingWithoutQuestion, ::testing::ValuesIn(kRequests),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace kelto::testing
