// The speech commands against fake `which` and `spd-say` programs that are the
// only entries on PATH and record how they were started.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelto/speech/speech.h"

namespace kelto::speech {
namespace {

namespace fs = std::filesystem;

// One recorded start: {program, output, arg1, arg2, ...}, where output is
// "null" when standard output and error both went to /dev/null, "open" when
// neither did, "mixed" otherwise.
using Call = std::vector<std::string>;

constexpr char kFieldEnd = '\037';
constexpr char kRecordEnd = '\036';

// Every fake logs through the same lines; the shell builtins keep them free
// of any program on PATH.
std::string fake_script(const std::string& name, const std::string& log, const std::string& body) {
  return "#!/bin/sh\n"
         "out=open\n"
         "if [ /proc/$$/fd/1 -ef /dev/null ] && [ /proc/$$/fd/2 -ef /dev/null ]; then out=null\n"
         "elif [ /proc/$$/fd/1 -ef /dev/null ] || [ /proc/$$/fd/2 -ef /dev/null ]; then out=mixed; fi\n"
         "printf '%s\\037' '" + name + "' \"$out\" \"$@\" >> '" + log + "'\n"
         "printf '\\036' >> '" + log + "'\n" + body;
}

struct FakeOptions {
  bool with_which = true;
  // The fake which's exit status, or a kill by a signal when absent.
  std::optional<int> which_status = 0;
  bool with_spd_say = true;
};

// Shell lines that `which`, and the cancel step, run before they end: a
// stall, a delay, a death. "$pids" names a file they may log to.
struct Stalls {
  std::string which_first;
  std::string cancel_first;
};

// A temporary directory holding the fake programs and their shared log.
class FakeBin {
 public:
  explicit FakeBin(FakeOptions options = {}, const Stalls& stalls = {}) {
    std::string pattern = (fs::temp_directory_path() / "kelto-speech-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    log_ = (dir_ / "log").string();
    std::ofstream(log_).close();
    if (options.with_which) {
      const std::string end = options.which_status ? "exit " + std::to_string(*options.which_status) + "\n"
                                                   : "kill -9 $$\n";
      write_program("which", fake_script("which", log_, with_pids(stalls.which_first) + end));
    }
    if (options.with_spd_say) {
      // A speech start waits on the "hold" pipe when the test has made one,
      // so a test can show that tts_speak returns while speech still runs.
      write_program("spd-say", fake_script("spd-say", log_,
                                           "if [ \"$1\" = -C ]; then :\n" +
                                               with_pids(stalls.cancel_first) + "fi\n"
                                               "if [ \"$1\" != -C ] && [ -p '" + hold_path() + "' ]; then\n"
                                           "  read line < '" + hold_path() + "'\n"
                                           "fi\n"));
    }
  }
  ~FakeBin() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  std::string dir() const { return dir_.string(); }
  // The process numbers that the stalling fakes logged.
  std::vector<pid_t> logged_pids() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_ / "pids");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  std::string hold_path() const { return (dir_ / "hold").string(); }

  std::vector<Call> calls() const {
    std::vector<Call> calls;
    std::istringstream records(read_log());
    for (std::string record; std::getline(records, record, kRecordEnd);) {
      Call call;
      std::istringstream fields(record);
      for (std::string field; std::getline(fields, field, kFieldEnd);) call.push_back(field);
      calls.push_back(call);
    }
    return calls;
  }

  // Speech processes are not waited for; their records come when they do.
  std::vector<Call> wait_for_calls(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (record_count() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return calls();
  }

 private:
  std::string read_log() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::size_t record_count() const {
    const std::string text = read_log();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), kRecordEnd));
  }

  std::string with_pids(const std::string& lines) const {
    return lines.empty() ? "" : "pids='" + (dir_ / "pids").string() + "'\n" + lines + "\n";
  }

