// A speech program that hangs, dawdles or dies while the window waits for
// it: the whole program, as a user runs it, answers the page within the
// wait's deadline and ends with status 0 when the session asks it to.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelto/speech/speech.h"

namespace kelto::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Loaded machines and sanitizer builds; what matters is that the answer
// comes at all, long before the minute a hung program would hold it.
constexpr milliseconds kMargin{3000};
constexpr char kStall[] = "echo $$ >> \"$pids\"; /bin/sleep 60";

struct Row {
  const char* name;
  std::string which_first;   // shell lines `which` runs first
  std::string cancel_first;  // and `spd-say -C`
  milliseconds deadline;
  std::string answer;  // the page's title once tts_stop has answered
};

// Fake `which` and `spd-say`; the stalling ones log their numbers to "pids".
void write_fakes(const TempDir& dir, const Row& row) {
  const std::string pids = "pids='" + dir.file("pids") + "'\n";
  g_mkdir_with_parents(dir.file("bin").c_str(), 0700);
  write_script(dir.file("bin/which"), "#!/bin/sh\n" + pids + row.which_first + "\nexit 0\n");
  write_script(dir.file("bin/spd-say"),
               "#!/bin/sh\n" + pids + "if [ \"$1\" = -C ]; then :\n" + row.cancel_first + "\nfi\nexit 0\n");
}

std::vector<std::string> environment_for(const TempDir& dir) {
  std::ofstream(dir.file("page.html"))
      << "<!doctype html><script>document.title = 'calling';"
         "window.__KELTO__.core.invoke('tts_stop').then("
         "  v => { document.title = 'answered ' + JSON.stringify(v); },"
         "  e => { document.title = 'answered ' + e; });</script>";
  const char* path = g_getenv("PATH");
  g_mkdir_with_parents(dir.file("home").c_str(), 0700);
  return {"PATH=" + dir.file("bin") + ":" + (path ? path : ""),
          "HOME=" + dir.file("home"),
          "XDG_DATA_HOME=" + dir.file("home/data"),
          "XDG_CACHE_HOME=" + dir.file("home/cache"),
          "KELTO_TEST_SAY_TITLES=1",
          "KELTO_TEST_HTML_FILE=" + dir.file("page.html"),
          std::string("KELTO_TEST_BASE_URI=") + kPanelUri};
}

std::vector<pid_t> logged_pids(const TempDir& dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir.file("pids"));
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

bool group_gone(pid_t group) {
  return poll_until("the fakes' process group is not this process's child; its end is seen only from outside",
                    [&] { return kill(-group, 0) != 0; });
}

// Each way a speech program can fail its deadline is the speech commands'
// own table; here the whole program meets the two that wait longest, as a
// user's window does.
std::vector<Row> rows() {
  return {
      {"which hangs", kStall, "", speech::kProbeDeadline,
       "answered which did not answer within 1000 ms and was stopped; speech is not available now"},
      {"cancel hangs", "", kStall, speech::kCancelDeadline,
       "answered spd-say did not answer within 2000 ms and was stopped; speech is not available now"},
  };
}

TEST(SpeechDeadlines, TheWindowAnswersWithinTheDeadlineWhateverTheSpeechProgramDoes) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_fakes(dir, row);
    BackgroundProgram program({test_shell_executable()}, environment_for(dir));
    ASSERT_TRUE(program.wait_for_output("kelto-test-title: calling", 60000)) << program.err();
    const auto asked = Clock::now();
    ASSERT_TRUE(program.wait_for_output("kelto-test-title: answered", 60000)) << program.err();
    EXPECT_LT(Clock::now() - asked, row.deadline + kMargin);
    EXPECT_NE(program.err().find("kelto-test-title: " + row.answer + "\n"), std::string::npos) << program.err();
    for (const pid_t pid : logged_pids(dir)) EXPECT_TRUE(group_gone(pid)) << "group " << pid;
    program.send(SIGTERM);
    const ProcessOutcome ended = program.wait(30000);
    EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.err;
  }
}

