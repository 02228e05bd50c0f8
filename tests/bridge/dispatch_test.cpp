#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_app.h"
#include "kelto/bridge/dispatch.h"

namespace {

namespace fs = std::filesystem;
using kelto::Result;
using kelto::Unit;
using kelto::bridge::CommandBodies;
using kelto::bridge::dispatch;
using kelto::bridge::dispatch_with;
using kelto::bridge::testing::CallOutcome;
using kelto::bridge::testing::FakeApp;
using kelto::bridge::testing::run_call;
using kelto::runtime::Bytes;
using kelto::runtime::Invocation;
using kelto::runtime::Payload;
using nlohmann::json;

// --- The table and the decoding, with recording stand-ins for the bodies ----

// What the stand-in bodies saw, in order; the fake app's events and exit
// requests are appended by the test after each call.
std::vector<std::string> body_log;

std::string or_none(const std::optional<std::string>& value) { return value ? *value : "<none>"; }

const CommandBodies kRecordingBodies{
    [] {
      body_log.emplace_back("available");
      return true;
    },
    [](const kelto::speech::SpeechRequest& r) -> Result<Unit> {
      body_log.push_back("speak text=" + r.text + " lang=" + or_none(r.lang) +
                         " rate=" + std::to_string(r.rate));
      if (r.text == "fail") return kelto::fail("no tts backend");
      if (r.text == "throw") throw std::runtime_error("boom");
      return Unit{};
    },
    []() -> Result<Unit> {
      body_log.emplace_back("stop");
      return Unit{};
    },
    [](kelto::update::UpdateSlot&, std::string filename, std::uint64_t total, kelto::update::BeginAnswer begun) {
      body_log.push_back("begin " + filename + " " + std::to_string(total));
      begun("/staged/" + filename);
    },
    [](kelto::update::UpdateSlot&, std::string_view data,
       const kelto::update::ProgressSink& progress) -> Result<std::uint64_t> {
      body_log.push_back("chunk " + std::string(data));
      progress(kelto::update::UpdateProgress{data.size(), 8, 50});
      return std::uint64_t{data.size()};
    },
    [](kelto::update::UpdateSlot&, kelto::update::ExitRequest request_exit,
       kelto::update::IdentityRelease, kelto::runtime::GObjectPtr<GAppLaunchContext>,
       kelto::update::InstallAnswer answer) {
      body_log.emplace_back("install");
      request_exit.request_exit(0);
      answer(std::string("/staged/tool.AppImage"));
    },
};

struct DispatchRow {
  const char* name;
  const char* command;
  std::optional<json> payload;  // nullopt: a raw byte payload
  bool handled;
  bool ok;
  std::string answer;  // JSON text; ignored when not handled
  std::vector<std::string> log;
  bool with_slot = true;
};

std::string err(const std::string& text) { return json(text).dump(); }

std::vector<std::string> observed_log(FakeApp& app) {
  std::vector<std::string> log = body_log;
  for (const auto& [event, payload] : app.events) log.push_back("emit " + event + " " + payload);
  for (int code : app.exits->codes()) log.push_back("exit " + std::to_string(code));
  return log;
}

TEST(Dispatch, EveryPathAnswersExactlyOnceOrNotAtAll) {
  const std::string progress_event(kelto::update::kProgressEvent);
  const DispatchRow rows[] = {
      // Names outside the table are left to the runtime.
      {"upper case", "TTS_AVAILABLE", json::object(), false, false, "", {}},
      {"trailing blank", "tts_available ", json::object(), false, false, "", {}},
      {"prefix", "tts_availabl", json::object(), false, false, "", {}},
      {"empty name", "", json::object(), false, false, "", {}},
      {"other case of update", "kelto_update_Begin", json::object(), false, false, "", {}},
      // Commands without arguments ignore any payload.
      {"available {}", "tts_available", json::object(), true, true, "true", {"available"}},
      {"available extra members", "tts_available", json{{"x", 1}, {"text", nullptr}}, true, true,
       "true", {"available"}},
      {"available array", "tts_available", json::array({1, 2}), true, true, "true", {"available"}},
      {"available bytes", "tts_available", std::nullopt, true, true, "true", {"available"}},
      {"stop {}", "tts_stop", json::object(), true, true, "null", {"stop"}},
      {"stop array", "tts_stop", json::array(), true, true, "null", {"stop"}},
      {"stop bytes", "tts_stop", std::nullopt, true, true, "null", {"stop"}},
      {"install {}", "kelto_update_install", json::object(), true, true,
       "\"/staged/tool.AppImage\"", {"install", "exit 0"}},
      {"install array", "kelto_update_install", json::array(), true, true,
       "\"/staged/tool.AppImage\"", {"install", "exit 0"}},
      {"install bytes", "kelto_update_install", std::nullopt, true, true,
       "\"/staged/tool.AppImage\"", {"install", "exit 0"}},
      // Speaking: decoding in table order, the first failure ends the call.
      {"speak decoded", "tts_speak", json::parse(R"({"text":"hi","lang":"fa-IR","rate":2})"), true,
       true, "null", {"speak text=hi lang=fa-IR rate=2.000000"}},
      {"speak defaults", "tts_speak", json::parse(R"({"text":"hi","lang":null,"rate":null})"),
       true, true, "null", {"speak text=hi lang=<none> rate=1.000000"}},
      {"speak without text, bad lang and rate", "tts_speak",
       json::parse(R"({"lang":5,"rate":"2"})"), true, false,
       err("invalid args `text` for command `tts_speak`: command tts_speak missing required key text"),
       {}},
      {"speak text null", "tts_speak", json::parse(R"({"text":null})"), true, false,
       err("invalid args `text` for command `tts_speak`: invalid type: null, expected a string"), {}},
      {"speak bad lang before bad rate", "tts_speak",
       json::parse(R"({"text":"hi","lang":[],"rate":"2"})"), true, false,
       err("invalid args `lang` for command `tts_speak`: invalid type: sequence, expected a string"),
       {}},
      {"speak rate string", "tts_speak", json::parse(R"({"text":"hi","rate":"2"})"), true, false,
       err("invalid args `rate` for command `tts_speak`: invalid type: string \"2\", expected f32"),
       {}},
      {"speak bytes", "tts_speak", std::nullopt, true, false,
       err("invalid args `text` for command `tts_speak`: command tts_speak expected a value for key "
           "text but the IPC call used a bytes payload"),
       {}},
      {"speak body failure", "tts_speak", json{{"text", "fail"}}, true, false,
       err("no tts backend"), {"speak text=fail lang=<none> rate=1.000000"}},
      {"speak body throws", "tts_speak", json{{"text", "throw"}}, true, false,
       err("internal error: boom"), {"speak text=throw lang=<none> rate=1.000000"}},
      // Update download.
      {"begin largest total", "kelto_update_begin",
       json::parse(R"({"filename":"tool.AppImage","total":18446744073709551615})"), true, true,
       "\"/staged/tool.AppImage\"", {"begin tool.AppImage 18446744073709551615"}},
      {"begin without total", "kelto_update_begin", json{{"filename", "a.deb"}}, true, true,
       "\"/staged/a.deb\"", {"begin a.deb 0"}},
      {"begin total -1", "kelto_update_begin", json::parse(R"({"filename":"a.deb","total":-1})"),
       true, false,
       err("invalid args `total` for command `kelto_update_begin`: invalid value: integer `-1`, "
           "expected u64"),
       {}},
      {"begin total 1.5", "kelto_update_begin", json::parse(R"({"filename":"a.deb","total":1.5})"),
       true, false,
       err("invalid args `total` for command `kelto_update_begin`: invalid type: floating point "
           "`1.5`, expected u64"),
       {}},
      {"begin without filename", "kelto_update_begin", json{{"total", 3}}, true, false,
       err("invalid args `filename` for command `kelto_update_begin`: command kelto_update_begin "
           "missing required key filename"),
       {}},
      {"chunk reports progress", "kelto_update_chunk", json{{"data", "QUJD"}}, true, true, "4",
       {"chunk QUJD", "emit " + progress_event + " {\"received\":4,\"total\":8,\"percent\":50}"}},
      {"chunk bytes", "kelto_update_chunk", std::nullopt, true, false,
       err("invalid args `data` for command `kelto_update_chunk`: command kelto_update_chunk "
           "expected a value for key data but the IPC call used a bytes payload"),
       {}},
      // A missing update slot is a wiring fault, answered rather than fatal;
      // argument errors still come first.
      {"begin without slot", "kelto_update_begin", json{{"filename", "a.deb"}}, true, false,
       err("update state is not registered"), {}, false},
      {"install without slot", "kelto_update_install", json::object(), true, false,
       err("update state is not registered"), {}, false},
      {"chunk without slot, bad data first", "kelto_update_chunk", json{{"data", 1}}, true, false,
       err("invalid args `data` for command `kelto_update_chunk`: invalid type: integer `1`, "
           "expected a string"),
       {}, false},
  };
  for (const DispatchRow& row : rows) {
    body_log.clear();
    FakeApp app(row.with_slot);
    const Payload payload = row.payload ? Payload(*row.payload) : Payload(Bytes{1, 2, 3});
    const CallOutcome out = run_call(
        [](Invocation& call) { return dispatch_with(kRecordingBodies, call); }, app, row.command,
        payload);
    EXPECT_EQ(out.handled, row.handled) << "row: " << row.name;
    EXPECT_EQ(out.answers, row.handled ? 1 : 0) << "row: " << row.name;
    if (row.handled) {
      EXPECT_EQ(out.ok, row.ok) << "row: " << row.name;
      EXPECT_EQ(out.answer, row.answer) << "row: " << row.name;
    }
    EXPECT_EQ(observed_log(app), row.log) << "row: " << row.name;
  }
}

// --- The shell's own bodies, with fake outside programs -------------------

class ShellCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kelto-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "empty-bin");
    log_ = root_ / "programs.log";
    // Each fake records its name and arguments, using shell built-ins only
    // because PATH holds nothing else.
    for (const char* name : {"which", "spd-say"}) {
      const fs::path script = root_ / "bin" / name;
      std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '"
                            << log_.string() << "'\nexit 0\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    use_path(root_ / "bin");
  }
  static void TearDownTestSuite() {
    // A speech process started by the last test may still be writing its
    // record here; let every child finish before the directory goes.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    fs::remove_all(root_);
  }

  void SetUp() override {
    fs::remove(log_);
    staging_root_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(staging_root_);
    ::setenv("TMPDIR", staging_root_.c_str(), 1);
  }

  static void use_path(const fs::path& dir) { ::setenv("PATH", dir.c_str(), 1); }

  static std::vector<std::string> programs_run() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  CallOutcome call(const char* command, json payload) {
    return run_call(&dispatch, app_, command, Payload(std::move(payload)));
  }

  static inline fs::path root_;
  static inline fs::path log_;
  fs::path staging_root_;
  FakeApp app_;
};