  void write_program(const std::string& name, const std::string& script) const {
    const fs::path path = dir_ / name;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path dir_;
  std::string log_;
};

bool same_file(int fd, const char* path) {
  struct stat a{};
  struct stat b{};
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the cancel step's inherited output looks like from inside it.
std::string inherited_output() {
  const bool out = same_file(STDOUT_FILENO, "/dev/null");
  const bool err = same_file(STDERR_FILENO, "/dev/null");
  return out && err ? "null" : (out || err ? "mixed" : "open");
}

const Call kProbe{"which", "null", "spd-say"};
Call cancel() { return {"spd-say", inherited_output(), "-C"}; }

Call speech(std::vector<std::string> args) {
  Call call{"spd-say", "null"};
  call.insert(call.end(), args.begin(), args.end());
  return call;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs `body` in a forked child and gives its exit status; available()'s
// cache belongs to the process, so each case needs a process of its own.
int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Children of this process in /proc, in any state, zombies included.
std::vector<std::string> child_processes() {
  const std::string self = std::to_string(getpid());
  std::vector<std::string> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat_line;
    if (!std::getline(in, stat_line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so read after its ')'.
    std::istringstream rest(stat_line.substr(stat_line.rfind(')') + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == self) children.push_back(name + " " + state);
  }
  return children;
}

class SpeechCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  static void use_path(const FakeBin& bin) { setenv("PATH", bin.dir().c_str(), 1); }

 private:
  std::string saved_path_;
};

TEST_F(SpeechCommands, SpeakProbesCancelsThenStartsSpeechWithoutWaiting) {
  FakeBin bin;
  use_path(bin);
  ASSERT_EQ(mkfifo(bin.hold_path().c_str(), 0600), 0);

  const auto result = speak({"سلام", "fa-IR", 1.0f});

  // The fake speech process is blocked on the hold pipe until released here,
  // so having got this far means speak() did not wait for it.
  ASSERT_TRUE(result.ok()) << result.error();
  const int hold = open(bin.hold_path().c_str(), O_WRONLY);
  ASSERT_GE(hold, 0);
  ASSERT_EQ(write(hold, "\n", 1), 1);
  close(hold);
  EXPECT_EQ(bin.wait_for_calls(3),
            (std::vector<Call>{kProbe, cancel(), speech({"-r", "0", "-l", "fa", "--", "سلام"})}));
}

TEST_F(SpeechCommands, SpeechArguments) {
  const std::string astral = "\U0001F600";
  struct Row {
    const char* name;
    SpeechRequest request;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"underscore language", {"hi", "en_US", 1.0f}, {"-r", "0", "-l", "en", "--", "hi"}},
      {"bare language", {"hi", "fa", 1.0f}, {"-r", "0", "-l", "fa", "--", "hi"}},
      {"empty language", {"hi", "", 1.0f}, {"-r", "0", "-l", "", "--", "hi"}},
      {"no language", {"hi", std::nullopt, 1.0f}, {"-r", "0", "--", "hi"}},
      {"rate", {"hi", std::nullopt, 1.5f}, {"-r", "50", "--", "hi"}},
      {"negative rate", {"hi", std::nullopt, 0.5f}, {"-r", "-50", "--", "hi"}},
      {"text that looks like an option", {"-C now", std::nullopt, 1.0f}, {"-r", "0", "--", "-C now"}},
      {"long text cut", {repeat("a", 1000), std::nullopt, 1.0f}, {"-r", "0", "--", repeat("a", 400)}},
      {"astral text cut", {repeat(astral, 401), std::nullopt, 1.0f}, {"-r", "0", "--", repeat(astral, 400)}},
      {"cut text is passed untrimmed", {"  hi\n", std::nullopt, 1.0f}, {"-r", "0", "--", "  hi\n"}},
  };
  for (const auto& row : rows) {
    FakeBin bin;
    use_path(bin);
    const auto result = speak(row.request);
    ASSERT_TRUE(result.ok()) << row.name << ": " << result.error();
    EXPECT_EQ(bin.wait_for_calls(3), (std::vector<Call>{kProbe, cancel(), speech(row.expected)})) << row.name;
  }
}

TEST_F(SpeechCommands, BlankTextRunsOnlyTheProbe) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"empty", ""},
      {"spaces and line breaks", "  \n\r\n\t "},
      {"no-break and ideographic spaces", "\u00A0\u3000\u2028"},
      {"blank within the first 400 characters", repeat(" ", 400) + "hello"},
  };
  for (const auto& row : rows) {
    FakeBin bin;
    use_path(bin);
    const auto result = speak({row.text, "fa-IR", 1.0f});
    ASSERT_TRUE(result.ok()) << row.name << ": " << result.error();
    EXPECT_EQ(bin.calls(), std::vector<Call>{kProbe}) << row.name;
  }
}

