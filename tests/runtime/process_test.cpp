// Children that are waited for: their ends as reported, the deadline that
// kills them with what they started, and the program's end that kills what
// is still waited for. The children are fake programs first on PATH.

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelto/runtime/process.h"

namespace kelto {
namespace {

using std::chrono::milliseconds;

// A folder of fake programs put first on PATH, removed with the test.
class WaitedChild : public ::testing::Test {
 protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("kelto-child-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    const char* path = g_getenv("PATH");
    saved_path_ = path ? path : "";
    g_setenv("PATH", (dir_ + ":" + saved_path_).c_str(), TRUE);
  }
  void TearDown() override {
    g_setenv("PATH", saved_path_.c_str(), TRUE);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A fake that writes its arguments, one a line, to "<name>.args", then
  // runs `body`.
  void fake(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << path << ".args'\n" << body << "\n";
    g_chmod(path.c_str(), 0755);
  }
  std::string recorded(const std::string& name) const {
    char* text = nullptr;
    if (!g_file_get_contents((dir_ + "/" + name + ".args").c_str(), &text, nullptr, nullptr)) return {};
    std::string recorded_text = text;
    g_free(text);
    return recorded_text;
  }
  // A fake given kStall writes its number into this pipe; reading it waits
  // until the fake has started to stall.
  std::string pid_pipe() {
    const std::string path = dir_ + "/pid";
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    return path;
  }
  pid_t stalling_pid() {
    pid_t pid = 0;
    std::ifstream(pid_pipe()) >> pid;
    return pid;
  }

  // Runs the child through the main loop, as the window's thread does, and
  // says whether the report came from inside the call (it must not).
  Result<ProcessExit> run_through_loop(const ProcessSpec& spec, bool& reported_inside) {
    std::optional<Result<ProcessExit>> ended;
    run_child(spec, [&ended](Result<ProcessExit> exit) { ended = std::move(exit); });
    reported_inside = ended.has_value();
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    return std::move(*ended);
  }

  std::string dir_;
  std::string saved_path_;
};

// Whether the process group `group` is gone; a killed group's members may
// take a moment to be reaped by whoever inherited them.
bool group_gone(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) g_usleep(10000);
  return kill(-group, 0) != 0;
}

TEST_F(WaitedChild, ReportsHowTheChildEndedAndWhatItWrote) {
  struct Row {
    const char* name;
    const char* body;
    ChildOutput output;
    bool exited_normally;
    int status;
    int signal;
    const char* out;
    const char* err;
  };
  const Row rows[] = {
      {"exits at once", "exit 0", ChildOutput::Null, true, 0, 0, "", ""},
      {"fails", "exit 3", ChildOutput::Null, true, 3, 0, "", ""},
      {"is killed", "kill -9 $$", ChildOutput::Null, false, 0, SIGKILL, "", ""},
      {"writes", "echo to-out; echo to-err >&2; exit 1", ChildOutput::Capture, true, 1, 0, "to-out\n", "to-err\n"},
      {"writes nothing it is not asked for", "echo to-out; echo to-err >&2", ChildOutput::Null, true, 0, 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake("fake-child", row.body);
    const ProcessSpec spec{{"fake-child", "-x", "two words"}, row.output, milliseconds(60000)};
    for (const bool on_a_worker : {false, true}) {
      SCOPED_TRACE(on_a_worker ? "waited for here" : "through the main loop");
      bool reported_inside = false;
      const Result<ProcessExit> ended = on_a_worker ? run_and_wait(spec) : run_through_loop(spec, reported_inside);
      EXPECT_FALSE(reported_inside);
      ASSERT_TRUE(ended.ok()) << ended.error();
      EXPECT_EQ(ended.value().exited_normally, row.exited_normally);
      EXPECT_EQ(ended.value().status, row.status);
      EXPECT_EQ(ended.value().signal, row.signal);
      EXPECT_FALSE(ended.value().timed_out);
      EXPECT_EQ(ended.value().out, row.out);
      EXPECT_EQ(ended.value().err, row.err);
      EXPECT_EQ(recorded("fake-child"), "-x\ntwo words\n");
    }
  }
}

// The fake says its number, then waits on a program of its own, which a
// kill of the fake alone would leave running.
constexpr char kStall[] = "echo $$ > \"$pid\"; /bin/sleep 30; exit 0";

// Waits through the main loop for a child that was started already.
Result<ProcessExit> ended_through_loop(std::optional<Result<ProcessExit>>& ended) {
  while (!ended) g_main_context_iteration(nullptr, TRUE);
  return std::move(*ended);
}

TEST_F(WaitedChild, TheDeadlineKillsTheChildWithWhatItStartedAndSaysSo) {
  fake("fake-child", "pid='" + pid_pipe() + "'\n" + kStall);
  for (const ChildOutput output : {ChildOutput::Null, ChildOutput::Capture}) {
    SCOPED_TRACE(output == ChildOutput::Null ? "output to /dev/null" : "output captured");
    std::optional<Result<ProcessExit>> ended;
    run_child(ProcessSpec{{"fake-child"}, output, milliseconds(200)},
              [&ended](Result<ProcessExit> exit) { ended = std::move(exit); });
    // The deadline runs from the main loop, so it cannot pass before this.
    const pid_t stalling = stalling_pid();
    const Result<ProcessExit> exit = ended_through_loop(ended);
    ASSERT_TRUE(exit.ok()) << exit.error();
    EXPECT_TRUE(exit.value().timed_out);
    EXPECT_FALSE(exit.value().exited_normally);
    EXPECT_TRUE(group_gone(stalling)) << "the sleep it started outlived the deadline";
  }
  // Waited for on this thread, the same deadline holds.
  fake("fake-child", "/bin/sleep 30");
  const Result<ProcessExit> here = run_and_wait(ProcessSpec{{"fake-child"}, ChildOutput::Null, milliseconds(200)});
  ASSERT_TRUE(here.ok()) << here.error();
  EXPECT_TRUE(here.value().timed_out);
}

TEST_F(WaitedChild, AMissingProgramIsAFailedStartReportedThroughTheLoop) {
  const ProcessSpec spec{{"kelto-no-such-program"}, ChildOutput::Capture, milliseconds(60000)};
  bool reported_inside = false;
  const Result<ProcessExit> ended = run_through_loop(spec, reported_inside);
  EXPECT_FALSE(reported_inside);
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(ended.error().find("kelto-no-such-program"), std::string::npos) << ended.error();
  const Result<ProcessExit> here = run_and_wait(spec);
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(here.error(), ended.error());
}

TEST_F(WaitedChild, TheProgramsEndKillsWhatIsStillWaitedFor) {
  fake("fake-child", "pid='" + pid_pipe() + "'\n" + kStall);
  std::optional<Result<ProcessExit>> ended;
  run_child(ProcessSpec{{"fake-child"}, ChildOutput::Null, std::nullopt},
            [&ended](Result<ProcessExit> exit) { ended = std::move(exit); });
  const pid_t stalling = stalling_pid();
  end_running_children();
  const Result<ProcessExit> exit = ended_through_loop(ended);
  ASSERT_TRUE(exit.ok()) << exit.error();
  EXPECT_FALSE(exit.value().exited_normally);
  EXPECT_EQ(exit.value().signal, SIGKILL);
  EXPECT_FALSE(exit.value().timed_out);
  EXPECT_TRUE(group_gone(stalling));
}

}  // namespace
}  // namespace kelto