TEST(SpeechDeadlines, SigtermDuringAHungWaitEndsTheProgramAtOnceWithStatusZero) {
  for (const Row& row : rows()) {
    if (row.which_first != kStall && row.cancel_first != kStall) continue;
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_fakes(dir, row);
    BackgroundProgram program({test_shell_executable()}, environment_for(dir));
    ASSERT_TRUE(program.wait_for_output("kelto-test-title: calling", 60000)) << program.err();
    // The fake logs its number once it has started to hang.
    ASSERT_TRUE(poll_until("the fake, another process, writes its number to a file",
                           [&] { return !logged_pids(dir).empty(); }, 30000))
        << program.err();
    const auto sent = Clock::now();
    program.send(SIGTERM);
    const ProcessOutcome ended = program.wait(30000);
    EXPECT_LT(Clock::now() - sent, row.deadline + kMargin);
    EXPECT_TRUE(ended.exited && ended.exit_status == 0) << "signal " << ended.signal << "\n" << ended.err;
    for (const pid_t pid : logged_pids(dir)) EXPECT_TRUE(group_gone(pid)) << "group " << pid;
  }
}

// Five speaks in a row while `spd-say -C` hangs: each waits out the cancel's
// deadline, one after another, while the window goes on answering. The page
// makes a trivial call every few milliseconds until all five have answered
// and counts, for each speak still waiting, the trivial calls that were
// sent and answered while it waited; a window that waited on speech would
// answer none of them before the last speak.
TEST(SpeechDeadlines, AHungSpeechProgramNeverHoldsTheWindow) {
  TempDir dir;
  write_fakes(dir, Row{"cancel hangs", "", kStall, speech::kCancelDeadline, ""});
  auto env = environment_for(dir);
  std::ofstream(dir.file("page.html")) << R"(<!doctype html><script>
    document.title = 'calling';
    (async () => {
      const invoke = window.__KELTO__.core.invoke;
      const speaks = [];
      const texts = [];
      for (let i = 0; i < 5; ++i) {
        invoke('tts_speak', {text: 'utterance ' + i}).then(
            (v) => { speaks.push(i); texts.push(v); }, (e) => { speaks.push(i); texts.push(e); });
      }
      const between = [0, 0, 0, 0, 0];
      let slowest = 0;
      while (speaks.length < 5) {
        const waiting = speaks.length;
        const sent = performance.now();
        await invoke('app.name');
        slowest = Math.max(slowest, performance.now() - sent);
        if (speaks.length === waiting) between[waiting]++;
        await new Promise((r) => setTimeout(r, 10));
      }
      document.title = 'answered ' + JSON.stringify({speaks, texts, between, slowest: Math.round(slowest)});
    })();</script>)";
  BackgroundProgram program({test_shell_executable()}, env);
  ASSERT_TRUE(program.wait_for_output("kelto-test-title: answered", 120000)) << program.err();
  const std::string err = program.err();
  const auto at = err.find("kelto-test-title: answered ") + std::string("kelto-test-title: answered ").size();
  const auto seen = nlohmann::json::parse(err.substr(at, err.find('\n', at) - at));
  EXPECT_EQ(seen["speaks"], nlohmann::json({0, 1, 2, 3, 4})) << "answers in the order of the calls";
  const std::string cancel_late =
      "spd-say did not answer within 2000 ms and was stopped; speech is not available now";
  EXPECT_EQ(seen["texts"], nlohmann::json(std::vector<std::string>(5, cancel_late)));
  for (std::size_t waiting = 0; waiting < 5; ++waiting) {
    EXPECT_GT(seen["between"][waiting].get<int>(), 0) << "nothing answered while speak " << waiting << " waited";
  }
  std::printf("slowest trivial call while speech hung: %d ms\n", seen["slowest"].get<int>());
  RecordProperty("slowest_trivial_call_ms", seen["slowest"].get<int>());
  for (const pid_t pid : logged_pids(dir)) EXPECT_TRUE(group_gone(pid)) << "group " << pid;
  program.send(SIGTERM);
  const ProcessOutcome ended = program.wait(30000);
  EXPECT_TRUE(ended.exited && ended.exit_status == 0) << ended.err;
}

}  // namespace
}  // namespace kelto::testing