TEST_F(SpeechCommands, EachSpeakCancelsThePreviousSpeech) {
  FakeBin bin;
  use_path(bin);
  ASSERT_TRUE(speak({"one", std::nullopt, 1.0f}).ok());
  bin.wait_for_calls(3);
  ASSERT_TRUE(speak({"two", std::nullopt, 1.0f}).ok());
  EXPECT_EQ(bin.wait_for_calls(6), (std::vector<Call>{kProbe, cancel(), speech({"-r", "0", "--", "one"}), kProbe,
                                                      cancel(), speech({"-r", "0", "--", "two"})}));
}

TEST_F(SpeechCommands, StopProbesThenCancels) {
  FakeBin bin;
  use_path(bin);
  stop();
  EXPECT_EQ(bin.calls(), (std::vector<Call>{kProbe, cancel()}));
}

TEST_F(SpeechCommands, WithoutSpdSayNothingButTheProbeRuns) {
  FakeBin bin({.which_status = 1, .with_spd_say = false});
  use_path(bin);

  const auto spoken = speak({"hello", "fa-IR", 1.0f});
  ASSERT_FALSE(spoken.ok());
  EXPECT_EQ(spoken.error(), "no tts backend");
  const auto blank = speak({"  ", "fa-IR", 1.0f});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "no tts backend");
  stop();

  EXPECT_EQ(bin.calls(), (std::vector<Call>{kProbe, kProbe, kProbe}));
}

TEST_F(SpeechCommands, SpdSayGoneAfterTheProbeGivesTheOsErrorText) {
  // `which` still says yes, but there is no spd-say to start.
  FakeBin bin({.which_status = 0, .with_spd_say = false});
  use_path(bin);
  const auto result = speak({"hello", "fa-IR", 1.0f});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  stop();
  EXPECT_EQ(bin.calls(), (std::vector<Call>{kProbe, kProbe}));
}

TEST_F(SpeechCommands, ProbeSaysYesOnlyForANormalZeroExit) {
  struct Row {
    const char* name;
    FakeOptions options;
    bool expected;
  };
  const Row rows[] = {
      {"found", {.which_status = 0}, true},
      {"not found", {.which_status = 1}, false},
      {"which killed by a signal", {.which_status = std::nullopt}, false},
      {"no which at all", {.with_which = false}, false},
  };
  for (const auto& row : rows) {
    FakeBin bin(row.options);
    use_path(bin);
    EXPECT_EQ(probe_spd_say(), row.expected) << row.name;
  }
}

// A probe that did not answer in time is no answer: the next call asks
// again.
TEST_F(SpeechCommands, AvailableKeepsItsFirstAnswerForTheProcess) {
  struct Row {
    const char* name;
    FakeOptions first;
    Stalls first_stalls;
    FakeOptions later;
    int answers;  // bit 0 for the first answer, bit 1 for the later one
    bool later_probed;
  };
  const Row rows[] = {
      {"installed, then removed", {}, {}, {.which_status = 1, .with_spd_say = false}, 3, false},
      {"missing, then installed", {.which_status = 1, .with_spd_say = false}, {}, {}, 0, false},
      {"timed out, then found", {}, {"/bin/sleep 30", ""}, {}, 2, true},
  };
  for (const auto& row : rows) {
    FakeBin first(row.first, row.first_stalls);
    FakeBin later(row.later);
    const int answers = run_in_child([&] {
      setenv("PATH", first.dir().c_str(), 1);
      const bool before = available();
      setenv("PATH", later.dir().c_str(), 1);
      const bool after = available();
      return (before ? 1 : 0) | (after ? 2 : 0);
    });
    EXPECT_EQ(answers, row.answers) << row.name;
    EXPECT_EQ(first.calls(), std::vector<Call>{kProbe}) << row.name;
    EXPECT_EQ(later.calls(), row.later_probed ? std::vector<Call>{kProbe} : std::vector<Call>{}) << row.name;
  }
}