TEST_F(ShellCommands, SpeechCommandsReachSpdSay) {
  CallOutcome out = call("tts_available", json::object());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.answer, "true");

  fs::remove(log_);
  out = call("tts_speak", json{{"text", "salam"}, {"lang", "fa-IR"}, {"rate", 1}});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.answer, "null");
  // The probe and the cancel step are waited for; the speech process is not,
  // so only its forerunners are certain to be logged by now.
  const auto run = programs_run();
  ASSERT_GE(run.size(), 2u);
  EXPECT_EQ(run[0], "which spd-say");
  EXPECT_EQ(run[1], "spd-say -C");
}

TEST_F(ShellCommands, ArgumentErrorStartsNoProcess) {
  const CallOutcome out = call("tts_speak", json{{"text", "salam"}, {"rate", "2"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.answer,
            err("invalid args `rate` for command `tts_speak`: invalid type: string \"2\", expected f32"));
  // A body that ran would have waited for its probe, which logs.
  EXPECT_TRUE(programs_run().empty());
}

TEST_F(ShellCommands, WithoutBackendSpeakFailsAndStopSucceeds) {
  use_path(root_ / "empty-bin");
  const CallOutcome speak = call("tts_speak", json{{"text", "salam"}});
  const CallOutcome stop = call("tts_stop", json::object());
  use_path(root_ / "bin");
  EXPECT_FALSE(speak.ok);
  EXPECT_EQ(speak.answer, err("no tts backend"));
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(stop.answer, "null");
}

// Standard Base64 with padding.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      text += j <= bytes.size() - i ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return text;
}

TEST_F(ShellCommands, UpdateDownloadAndInstallThroughTheAppContext) {
  // An installer that starts and ends at once: a real program, marked as an
  // AppImage in its ELF identification padding, which the loader ignores.
  const fs::path program = "/bin/true";
  std::string installer(static_cast<std::size_t>(fs::file_size(program)), '\0');
  std::ifstream(program, std::ios::binary).read(installer.data(), static_cast<std::streamsize>(installer.size()));
  ASSERT_GT(installer.size(), 10u);
  installer.replace(8, 3, std::string("AI\x02", 3));
  const std::string size = std::to_string(installer.size());
  const fs::path staged = staging_root_ / "kelto-update" / "tool.AppImage";

  CallOutcome out = call("kelto_update_begin",
                         json{{"filename", "tool.AppImage"}, {"total", installer.size()}});
  ASSERT_TRUE(out.ok) << out.answer;
  EXPECT_EQ(out.answer, json(staged.string()).dump());

  out = call("kelto_update_chunk", json{{"data", base64(installer)}});
  ASSERT_TRUE(out.ok) << out.answer;
  EXPECT_EQ(out.answer, size);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "kelto://update-progress");
  EXPECT_EQ(app_.events[0].second, "{\"received\":" + size + ",\"total\":" + size + ",\"percent\":100}");

  out = call("kelto_update_install", json::object());
  ASSERT_TRUE(out.ok) << out.answer;
  EXPECT_EQ(out.answer, json(staged.string()).dump());
  // The delayed exit comes from the command's own thread through our handle.
  EXPECT_EQ(app_.exits->wait_first(), 0);
}

TEST_F(ShellCommands, RefusedTotalCreatesNothing) {
  const CallOutcome out =
      call("kelto_update_begin", json::parse(R"({"filename":"tool.AppImage","total":-1})"));
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(fs::exists(staging_root_ / "kelto-update"));
}

}  // namespace
