/*
 * Drives the update commands against real files and processes: begin stages an empty file, chunk
 * appends decoded Base64 to it, and install checks the result and starts it. An UpdateSlot carries
 * the download from one call to the next. The fixture points TMPDIR, PATH and XDG_RUNTIME_DIR into
 * a directory made for the test, where fake installers and scripts leave records of having run.
 * ExitRecorder takes the exit request in place of ending the process. Installs go through
 * install_now, which runs the main loop until the answer is there.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "installers.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/testing/settings.h"
#include "kelto/update/update.h"

namespace kelto::update {
namespace {

namespace fs = std::filesystem;
namespace settings = kelto::testing::settings;
using Clock = std::chrono::steady_clock;
using testing::fake_appimage;
using testing::fake_debian_package;
using testing::InstallerRun;

// The limit for waiting on other threads and processes. The waits return as soon as their
// condition holds, so a generous value costs time only when a test is failing.
constexpr auto kPatience = std::chrono::seconds(20);
// The exit delay of the tests that only need the exit to come; the product's
// own is measured once.
constexpr auto kQuickExit = std::chrono::milliseconds(50);

std::string base64(std::string_view bytes) {
  // The pointer owns the text GLib allocated, and the return copies it into a string before that
  // text is freed. The length is passed along, so bytes of value zero are encoded like any others.
  const runtime::GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return encoded.get();
}

// A version above the one this build carries.
std::string newer_version() {
  const std::string_view version = settings::kVersion;
  // Raising the major number gives a newer version whatever the other parts are: 1.4.2 becomes
  // 2.0.0.
  return std::to_string(std::stoi(std::string(version.substr(0, version.find('.')))) + 1) + ".0.0";
}

// A file that cannot be opened reads as empty text, so comparing with an empty string does not
// tell a missing file from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
  // The stream is a temporary that closes at the end of this statement, so the content is on file
  // before the mode is set. Setting the mode separately keeps the umask out of it, which matters
  // for the scripts that must be executable.
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not at its target. If it fails, the test is marked as
  // failed and the zeroed struct gives mode 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Waits for the file to exist, which says nothing about its content being complete. A writer whose
// file is read right afterwards has to put it in place with a rename, as the package handler
// script does.
bool wait_for_file(const fs::path& path) {
  const auto deadline = Clock::now() + kPatience;
  while (!fs::exists(path)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Records the exit request that a successful installation schedules. Shared,
// because the exit thread may outlive the test body.
struct ExitRecorder {
  // Guards the fields below, which the exit callback writes while the test's thread may be reading
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> code;
  Clock::time_point at;
  // Counted separately from the code, so that a second exit request shows up even when it carries
  // the same code.
  int calls = 0;

  // A handle whose exit comes `delay` after the start; without one, the
  // product's own delay.
  static ExitRequest request(const std::shared_ptr<ExitRecorder>& recorder,
                             std::optional<std::chrono::milliseconds> delay = kQuickExit) {
    // The callback holds its own reference to the recorder, so a late exit still writes into a
    // live object after the test has let go of its own.
    return ExitRequest(
        [recorder](int exit_code) {
          std::lock_guard lock(recorder->mutex);
          recorder->code = exit_code;
          recorder->at = Clock::now();
          ++recorder->calls;
          recorder->changed.notify_all();
        },
        delay);
  }
  // The predicate looks at the stored code, so an exit that came before the call is seen at once.
  // The code is not cleared again: with a recorder shared by several installs, this waits for the
  // first exit only, and later ones have to be counted with call_count().
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [this] { return code.has_value(); });
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// An install with its answer, which for a package comes from the main loop
// once the desktop's application has taken it: the loop runs until then.
Result<std::string> wait_for_answer(const std::function<void(InstallAnswer)>& install) {
  std::optional<Result<std::string>> answer;
  install([&answer](Result<std::string> given) { answer = std::move(given); });
  const auto deadline = Clock::now() + kPatience;
  while (!answer && Clock::now() < deadline) {
    // The iteration does not block, so the deadline is looked at again even when no event comes.
    // The short sleep when nothing was dispatched keeps the loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!answer) return fail("no answer");
  return std::move(*answer);
}
// The command's own install: the compiled-in key and this program's version.
Result<std::string> install_now(UpdateSlot& slot, ExitRequest request_exit, std::nullptr_t) {
  // The nullptr argument serves only to choose this overload. The test passes no key or version,
  // so install uses what the build has.
  return wait_for_answer([&](InstallAnswer answer) {
    install(slot, std::move(request_exit), IdentityRelease{}, {}, std::move(answer));
  });
}
Result<std::string> install_now(UpdateSlot& slot, ExitRequest request_exit, InstallOptions options) {
  // The lambda is called once, before wait_for_answer returns, so it may refer to the parameters
  // and move out of them.
  return wait_for_answer([&](InstallAnswer answer) {
    install(slot, std::move(request_exit), std::move(options), std::move(answer));
  });
}

// Restores an environment variable when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    // The text is copied because a later setenv may change or release what getenv returned. An
    // unset variable leaves value_ without a value, which differs from one set to empty text: the
    // destructor then removes the variable instead of setting it.
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedVariable() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;
  // The saved text is not changed after construction, so the pointer stays valid as long as this
  // object does, unless it is the fallback.
  const char* value_or(const char* fallback) const { return value_ ? value_->c_str() : fallback; }

 private:
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive this
  // object. The callers pass literals and constants.
  const char* name_;
  std::optional<std::string> value_;
};

// Gives a test a directory and an environment of its own. Tests that build their own UpdateSlot do
// not get the staging folder set for slot_: theirs is the default one, kelto-update under the
// current TMPDIR.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kelto-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("TMPDIR", root_.c_str(), 1);
    // The slot's own staging folder, beside the default one under $TMPDIR.
    slot_.options.staging_directory = staging();
    saved_path_ = saved_path_variable_.value_or("/usr/bin:/bin");
    // No outside program runs by accident: only what a test puts first on
    // PATH is there, and the desktop's application for packages does
    // nothing until a test names its recorder.
    fs::create_directory(root_ / "empty-bin");
    ::setenv("PATH", (root_ / "empty-bin").c_str(), 1);
    ::setenv(testing::kRecordVariable, runs_record().c_str(), 1);
    ::unsetenv(testing::kPackageHandlerVariable);
    // Private copies of packages go here rather than into the session's.
    fs::create_directory(runtime_dir());
    // create_directory leaves the mode to the umask. A runtime directory open to the group is
    // passed over when a package is copied, so the mode has to be exact for the copies to land
    // here.
    fs::permissions(runtime_dir(), fs::perms(0700));
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path staging() const { return root_ / "staging"; }
  fs::path runtime_dir() const { return root_ / "runtime"; }
  fs::path runs_record() const { return root_ / "installer-runs"; }
  fs::path opener_starts() const { return root_ / "package-handler.starts"; }
  fs::path xdg_open_record() const { return root_ / "xdg-open.ran"; }
  // Reads the record anew at each call, so a loop calling this sees starts that other processes
  // have written in the meantime.
  std::vector<InstallerRun> runs() const { return testing::installer_runs(runs_record()); }

  // Returns at the first recorded start. A test that expects more than one has to wait for the
  // count itself.
  bool wait_for_run() {
    const auto deadline = Clock::now() + kPatience;
    while (runs().empty()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The directories that private copies of packages were made in.
  std::vector<fs::path> private_copies() const {
    std::vector<fs::path> found;
    // Both places are searched because a copy falls back to the temporary directory, here root_,
    // when the runtime directory will not do. The last fallback, the user's cache directory, is
    // not looked at, so a test that uses it has to find and remove its copy itself.
    for (const auto& base : {runtime_dir(), root_}) {
      for (const auto& entry : fs::directory_iterator(base)) {
        if (entry.path().filename().string().starts_with("kelto-installer-")) found.push_back(entry.path());
      }
    }
    return found;
  }

  // The desktop's application for packages, which GIO finds and starts,
  // records its arguments, one per line, and appends a line to
  // opener_starts() each time it runs. An "xdg-open" first on PATH records
  // that it ran, which it never should.
  fs::path install_recording_package_handler() {
    // The returned record does not exist until the handler has run, so a caller can wait for it to
    // appear. The handler writes its arguments to a .part file and renames that, so a reader never
    // meets half a record. The line in opener_starts() is added after the rename, so seeing the
    // record does not mean that line is there yet. PATH gets the system directories back because
    // the script needs mv.
    const auto bin = root_ / "bin";
    fs::create_directory(bin);
    const auto record = root_ / "package-handler.args";
    write_file(bin / "record-package",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                   ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\necho \"$1\" >> '" +
                   opener_starts().string() + "'\n",
               fs::perms(0755));
    write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + xdg_open_record().string() + "'\n", fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv(testing::kPackageHandlerVariable, (bin / "record-package").c_str(), 1);
    return record;
  }

  // Stages `content` as `filename` with its size announced.
  std::string stage(std::string_view filename, std::string_view content) {
    // The announced size equals the content, so one chunk completes the download and install finds
    // the sizes in agreement.
    auto path = begin(slot_, filename, content.size());
    EXPECT_TRUE(path.ok()) << path.error();
    auto received = chunk(slot_, base64(content), record_progress());
    EXPECT_TRUE(received.ok()) << received.error();
    // The checks above are EXPECT because ASSERT cannot be used in a function that returns a
    // value. On failure the caller gets an empty path and the test is already marked as failed.
    return path.ok() ? path.value() : std::string();
  }

  // The sink refers to the fixture, so it must not be kept beyond the test. It stores the JSON
  // text, so tests compare field names and order as well as the numbers.
  ProgressSink record_progress() {
    return [this](const UpdateProgress& progress) {
      // The event goes out after the slot is unlocked.
      EXPECT_TRUE(slot_.mutex.try_lock());
      slot_.mutex.unlock();
      events_.push_back(progress.to_json());
    };
  }

  // These members read the environment while the fixture is being constructed, before SetUp
  // changes it, and put it back when the fixture is destroyed, after TearDown. Taking the values
  // inside SetUp after a setenv would save the test's own.
  SavedVariable saved_path_variable_{"PATH"};
  SavedVariable saved_runtime_dir_{"XDG_RUNTIME_DIR"};
  SavedVariable saved_record_{testing::kRecordVariable};
  SavedVariable saved_tmpdir_{"TMPDIR"};
  fs::path root_;
  std::string saved_path_;
  UpdateSlot slot_;
  // stage() adds an event here too, so a test that expects none from a failing chunk clears the
  // list first.
  std::vector<std::string> events_;
};

TEST_F(UpdateCommands, BeginStagesAPrivateEmptyFileUnderTmpdir) {
  // Neither nested nor nested/tmp exists yet, so begin has to create the missing parents as well
  // as its own folder.
  const auto tmpdir = root_ / "nested" / "tmp";
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  slot_.options.staging_directory.clear();  // the default
  // Only the last part of the name is used, so the leading ../../ cannot lead out of the staging
  // folder. The 42 is an announcement: it is kept as the total, while the file itself stays empty
  // until chunks arrive.
  auto path = begin(slot_, "../../downloads/Setup.AppImage", 42);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), (tmpdir / "kelto-update" / "Setup.AppImage").string());
  EXPECT_EQ(mode_of(tmpdir / "kelto-update"), 0700u);
  EXPECT_EQ(mode_of(path.value()), 0600u);
  EXPECT_EQ(fs::file_size(path.value()), 0u);
  EXPECT_EQ(slot_.path, fs::path(path.value()));
  EXPECT_EQ(slot_.total, 42u);
  EXPECT_EQ(slot_.received, 0u);
}

// The first name has an extension that is not an installer's, and the second has nothing after its
// last slash. Both are refused before the staging folder is made, so a bad name leaves no trace on
// disk or in the slot.
TEST_F(UpdateCommands, BeginWithBadNameCreatesNothing) {
  for (const char* filename : {"notes.zip", "downloads/"}) {
    auto path = begin(slot_, filename, 0);
    EXPECT_FALSE(path.ok()) << filename;
    EXPECT_FALSE(fs::exists(staging())) << filename;
    EXPECT_FALSE(slot_.path.has_value()) << filename;
  }
}

TEST_F(UpdateCommands, SecondBeginReplacesTheDownload) {
  const auto first = stage("a.deb", "first");
  auto second = begin(slot_, "b.deb", 0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(slot_.received, 0u);
  EXPECT_EQ(slot_.total, 0u);
  // A begin under another name leaves the earlier file where it is; the slot merely stops
  // referring to it.
  EXPECT_EQ(read_file(first), "first");

  // Puts three bytes into b.deb first. Without them the size of 0 checked below would hold even if
  // begin did not empty an existing file.
  ASSERT_TRUE(chunk(slot_, base64("xyz"), nullptr).ok());
  ASSERT_TRUE(begin(slot_, "b.deb", 7).ok());
  EXPECT_EQ(fs::file_size(second.value()), 0u) << "same name is emptied again";
  EXPECT_EQ(slot_.received, 0u);
  EXPECT_EQ(slot_.total, 7u);
}

TEST_F(UpdateCommands, ChunksAppendAndReportProgress) {
  auto path = begin(slot_, "tool.deb", 6);
  ASSERT_TRUE(path.ok());
  auto sink = record_progress();
  // The text is QUJD with a line break inside its group of four. It decodes to ABC, 3 of the 6
  // announced bytes, hence 50 percent.
  EXPECT_EQ(chunk(slot_, "QU\nJD", sink).value(), 3u);
  EXPECT_EQ(chunk(slot_, "REVG", sink).value(), 6u);
  // White space alone decodes to no bytes. That is a success which leaves the count at 6 and still
  // reports progress, so four calls give four events.
  EXPECT_EQ(chunk(slot_, " \r\n", sink).value(), 6u) << "blank chunk";
  EXPECT_EQ(chunk(slot_, "", sink).value(), 6u) << "empty chunk";
  EXPECT_EQ(read_file(path.value()), "ABCDEF");
  const std::vector<std::string> expected = {
      R"({"received":3,"total":6,"percent":50})", R"({"received":6,"total":6,"percent":100})",
      R"({"received":6,"total":6,"percent":100})", R"({"received":6,"total":6,"percent":100})"};
  EXPECT_EQ(events_, expected);
}

TEST_F(UpdateCommands, ChunksLargerThanTheWriteBufferArriveWholeOrNotAtAll) {
  // Several megabytes of varied bytes, so every write-buffer boundary falls
  // inside a Base64 group somewhere.
  std::string content(5 * 1024 * 1024 + 7, '\0');
  // Neighbouring bytes differ in an irregular way, so a piece lost, repeated or moved at a buffer
  // boundary changes the result.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  auto path = begin(slot_, "tool.deb", 0);
  ASSERT_TRUE(path.ok());
  // Lines of 76 characters, as mail-style encoders write them.
  const std::string flat = base64(content);
  std::string text;
  // Room for the text, one line break per full line of 76 and one more for the shorter last line.
  text.reserve(flat.size() + flat.size() / 76 + 1);
  for (std::size_t at = 0; at < flat.size(); at += 76) text.append(flat, at, 76).push_back('\n');
  EXPECT_EQ(chunk(slot_, text, nullptr).value(), content.size());
  // A plain comparison inside EXPECT_TRUE keeps megabytes of bytes out of the output when it
  // fails.
  EXPECT_TRUE(read_file(path.value()) == content);

  // The last character is the closing line break, so all 6,990,516 characters of valid Base64 come
  // before the foreign one. Decoding and writing in a single pass would have put most of the chunk
  // on disk by the time the error is found.
  text.back() = '-';  // one foreign byte at the very end
  EXPECT_EQ(chunk(slot_, text, nullptr).error(), "bad base64");
  EXPECT_EQ(slot_.received, content.size());
  EXPECT_EQ(fs::file_size(path.value()), content.size()) << "nothing of a refused chunk is written";
}

TEST_F(UpdateCommands, ChunksWithoutTotalReportMinusOne) {
  // A total of 0 means that no size was announced. There is nothing to divide by then, and the
  // percentage is reported as -1.
  ASSERT_TRUE(begin(slot_, "tool.deb", 0).ok());
  auto sink = record_progress();
  ASSERT_TRUE(chunk(slot_, "QQ==", sink).ok());
  // The final group may lack its padding: QUI decodes to two bytes, which with the one from QQ==
  // makes 3.
  ASSERT_TRUE(chunk(slot_, "QUI", sink).ok());
  const std::vector<std::string> expected = {R"({"received":1,"total":0,"percent":-1})",
                                             R"({"received":3,"total":0,"percent":-1})"};
  EXPECT_EQ(events_, expected);
}

TEST_F(UpdateCommands, AChunkPastTheAnnouncedSizeIsRefusedBeforeAnythingIsWritten) {
  struct Row {
    const char* name;
    std::vector<std::string> accepted;  // chunks that fit, sent first
    std::string refused;
    std::string file;  // what the staging file holds after all
  };
  // The total is 4 in every row. In the second row 3 bytes are in and 2 more would make 5, so the
  // chunk is refused as a whole rather than cut to the 1 byte that would still fit.
  const Row rows[] = {
      {"first chunk larger than the total", {}, base64("ABCDEFGH"), ""},
      {"a chunk that crosses the total", {base64("ABC")}, base64("DE"), "ABC"},
      {"a chunk after the total was reached", {base64("ABCD")}, base64("E"), "ABCD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Beginning again under the same name empties the file, so a row does not see the bytes of the
    // one before.
    auto path = begin(slot_, "tool.deb", 4);
    ASSERT_TRUE(path.ok());
    for (const auto& fits : row.accepted) ASSERT_TRUE(chunk(slot_, fits, nullptr).ok());
    const auto received = slot_.received;
    // Cleared just before the refused chunk, so the check for no events covers that call alone.
    events_.clear();
    auto refused = chunk(slot_, row.refused, record_progress());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("announced size of 4 bytes"), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(path.value()), row.file);
    EXPECT_EQ(slot_.received, received);
    EXPECT_TRUE(events_.empty());
  }
  // Reaching the total exactly is no fault.
  ASSERT_TRUE(begin(slot_, "tool.deb", 4).ok());
  ASSERT_TRUE(chunk(slot_, base64("ABC"), nullptr).ok());
  EXPECT_EQ(chunk(slot_, base64("D"), nullptr).value(), 4u);
}

TEST_F(UpdateCommands, FailingChunksChangeNothing) {
  auto sink = record_progress();
  // The hyphen and the underscore further down belong to the URL variant of Base64. The standard
  // alphabet has + and / in their places, so both texts are refused.
  EXPECT_EQ(chunk(slot_, "QU-D", sink).error(), "bad base64") << "decoded before the slot is looked at";
  EXPECT_EQ(chunk(slot_, "QUJD", sink).error(), "no download in progress");

  auto path = begin(slot_, "tool.deb", 0);
  ASSERT_TRUE(path.ok());
  ASSERT_TRUE(chunk(slot_, "QUJD", sink).ok());
  events_.clear();
  EXPECT_EQ(chunk(slot_, "QU_D", sink).error(), "bad base64");
  EXPECT_EQ(slot_.received, 3u);
  EXPECT_EQ(read_file(path.value()), "ABC");

  // The slot still believes in 3 received bytes. Creating the file anew for the next chunk would
  // give an installer without its beginning, so the missing file has to come back as an error.
  fs::remove(path.value());
  EXPECT_EQ(chunk(slot_, "QUJD", sink).error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(path.value())) << "the staging file is not recreated";
  EXPECT_EQ(slot_.received, 3u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateCommands, InstallRefusesAnIncompleteOrMismatchedFile) {
  struct Case {
    const char* row;
    std::function<void(UpdateSlot&)> prepare;
    std::string expected;
  };
  // Two comparisons stand behind the messages. When the file on disk is empty, missing or not as
  // long as the bytes received, the download is incomplete: 3 received against 7 on disk after the
  // outside append, or against 1 after the cut. When the file agrees with the bytes received but
  // not with the announced total, as with 3 of 4, it is a size mismatch.
  const Case cases[] = {
      {"no download", [](UpdateSlot&) {}, "no download in progress"},
      {"nothing received", [](UpdateSlot& s) { ASSERT_TRUE(begin(s, "t.deb", 0).ok()); }, "incomplete download"},
      {"appended from outside",
       [](UpdateSlot& s) {
         auto p = begin(s, "t.deb", 0);
         ASSERT_TRUE(chunk(s, "QUJD", nullptr).ok());
         std::ofstream(p.value(), std::ios::app) << "more";
       },
       "incomplete download"},
      {"truncated from outside",
       [](UpdateSlot& s) {
         auto p = begin(s, "t.deb", 0);
         ASSERT_TRUE(chunk(s, "QUJD", nullptr).ok());
         fs::resize_file(p.value(), 1);
       },
       "incomplete download"},
      {"file deleted",
       [](UpdateSlot& s) {
         auto p = begin(s, "t.deb", 0);
         ASSERT_TRUE(chunk(s, "QUJD", nullptr).ok());
         fs::remove(p.value());
       },
       "incomplete download"},
      {"fewer bytes than announced",
       [](UpdateSlot& s) {
         ASSERT_TRUE(begin(s, "t.deb", 4).ok());
         ASSERT_TRUE(chunk(s, "QUJD", nullptr).ok());
       },
       "size mismatch"},
      {"more bytes than announced, the last chunk refused",
       [](UpdateSlot& s) {
         // Two bytes are announced and one arrives. The next chunk would make 4 and is refused, so
         // install finds 1 byte against 2, not too many.
         ASSERT_TRUE(begin(s, "t.deb", 2).ok());
         ASSERT_TRUE(chunk(s, "QQ==", nullptr).ok());
         ASSERT_FALSE(chunk(s, "QUJD", nullptr).ok());
       },
       "size mismatch"},
  };
  for (const auto& c : cases) {
    // A new slot per row, so neither the download nor its counts carry over from the row before.
    UpdateSlot slot;
    c.prepare(slot);
    auto exits = std::make_shared<ExitRecorder>();
    auto result = install_now(slot, ExitRecorder::request(exits), nullptr);
    ASSERT_FALSE(result.ok()) << c.row;
    EXPECT_EQ(result.error(), c.expected) << c.row;
  }
}

TEST_F(UpdateCommands, AppImageIsMadeExecutableStartedAndExitFollows) {
  const auto path = stage("tool.AppImage", fake_appimage());
  auto exits = std::make_shared<ExitRecorder>();
  const auto started = Clock::now();
  // Passing nullopt leaves the delay to the product, which makes this the test that measures it.
  auto result = install_now(slot_, ExitRecorder::request(exits, std::nullopt), nullptr);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), path);
  EXPECT_EQ(mode_of(path), 0755u);
  ASSERT_TRUE(wait_for_run());
  EXPECT_EQ(runs()[0].arguments, 0) << "started without arguments";
  EXPECT_EQ(runs()[0].program, path);

  ASSERT_TRUE(exits->wait());
  EXPECT_EQ(exits->code, 0);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(exits->at - started);
  RecordProperty("exit_delay_ms", static_cast<int>(delay.count()));
  // The clock was read before the install, so the time install itself takes is included and can
  // only lengthen the result. That is why there is a lower bound and no upper one.
  EXPECT_GE(delay, std::chrono::milliseconds(900));
  EXPECT_EQ(slot_.path, fs::path(path)) << "the slot keeps its download";
}

// The desktop's application for packages reads a package by path, so it gets
// a private copy of the checked file, in the session's runtime directory when
// that is private. It is started through GIO; no opener program runs.
TEST_F(UpdateCommands, DebianPackageGoesToTheDesktopsApplicationAsAPrivateCopy) {
  // Where the private copy is expected, in the order in which the places are tried: the runtime
  // directory, then the temporary directory, then the user's cache directory.
  enum class Place { RuntimeDir, Tmpdir, CacheDir };
  struct Case {
    const char* row;
    std::function<void(const fs::path& root)> prepare;
    Place place;
  };
  // A temporary directory that others may write to without the sticky bit
  // lets them rename our directory away and put theirs in its place.
  const Case cases[] = {
      {"private runtime directory", [](const fs::path&) {}, Place::RuntimeDir},
      {"no runtime directory", [](const fs::path&) { ::unsetenv("XDG_RUNTIME_DIR"); }, Place::Tmpdir},
      {"runtime directory open to the group",
       [](const fs::path& root) { fs::permissions(root / "runtime", fs::perms(0750)); }, Place::Tmpdir},
      {"no runtime directory, temporary directory shared without the sticky bit",
       [](const fs::path& root) {
         ::unsetenv("XDG_RUNTIME_DIR");
         fs::permissions(root, fs::perms(0777));
       },
       Place::CacheDir},
  };
  const auto record = install_recording_package_handler();
  for (const auto& c : cases) {
    // Removes the record of the row before, since otherwise the wait below would return at once
    // with the old path.
    fs::remove(record);
    c.prepare(root_);
    // The row's name goes into the package, so a copy left from another row would not pass the
    // comparison of contents.
    const std::string content = fake_debian_package(c.row);
    const auto path = stage("tool.deb", content);
    auto exits = std::make_shared<ExitRecorder>();
    auto result = install_now(slot_, ExitRecorder::request(exits), nullptr);
    ASSERT_TRUE(result.ok()) << c.row << ": " << result.error();
    EXPECT_EQ(result.value(), path) << c.row << ": the page still learns the staged path";
    ASSERT_TRUE(wait_for_file(record)) << c.row;

    // The handler writes one line per argument. With one trailing line break removed, a second
    // argument would still show as part of the path and fail the checks on the name.
    std::string opened = read_file(record);
    ASSERT_TRUE(opened.ends_with('\n')) << c.row;
    opened.pop_back();
    const fs::path copy(opened);
    EXPECT_NE(copy, fs::path(path)) << c.row;
    EXPECT_EQ(copy.filename(), "tool.deb") << c.row;
    const fs::path expected_base = c.place == Place::RuntimeDir ? runtime_dir()
                                   : c.place == Place::Tmpdir   ? root_
                                                                : fs::path(g_get_user_cache_dir());
    EXPECT_EQ(copy.parent_path().parent_path(), expected_base) << c.row;
    EXPECT_TRUE(copy.parent_path().filename().string().starts_with("kelto-installer-")) << c.row;
    EXPECT_EQ(mode_of(copy.parent_path()), 0700u) << c.row;
    EXPECT_EQ(read_file(copy), content) << c.row;
    ASSERT_TRUE(exits->wait()) << c.row;
    EXPECT_EQ(exits->code, 0) << c.row;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    // The rows change the mode of directories shared by the whole test. Both go back to 0700, so
    // the next row starts from a private runtime directory and a private temporary one.
    fs::permissions(runtime_dir(), fs::perms(0700));
    fs::permissions(root_, fs::perms(0700));
    // The cache directory lies outside root_, so TearDown would not remove this copy.
    if (c.place == Place::CacheDir) fs::remove_all(copy.parent_path());
  }

  // The download is whole: a later chunk would pass its announced size.
  EXPECT_FALSE(chunk(slot_, base64("++"), nullptr).ok());
  EXPECT_EQ(slot_.received, slot_.total);
  EXPECT_FALSE(fs::exists(xdg_open_record())) << "xdg-open ran";
}

TEST_F(UpdateCommands, FailedStartsScheduleNoExitAndCanBeRepeated) {
  struct Case {
    const char* row;
    const char* filename;
    std::string content;
    std::string expected;
  };
  // Staged files have mode 0600, and install adds the execute permission for an AppImage but not
  // for these two kinds. Starting a file without any execute bit fails for root as well, so the
  // rows hold for whoever runs the tests.
  const Case cases[] = {
      {"exe without execute permission", "Setup.exe", "MZ", "Permission denied (os error 13)"},
      {"msi without execute permission", "Setup.msi", "MZ", "Permission denied (os error 13)"},
  };
  auto exits = std::make_shared<ExitRecorder>();
  for (const auto& c : cases) {
    const auto path = stage(c.filename, c.content);
    // The second attempt must fail in the same way as the first: a failed start leaves the path
    // and the counts in the slot, so the page can call install again without a new download.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = install_now(slot_, ExitRecorder::request(exits), nullptr);
      ASSERT_FALSE(result.ok()) << c.row;
      EXPECT_EQ(result.error(), c.expected) << c.row;
    }
    EXPECT_EQ(slot_.path, fs::path(path)) << c.row;
    EXPECT_EQ(slot_.received, c.content.size()) << c.row;
    EXPECT_EQ(slot_.total, c.content.size()) << c.row;
  }
  EXPECT_TRUE(private_copies().empty()) << "a package that was not opened leaves no copy";
  // Nothing must come: ten times the exit delay, by which a wrongly
  // scheduled exit would have come.
  std::this_thread::sleep_for(10 * kQuickExit);
  EXPECT_EQ(exits->call_count(), 0);
}

TEST_F(UpdateCommands, InstallerThatIsNotWhatItsNameClaimsStartsNothing) {
  const auto record = install_recording_package_handler();
  // If this script were ever started it would create the record file, and the test checks below
  // that this file does not exist.
  const std::string script = "#!/bin/sh\necho ran >> '" + runs_record().string() + "'\n";
  struct Case {
    const char* row;
    const char* filename;
    std::string content;
    std::string expected;
  };
  // The contents decide, not the extension. The rows cover a wrong format altogether, a near miss
  // such as an ELF program or an ar archive without the expected mark or member, and the two valid
  // kinds under each other's name.
  const Case cases[] = {
      {"script named AppImage", "tool.AppImage", script, "not an AppImage"},
      {"ELF program without the AppImage mark", "tool.AppImage", testing::plain_elf(), "not an AppImage"},
      {"package named AppImage", "tool.AppImage", fake_debian_package(), "not an AppImage"},
      {"text named deb", "tool.deb", "package", "not a Debian package"},
      {"archive of something else", "tool.deb", "!<arch>\n" + testing::ar_member_header("data.tar", 4) + "data",
       "not a Debian package"},
      {"AppImage named deb", "tool.deb", fake_appimage(), "not a Debian package"},
  };
  auto exits = std::make_shared<ExitRecorder>();
  for (const auto& c : cases) {
    const auto path = stage(c.filename, c.content);
    auto result = install_now(slot_, ExitRecorder::request(exits), nullptr);
    ASSERT_FALSE(result.ok()) << c.row;
    EXPECT_EQ(result.error(), c.expected) << c.row;
    // The mode is still the one from staging, which shows that the kind is checked before the
    // execute permission is given.
    EXPECT_EQ(mode_of(path), 0600u) << c.row << ": not made executable";
  }
  EXPECT_TRUE(private_copies().empty());
  // Nothing must come: by now a wrongly started installer would have
  // written its record and a wrongly scheduled exit would have come.
  std::this_thread::sleep_for(10 * kQuickExit);
  EXPECT_FALSE(fs::exists(runs_record())) << "an installer ran";
  EXPECT_FALSE(fs::exists(record)) << "the opener ran";
  EXPECT_EQ(exits->call_count(), 0);
}

// The staging directory is replaced, between the check and the start, by
// another one holding a different installer of the same name. What starts is
// still the file that was checked.
TEST_F(UpdateCommands, InstallerSwappedAfterTheCheckNeverStarts) {
  const auto opener_record = install_recording_package_handler();
  // For the two programs both versions have the same content, and the path they report tells which
  // one ran. The package reaches its handler as a copy whose path says nothing about its source,
  // so there the contents differ.
  struct Case {
    const char* filename;
    std::string checked;
    std::string swapped_in;
  };
  const Case cases[] = {
      {"Setup.exe", testing::plain_elf(), testing::plain_elf()},
      {"tool.AppImage", fake_appimage(), fake_appimage()},
      {"tool.deb", fake_debian_package("checked"), fake_debian_package("swapped in")},
  };
  const auto moved = root_ / "kelto-update.checked";
  for (const auto& c : cases) {
    // The rename in the hook needs this name to be free: a directory cannot be renamed onto one
    // that still has files in it.
    fs::remove_all(moved);
    fs::remove(opener_record);
    const auto path = stage(c.filename, c.checked);
    // install calls this hook after its checks and before the start. The lambda refers to this
    // round's row, so it is set anew in each round.
    slot_.options.before_start = [&] {
      // The checked file itself may run (a Windows kind needs that said).
      fs::permissions(staging() / c.filename, fs::perms(0700));
      // After this rename the checked file is found under moved, and a file of the same name takes
      // its old path. A start that looks the path up again would run the new file.
      fs::rename(staging(), moved);
      fs::create_directory(staging());
      fs::permissions(staging(), fs::perms(0700));
      write_file(staging() / c.filename, c.swapped_in, fs::perms(0755));
    };
    auto exits = std::make_shared<ExitRecorder>();
    auto result = install_now(slot_, ExitRecorder::request(exits), InstallOptions{});
    ASSERT_TRUE(result.ok()) << c.filename << ": " << result.error();
    ASSERT_TRUE(exits->wait()) << c.filename;
  }

  const auto deadline = Clock::now() + kPatience;
  while (runs().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto ran = runs();
  ASSERT_EQ(ran.size(), 2u) << "one AppImage start and one Windows installer start";
  // The two programs run on their own and may record in either order. Sorting by path puts
  // Setup.exe first, because a capital S sorts before a small t.
  std::sort(ran.begin(), ran.end(), [](const InstallerRun& a, const InstallerRun& b) { return a.program < b.program; });
  EXPECT_EQ(ran[0].program, (moved / "Setup.exe").string()) << "the swapped-in program ran";
  EXPECT_EQ(ran[0].arguments, 3) << "/S /UPDATE /R";
  EXPECT_EQ(ran[1].program, (moved / "tool.AppImage").string()) << "the swapped-in program ran";
  ASSERT_TRUE(wait_for_file(opener_record));
  std::string opened = read_file(opener_record);
  opened.pop_back();
  // The handler opened a private copy, so its contents are what shows that the copy was taken from
  // the checked file.
  EXPECT_EQ(read_file(opened), fake_debian_package("checked")) << "the opener got the swapped-in package";
}

// A Flatpak or a Snap is updated by its store: the begin says so at once and
// stages nothing. The Flatpak's marker is a file of the test's own.
TEST_F(UpdateCommands, ACopyItsStoreUpdatesRefusesTheBeginAndStagesNothing) {
  // Puts SNAP back when the test ends, even when a failed ASSERT leaves the loop before the
  // variable is unset.
  SavedVariable snap("SNAP");
  struct Case {
    const char* store;
    std::function<void(UpdateSlot&)> install_as;
  };
  const Case cases[] = {
      {"Flatpak",
       [this](UpdateSlot& slot) {
         write_file(root_ / "flatpak-info", "[Application]\n");
         slot.options.places.flatpak_marker = (root_ / "flatpak-info").string();
       }},
      {"Snap", [this](UpdateSlot&) { ::setenv("SNAP", (root_ / "snap").c_str(), 1); }},
  };
  for (const auto& c : cases) {
    UpdateSlot slot;
    // Points the marker at a path that does not exist, so the Snap row is not taken for a Flatpak,
    // even when the tests themselves run inside one. The Flatpak row then replaces it with a file
    // it has just written.
    slot.options.places.flatpak_marker = (root_ / "no-flatpak-info").string();
    c.install_as(slot);
    for (const char* name : {"tool.deb", "tool.AppImage"}) {
      const auto begun = begin(slot, name, 3);
      ASSERT_FALSE(begun.ok()) << c.store << " " << name;
      EXPECT_EQ(begun.error(), std::string("this copy was installed from ") + c.store +
                                   " and is updated by its store, not by the application")
          << name;
      EXPECT_FALSE(slot.path) << c.store;
      EXPECT_FALSE(fs::exists(staging())) << c.store << ": something was staged";
    }
    ::unsetenv("SNAP");
    fs::remove(root_ / "flatpak-info");
  }
}

// A copy installed from a Debian package (the package manager lists its
// executable) takes a package, an AppImage that runs as one takes an
// AppImage, and a copy of neither (a build tree) takes any kind. The package
// manager is a fake "dpkg-query" that answers for the product's package only.
// The page's begin, which the main loop answers once the package manager
// has (or at once when it need not be asked).
Result<std::string> begun_through_loop(UpdateSlot& slot, const std::string& filename) {
  std::optional<Result<std::string>> answer;
  // The answer may come during this call or later from the main loop. In the first case the loop
  // below does not run at all. Its iterations block, so it sleeps until an event arrives and
  // returns only once there is an answer.
  begin_when_found(slot, filename, 3, [&answer](Result<std::string> begun) { answer = std::move(begun); });
  while (!answer) g_main_context_iteration(nullptr, TRUE);
  return std::move(*answer);
}

TEST_F(UpdateCommands, TheBeginTakesTheKindTheCopyWasInstalledAs) {
  SavedVariable appimage("APPIMAGE");
  // The program being looked up is the running test itself, so a row makes it count as installed
  // from a package by having the listing name this path.
  const auto exe = fs::read_symlink("/proc/self/exe");
  const auto bin = root_ / "bin";
  fs::create_directory(bin);
  // The script answers one question only: with other arguments than --listfiles and the product's
  // package it ends with status 2. The listing is used as printf's format, so the \n in the rows
  // becomes a real line break when the script runs.
  const auto package_manager = [&](const std::string& listed, int status) {
    write_file(bin / "dpkg-query",
               "#!/bin/sh\n[ \"$1 $2\" = '--listfiles " + std::string(settings::kPackageName) + "' ] || exit 2\nprintf '" +
                   listed + "'\nexit " + std::to_string(status) + "\n",
               fs::perms(0755));
  };
  const std::string package_taken = "this copy was installed from a Debian package and takes only a Debian package update";
  struct Case {
    const char* row;
    std::function<void()> install_as;
    const char* refused;  // nullptr: every kind is taken
    const char* taken;
    std::string text;
  };
  // The first row lists directories before the program, so the match has to look beyond the first
  // line. The row for a package that is not installed prints the right path but ends with status
  // 1, so a listing counts only when the query succeeds.
  const Case cases[] = {
      {"the package lists this program", [&] { package_manager("/.\\n/usr\\n" + exe.string() + "\\n", 0); },
       "tool.AppImage", "tool.deb", package_taken},
      {"the package lists this program, an installer for Windows", [&] { package_manager(exe.string() + "\\n", 0); },
       "Setup.exe", "tool.deb", package_taken},
      {"the package lists other files", [&] { package_manager("/usr/bin/another\\n", 0); }, nullptr,
       "tool.AppImage", ""},
      {"the package is not installed", [&] { package_manager(exe.string() + "\\n", 1); }, nullptr, "tool.AppImage",
       ""},
      {"AppImage", [&] { ::setenv("APPIMAGE", exe.c_str(), 1); }, "tool.deb", "tool.AppImage",
       "this copy runs as an AppImage and takes only an AppImage update"},
  };
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  for (const auto& c : cases) {
    // Each row starts without the fake query and without APPIMAGE, so what one row claimed does
    // not decide the next. The AppImage row then relies on the variable alone.
    fs::remove(bin / "dpkg-query");
    fs::remove_all(staging());
    ::unsetenv("APPIMAGE");
    c.install_as();
    UpdateSlot slot;
    slot.options.places.flatpak_marker = (root_ / "no-flatpak-info").string();
    if (c.refused) {
      // The refused kind goes first, so the accepted begin after it also shows that a refusal
      // leaves the slot usable.
      const auto refused = begun_through_loop(slot, c.refused);
      ASSERT_FALSE(refused.ok()) << c.row;
      EXPECT_EQ(refused.error(), c.text) << c.row;
      EXPECT_FALSE(fs::exists(staging() / c.refused)) << c.row;
    }
    EXPECT_TRUE(begun_through_loop(slot, c.taken).ok()) << c.row << ": " << c.taken;
    // The form that waits for the package manager finds the same.
    EXPECT_TRUE(begin(slot, c.taken, 3).ok()) << c.row << ": " << c.taken;
    if (c.refused) {
      EXPECT_FALSE(begin(slot, c.refused, 3).ok()) << c.row;
    }
  }
}

TEST_F(UpdateCommands, BeginBeyondTheFreeSpaceLeavesEverythingAsItWas) {
  const auto first = stage("a.deb", "first");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(root_.c_str(), &vfs), 0);
  // Counts the blocks open to ordinary users, without those reserved for root, and widens the
  // number before multiplying so that the product does not overflow.
  const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // The extra gibibyte keeps the first total too large even if other programs free some space in
  // the meantime. The largest 64-bit value catches a check that adds to the total, which would
  // wrap round to a small number.
  for (std::uint64_t total : {available + (std::uint64_t{1} << 30), UINT64_MAX}) {
    // a.deb is the file already staged. If begin opened and emptied it before looking at the free
    // space, its five bytes would be gone although the begin failed.
    for (const char* name : {"b.deb", "a.deb"}) {
      auto result = begin(slot_, name, total);
      ASSERT_FALSE(result.ok()) << name << " " << total;
      EXPECT_EQ(result.error(), "not enough free space for the download");
      EXPECT_EQ(slot_.path, fs::path(first));
      EXPECT_EQ(slot_.total, 5u);
      EXPECT_EQ(slot_.received, 5u);
    }
  }
  EXPECT_EQ(read_file(first), "first") << "an earlier file of the same name is not emptied";
  EXPECT_FALSE(fs::exists(staging() / "b.deb"));
  EXPECT_TRUE(begin(slot_, "b.deb", available / 2).ok()) << "what fits still begins";
}

// Installers signed with minisign, the key handed in as a build with one
// would hand in its compiled key.
TEST_F(UpdateCommands, SignedBuildStartsOnlyAnInstallerWithAGoodSignature) {
  ASSERT_TRUE(testing::minisign_available()) << "minisign is missing: install it (scripts/dev.sh test does)";
  const auto keys = testing::make_minisign_keys(root_ / "keys");
  ASSERT_FALSE(keys.public_key.empty());
  const auto path = stage("tool.AppImage", fake_appimage());
  // This text is signed along with the file and names the version, which is how install can tell a
  // newer release from an older one that is just as well signed.
  const std::string release = "file:tool.AppImage version:" + newer_version();
  const std::string good = testing::minisign_signature(keys, path, false, release);
  // A valid signature over the same file that names the running version. Being equal is not being
  // newer, so it is refused.
  const std::string running = testing::minisign_signature(keys, path, false,
                                                          "file:tool.AppImage version:" + std::string(settings::kVersion));
  const auto other = root_ / "other.AppImage";
  // One more byte makes it another file. It is signed with the same key, so the refusal is about
  // the contents and not about the key.
  write_file(other, fake_appimage() + "x");
  const std::string for_other = testing::minisign_signature(keys, other, false, release);

  struct Case {
    const char* row;
    std::optional<std::string> signature;
    std::string expected;  // empty: started
  };
  // The good signature has to stay last: it makes the file executable and starts it, while the
  // rows before it check that the mode is still 0600 and that nothing has run.
  const Case cases[] = {
      {"no signature", std::nullopt, "missing signature"},
      {"signature of another file", for_other, "bad signature: does not match the installer"},
      {"not a signature", "garbage", "bad signature: not in minisign format"},
      {"the running version again", running, "bad signature: not newer than the running version"},
      {"good signature", good, ""},
  };
  auto exits = std::make_shared<ExitRecorder>();
  for (const auto& c : cases) {
    InstallOptions options;
    options.public_key = keys.public_key;
    // Emplaced: assigning an optional string into an empty one makes GCC 12
    // under the sanitizers warn of an uninitialised string.
    if (c.signature) options.signature.emplace(*c.signature);
    options.running_version = settings::kVersion;
    auto result = install_now(slot_, ExitRecorder::request(exits), options);
    EXPECT_EQ(result.ok() ? std::string() : result.error(), c.expected) << c.row;
    if (!result.ok()) {
      EXPECT_FALSE(fs::exists(runs_record())) << c.row;
      EXPECT_EQ(mode_of(path), 0600u) << c.row;
    }
  }
  ASSERT_TRUE(wait_for_run());
  EXPECT_EQ(runs().size(), 1u);
  ASSERT_TRUE(exits->wait());
  EXPECT_EQ(exits->call_count(), 1);
}

// A staging directory that someone else could change is refused before any
// file in it is created, opened or started.
TEST_F(UpdateCommands, HostileStagingDirectoryIsRefusedUntouched) {
  struct Case {
    const char* row;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> make;
    const char* reason;
  };
  // The sticky bit does not excuse a directory that others may write to, and a link is refused
  // whatever it points to. In each row the reason is the last part of the message, after the
  // directory's path.
  const Case cases[] = {
      {"symbolic link", [](const fs::path& d, const fs::path& e) { fs::create_directory_symlink(e, d); },
       "is a symbolic link"},
      {"group-writable",
       [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0770));
       },
       "is writable by group or others"},
      {"world-writable with sticky bit",
       [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms(01777));
       },
       "is writable by group or others"},
      {"owned by another user",
       [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0700));
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       "is owned by another user"},
      {"regular file", [](const fs::path& d, const fs::path&) { write_file(d, ""); }, "is not a directory"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Only root can hand a directory to another user.
    if (std::string_view(c.row) == "owned by another user" && ::geteuid() != 0) continue;
    // A temporary directory per row, so a spoiled staging folder does not stand in the way of the
    // next one.
    const auto tmpdir = root_ / ("case" + std::to_string(index++));
    const auto elsewhere = tmpdir / "elsewhere";
    fs::create_directories(elsewhere);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    const auto dir = tmpdir / "kelto-update";
    c.make(dir, elsewhere);
    // Remembers the mode and the owner, so that the comparison at the end would notice a begin
    // that repaired the directory before refusing it.
    struct stat before {};
    ASSERT_EQ(::lstat(dir.c_str(), &before), 0) << c.row;

    UpdateSlot slot;
    auto result = begin(slot, "tool.deb", 0);
    ASSERT_FALSE(result.ok()) << c.row;
    EXPECT_EQ(result.error(), "unsafe staging directory " + dir.string() + ": " + c.reason) << c.row;
    EXPECT_FALSE(slot.path.has_value()) << c.row;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.row;
    // symlink_status does not follow a link, so the row with a link is left out here; its target
    // was checked just above. The row with a regular file is left out as well.
    if (fs::is_directory(fs::symlink_status(dir))) {
      EXPECT_TRUE(fs::is_empty(dir)) << c.row;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(dir.c_str(), &after), 0) << c.row;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.row;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.row;
  }
}

TEST_F(UpdateCommands, StagingDirectoryIsCheckedAgainBeforeEachUse) {
  struct Case {
    const char* row;
    std::function<void(const fs::path& dir)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"made world-writable", [](const fs::path& d) { fs::permissions(d, fs::perms(0777)); },
       "is writable by group or others"},
      {"swapped for a symbolic link",
       [](const fs::path& d) {
         // The link leads back to the same directory, so the staged file can still be reached with
         // its mode and contents unchanged. Nothing but a look at the directory entry itself can
         // notice the swap.
         const auto moved = d.parent_path() / "moved";
         fs::rename(d, moved);
         fs::create_directory_symlink(moved, d);
       },
       "is a symbolic link"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto tmpdir = root_ / ("case" + std::to_string(index++));
    fs::create_directories(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    UpdateSlot slot;
    // Six bytes are announced and three sent, so the next chunk of three would fit, and its
    // refusal can only come from the directory.
    ASSERT_TRUE(begin(slot, "tool.AppImage", 6).ok()) << c.row;
    ASSERT_TRUE(chunk(slot, "QUJD", nullptr).ok()) << c.row;
    const auto dir = tmpdir / "kelto-update";
    c.spoil(dir);
    const std::string expected = "unsafe staging directory " + dir.string() + ": " + c.reason;

    EXPECT_EQ(chunk(slot, "QUJD", nullptr).error(), expected) << c.row;
    EXPECT_EQ(slot.received, 3u) << c.row;
    EXPECT_EQ(fs::file_size(dir / "tool.AppImage"), 3u) << c.row;
    auto exits = std::make_shared<ExitRecorder>();
    // The download is also incomplete, 3 of 6 bytes, yet the directory's error is the one
    // expected: it is checked before the sizes are compared.
    EXPECT_EQ(install_now(slot, ExitRecorder::request(exits), nullptr).error(), expected) << c.row;
    EXPECT_EQ(mode_of(dir / "tool.AppImage"), 0600u) << c.row << ": not made executable";
  }
}


TEST_F(UpdateCommands, RepeatedInstallsOfAPackageKeepOneCopyAndOpenItEachTime) {
  install_recording_package_handler();
  const std::string content = fake_debian_package("repeated");
  stage("tool.deb", content);
  auto exits = std::make_shared<ExitRecorder>();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto result = install_now(slot_, ExitRecorder::request(exits), nullptr);
    ASSERT_TRUE(result.ok()) << attempt << ": " << result.error();
    // The application runs on its own; each run is waited for, so that the
    // records of the next do not overlap it.
    const auto deadline = Clock::now() + kPatience;
    // Counts the lines the handler has added, one per run, so waiting for attempt + 1 lines means
    // that this round's run has been recorded.
    const auto starts = [&] {
      const std::string text = fs::exists(opener_starts()) ? read_file(opener_starts()) : "";
      return std::count(text.begin(), text.end(), '\n');
    };
    while (starts() < attempt + 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto copies = private_copies();
  ASSERT_EQ(copies.size(), 1u) << "one private copy per download";
  EXPECT_EQ(read_file(copies[0] / "tool.deb"), content);
  ASSERT_TRUE(wait_for_file(opener_starts()));
  const auto expected = (copies[0] / "tool.deb").string() + "\n";
  // The same path three times shows that the later installs opened the first copy again instead of
  // making one at a new place.
  EXPECT_EQ(read_file(opener_starts()), expected + expected + expected) << "the opener starts every time";

  // A chunk after the installs changes the download: its copy is replaced.
  slot_.total = 0;
  // Setting the total to 0 withdraws the announced size. With it in place these four bytes would
  // pass the total and be refused.
  ASSERT_TRUE(chunk(slot_, base64("more"), nullptr).ok());
  ASSERT_TRUE(install_now(slot_, ExitRecorder::request(exits), nullptr).ok());
  const auto replaced = private_copies();
  // Still one directory: the outdated copy was removed when the new one was made, so packages do
  // not pile up in the runtime directory.
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(read_file(replaced[0] / "tool.deb"), content + "more");
}

TEST_F(UpdateCommands, ChunkTextLongerThanTheCapIsRefusedBeforeDecoding) {
  auto path = begin(slot_, "tool.deb", 0);
  ASSERT_TRUE(path.ok());
  // Padding only: decodes to nothing, so the cap itself is what is tested.
  const std::string at_cap(kMaxChunkText, '=');
  EXPECT_EQ(chunk(slot_, at_cap, nullptr).value(), 0u);
  // Exactly the cap was accepted above, so one character more is the smallest text that must be
  // refused.
  std::string over = at_cap + "=";
  EXPECT_EQ(chunk(slot_, over, nullptr).error(), "chunk too large: at most 64 MiB of Base64 text per chunk");
  over.front() = '-';
  EXPECT_EQ(chunk(slot_, over, nullptr).error(), "chunk too large: at most 64 MiB of Base64 text per chunk")
      << "before the text is looked at";
  EXPECT_EQ(slot_.received, 0u);
  EXPECT_EQ(fs::file_size(path.value()), 0u);
}

// A small file system of its own as the temporary directory: a tmpfs in a
// mount namespace of this thread's own, so nothing of it outlives the test
// process. Only root may mount one.
class SmallDisk {
 public:
  // A constructor cannot use ASSERT, so a failure is only noted in mounted_, and the test has to
  // ask mounted() before it relies on the disk.
  SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    // Done once per process, on first use. A new namespace alone is not enough: mounts marked as
    // shared would still pass into the old one, so everything below / is made private first.
    static const bool private_mounts =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = private_mounts && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // A lazy unmount takes the disk out of the tree at once, even while a program started from it
    // is still running. It happens when the test body ends, before TearDown removes root_, where a
    // mount point still in use could not be deleted.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Fills the disk until at most `left` bytes are free.
  void fill_leaving(std::uint64_t left) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(available, left);
    // Writing replaces an earlier filler, whose bytes were not part of the space just measured.
    // Remove the filler before filling again, or more than `left` bytes stay free.
    write_file(filler(), std::string(available - left, 'f'));
  }
  fs::path filler() const { return dir_ / "filler"; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(UpdateCommands, FullDiskFailsAChunkCleanlyAndARetryWorksOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // The sizes fit together: of 256 KiB the installer needs 160, so begin accepts it. 32 KiB
  // arrive, then the filler leaves 64 free for the remaining 128, so the second chunk starts to
  // land and fails on the way.
  SmallDisk disk(root_ / "small", 256 * 1024);
  ASSERT_TRUE(disk.mounted()) << "could not mount a tmpfs: " << std::strerror(errno);
  slot_.options.staging_directory = root_ / "small" / "staging";

  // An announced size: the begin checked the room, then the disk filled up.
  std::string installer = fake_appimage();
  // The added zero bytes come after the AppImage's own, so the file still passes as one and can be
  // started.
  installer.resize(160 * 1024, '\0');
  const std::string head = installer.substr(0, 32 * 1024);
  const std::string rest = installer.substr(head.size());
  auto path = begin(slot_, "tool.AppImage", installer.size());
  ASSERT_TRUE(path.ok()) << path.error();
  ASSERT_EQ(chunk(slot_, base64(head), nullptr).value(), head.size());
  disk.fill_leaving(64 * 1024);
  EXPECT_EQ(chunk(slot_, base64(rest), nullptr).error(), "No space left on device (os error 28)");
  EXPECT_EQ(slot_.received, head.size());
  // If the part that landed stayed, the retry would append the whole chunk after it, and the
  // installer would hold those bytes twice.
  EXPECT_EQ(fs::file_size(path.value()), head.size()) << "the part that landed is cut off again";
  fs::remove(disk.filler());
  ASSERT_EQ(chunk(slot_, base64(rest), nullptr).value(), installer.size()) << "the same chunk again";
  auto exits = std::make_shared<ExitRecorder>();
  auto installed = install_now(slot_, ExitRecorder::request(exits), nullptr);
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_TRUE(wait_for_run());
  ASSERT_TRUE(exits->wait());

  // No size announced: a chunk that cannot fit is refused before writing.
  auto unsized = begin(slot_, "unsized.deb", 0);
  ASSERT_TRUE(unsized.ok());
  // 16 KiB remain free. A chunk of 64 KiB is refused by the check made before writing, hence a
  // message of the update's own instead of the system's error, and one of 4 KiB is accepted right
  // after.
  disk.fill_leaving(16 * 1024);
  EXPECT_EQ(chunk(slot_, base64(std::string(64 * 1024, 'x')), nullptr).error(),
            "not enough free space for the download");
  EXPECT_EQ(slot_.received, 0u);
  EXPECT_EQ(fs::file_size(unsized.value()), 0u);
  EXPECT_EQ(chunk(slot_, base64(std::string(4 * 1024, 'x')), nullptr).value(), 4u * 1024) << "what fits goes on";
}

}  // namespace
}  // namespace kelto::update