TEST_F(SpeechCommands, FinishedSpeechLeavesNoChildProcesses) {
  constexpr std::size_t kSpeaks = 50;
  FakeBin bin;
  use_path(bin);
  for (std::size_t i = 0; i < kSpeaks; ++i) ASSERT_TRUE(speak({"hello", std::nullopt, 1.0f}).ok()) << i;
  // Three starts per speak; the last records come from the detached speech.
  const auto calls = bin.wait_for_calls(3 * kSpeaks);
  EXPECT_EQ(calls.size(), 3 * kSpeaks);
  // The main loop reaps every finished speech process, so none lingers as a
  // zombie however long the session runs.
  for (int i = 0; i < 3000 && !child_processes().empty(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  EXPECT_EQ(child_processes(), std::vector<std::string>{});
}

// A fake that stalls logs its number, then waits on a program of its own,
// so that a kill of the fake alone would leave that one running.
constexpr char kStall[] = "echo $$ >> \"$pids\"; /bin/sleep 30";

TEST_F(SpeechCommands, ProgramsThatHangAreStoppedAtTheirDeadline) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    Stalls stalls;
    milliseconds deadline;  // the wait the call should take at most
    std::optional<std::string> speak_error;
    std::optional<std::string> stop_error;
    bool speaks;
  };
  // The page's texts as the page reads them, not as the code builds them.
  const std::string which_late = "which did not answer within 1000 ms and was stopped; speech is not available now";
  const std::string cancel_late =
      "spd-say did not answer within 2000 ms and was stopped; speech is not available now";
  ASSERT_EQ(kProbeDeadline, milliseconds(1000));
  ASSERT_EQ(kCancelDeadline, milliseconds(2000));
  const Row rows[] = {
      {"which hangs", {kStall, ""}, kProbeDeadline, which_late, which_late, false},
      {"cancel hangs", {"", kStall}, kCancelDeadline, cancel_late, cancel_late, false},
      {"cancel is slow", {"", "/bin/sleep 0.3"}, kCancelDeadline, std::nullopt, std::nullopt, true},
      {"cancel dies", {"", "kill -9 $$"}, kCancelDeadline, std::nullopt, std::nullopt, true},
      {"which dies", {"kill -9 $$", ""}, kProbeDeadline, "no tts backend", std::nullopt, false},
  };
  // Room for a loaded machine; what matters is that the wait ends at all.
  constexpr milliseconds kMargin{1500};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBin bin({}, row.stalls);
    use_path(bin);
    for (const bool speaking : {true, false}) {
      const auto started = std::chrono::steady_clock::now();
      const Result<Unit> result = speaking ? speak({"hello", std::nullopt, 1.0f}) : stop();
      const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_LT(took, row.deadline + kMargin) << (speaking ? "speak" : "stop");
      const auto& expected = speaking ? row.speak_error : row.stop_error;
      EXPECT_EQ(result.ok() ? std::nullopt : std::optional<std::string>(result.error()), expected)
          << (speaking ? "speak" : "stop");
    }
    // The stalled fake and what it waited on are gone. The fake's own child
    // passes to init when the fake dies, and init reaps it in its own time.
    for (const pid_t pid : bin.logged_pids()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) g_usleep(10000);
      EXPECT_NE(kill(-pid, 0), 0) << "group " << pid << " outlived its wait";
    }
    const auto calls = bin.wait_for_calls(row.speaks ? 5 : 0);
    const bool spoke = std::any_of(calls.begin(), calls.end(),
                                   [](const Call& c) { return c.size() > 2 && c[0] == "spd-say" && c[2] == "-r"; });
    EXPECT_EQ(spoke, row.speaks);
  }
}

}  // namespace
}  // namespace kelto::speech
