#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "kelto/update/update.h"

namespace kelto::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(20);

std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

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
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> code;
  Clock::time_point at;
  int calls = 0;

  static ExitRequest request(const std::shared_ptr<ExitRecorder>& recorder) {
    return [recorder](int exit_code) {
      std::lock_guard lock(recorder->mutex);
      recorder->code = exit_code;
      recorder->at = Clock::now();
      ++recorder->calls;
      recorder->changed.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [this] { return code.has_value(); });
  }
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelto-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("TMPDIR", root_.c_str(), 1);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    // No outside program runs by accident: "xdg-open" is missing unless a
    // test puts a fake one first on PATH.
    fs::create_directory(root_ / "empty-bin");
    ::setenv("PATH", (root_ / "empty-bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path staging() const { return root_ / "kelto-update"; }

  // A fake opener that records its arguments, one per line.
  fs::path install_fake_xdg_open() {
    const auto bin = root_ / "bin";
    fs::create_directory(bin);
    const auto record = root_ / "xdg-open.args";
    write_file(bin / "xdg-open",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                   ".part'\nmv '" + record.string() + ".part' '" + record.string() + "'\n",
               fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    return record;
  }

  // Stages `content` as `filename` with its size announced.
  std::string stage(std::string_view filename, std::string_view content) {
    auto path = begin(slot_, filename, content.size());
    EXPECT_TRUE(path.ok()) << path.error();
    auto received = chunk(slot_, base64(content), record_progress());
    EXPECT_TRUE(received.ok()) << received.error();
    return path.ok() ? path.value() : std::string();
  }

  ProgressSink record_progress() {
    return [this](const UpdateProgress& progress) {
      // The event goes out after the slot is unlocked.
      EXPECT_TRUE(slot_.mutex.try_lock());
      slot_.mutex.unlock();
      events_.push_back(progress.to_json());
    };
  }

  fs::path root_;
  std::string saved_path_;
  UpdateSlot slot_;
  std::vector<std::string> events_;
};

TEST_F(UpdateCommands, BeginStagesAPrivateEmptyFileUnderTmpdir) {
  const auto tmpdir = root_ / "nested" / "tmp";
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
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
  EXPECT_EQ(read_file(first), "first");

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
  EXPECT_EQ(chunk(slot_, "QU\nJD", sink).value(), 3u);
  EXPECT_EQ(chunk(slot_, "REVG", sink).value(), 6u);
  EXPECT_EQ(chunk(slot_, " \r\n", sink).value(), 6u) << "blank chunk";
  EXPECT_EQ(chunk(slot_, "", sink).value(), 6u) << "empty chunk";
  EXPECT_EQ(read_file(path.value()), "ABCDEF");
  const std::vector<std::string> expected = {
      R"({"received":3,"total":6,"percent":50})", R"({"received":6,"total":6,"percent":100})",
      R"({"received":6,"total":6,"percent":100})", R"({"received":6,"total":6,"percent":100})"};
  EXPECT_EQ(events_, expected);
}

TEST_F(UpdateCommands, ChunksWithoutTotalReportMinusOne) {
  ASSERT_TRUE(begin(slot_, "tool.deb", 0).ok());
  auto sink = record_progress();
  ASSERT_TRUE(chunk(slot_, "QQ==", sink).ok());
  ASSERT_TRUE(chunk(slot_, "QUI", sink).ok());
  const std::vector<std::string> expected = {R"({"received":1,"total":0,"percent":-1})",
                                             R"({"received":3,"total":0,"percent":-1})"};
  EXPECT_EQ(events_, expected);
}

TEST_F(UpdateCommands, FailingChunksChangeNothing) {
  auto sink = record_progress();
  EXPECT_EQ(chunk(slot_, "QU-D", sink).error(), "bad base64") << "decoded before the slot is looked at";
  EXPECT_EQ(chunk(slot_, "QUJD", sink).error(), "no download in progress");

  auto path = begin(slot_, "tool.deb", 0);
  ASSERT_TRUE(path.ok());
  ASSERT_TRUE(chunk(slot_, "QUJD", sink).ok());
  events_.clear();
  EXPECT_EQ(chunk(slot_, "QU_D", sink).error(), "bad base64");
  EXPECT_EQ(slot_.received, 3u);
  EXPECT_EQ(read_file(path.value()), "ABC");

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
      {"more bytes than announced",
       [](UpdateSlot& s) {
         ASSERT_TRUE(begin(s, "t.deb", 2).ok());
         ASSERT_TRUE(chunk(s, "QUJD", nullptr).ok());
       },
       "size mismatch"},
  };
  for (const auto& c : cases) {
    UpdateSlot slot;
    c.prepare(slot);
    auto exits = std::make_shared<ExitRecorder>();
    auto result = install(slot, ExitRecorder::request(exits));
    ASSERT_FALSE(result.ok()) << c.row;
    EXPECT_EQ(result.error(), c.expected) << c.row;
  }
}

TEST_F(UpdateCommands, AppImageIsMadeExecutableStartedAndExitFollows) {
  const auto marker = root_ / "appimage.ran";
  const std::string script = "#!/bin/sh\nprintf '%s' \"$#\" > '" + marker.string() + ".part'\nmv '" +
                             marker.string() + ".part' '" + marker.string() + "'\n";
  const auto path = stage("tool.AppImage", script);
  ::setenv("PATH", saved_path_.c_str(), 1);

  auto exits = std::make_shared<ExitRecorder>();
  const auto started = Clock::now();
  auto result = install(slot_, ExitRecorder::request(exits));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), path);
  EXPECT_EQ(mode_of(path), 0755u);
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(read_file(marker), "0") << "started without arguments";

  ASSERT_TRUE(exits->wait());
  EXPECT_EQ(exits->code, 0);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(exits->at - started);
  RecordProperty("exit_delay_ms", static_cast<int>(delay.count()));
  EXPECT_GE(delay, std::chrono::milliseconds(900));
  EXPECT_EQ(slot_.path, fs::path(path)) << "the slot keeps its download";
}

TEST_F(UpdateCommands, DebianPackageGoesToTheOpenerAndLaterChunksStillAppend) {
  const auto record = install_fake_xdg_open();
  const auto path = stage("tool.deb", "package");
  auto exits = std::make_shared<ExitRecorder>();
  auto result = install(slot_, ExitRecorder::request(exits));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), path);
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(read_file(record), path + "\n");
  ASSERT_TRUE(exits->wait());
  EXPECT_EQ(exits->code, 0);

  EXPECT_EQ(chunk(slot_, base64("++"), nullptr).value(), 9u);
  EXPECT_EQ(read_file(path), "package++");
}

TEST_F(UpdateCommands, FailedStartsScheduleNoExitAndCanBeRepeated) {
  struct Case {
    const char* row;
    const char* filename;
    std::string expected;
  };
  const Case cases[] = {
      {"no xdg-open on PATH", "tool.deb", "No such file or directory (os error 2)"},
      {"exe without execute permission", "Setup.exe", "Permission denied (os error 13)"},
      {"msi without execute permission", "Setup.msi", "Permission denied (os error 13)"},
  };
  auto exits = std::make_shared<ExitRecorder>();
  for (const auto& c : cases) {
    const auto path = stage(c.filename, "MZ");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = install(slot_, ExitRecorder::request(exits));
      ASSERT_FALSE(result.ok()) << c.row;
      EXPECT_EQ(result.error(), c.expected) << c.row;
    }
    EXPECT_EQ(slot_.path, fs::path(path)) << c.row;
    EXPECT_EQ(slot_.received, 2u) << c.row;
    EXPECT_EQ(slot_.total, 2u) << c.row;
  }
  // Longer than the exit delay: a wrongly scheduled exit would have come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(exits->call_count(), 0);
}

// A staging directory that someone else could change is refused before any
// file in it is created, opened or started.
TEST_F(UpdateCommands, HostileStagingDirectoryIsRefusedUntouched) {
  struct Case {
    const char* row;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> make;
    const char* reason;
  };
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
    const auto tmpdir = root_ / ("case" + std::to_string(index++));
    const auto elsewhere = tmpdir / "elsewhere";
    fs::create_directories(elsewhere);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    const auto dir = tmpdir / "kelto-update";
    c.make(dir, elsewhere);
    struct stat before {};
    ASSERT_EQ(::lstat(dir.c_str(), &before), 0) << c.row;

    UpdateSlot slot;
    auto result = begin(slot, "tool.deb", 0);
    ASSERT_FALSE(result.ok()) << c.row;
    EXPECT_EQ(result.error(), "unsafe staging directory " + dir.string() + ": " + c.reason) << c.row;
    EXPECT_FALSE(slot.path.has_value()) << c.row;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.row;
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
    ASSERT_TRUE(begin(slot, "tool.AppImage", 3).ok()) << c.row;
    ASSERT_TRUE(chunk(slot, "QUJD", nullptr).ok()) << c.row;
    const auto dir = tmpdir / "kelto-update";
    c.spoil(dir);
    const std::string expected = "unsafe staging directory " + dir.string() + ": " + c.reason;

    EXPECT_EQ(chunk(slot, "QUJD", nullptr).error(), expected) << c.row;
    EXPECT_EQ(slot.received, 3u) << c.row;
    EXPECT_EQ(fs::file_size(dir / "tool.AppImage"), 3u) << c.row;
    auto exits = std::make_shared<ExitRecorder>();
    EXPECT_EQ(install(slot, ExitRecorder::request(exits)).error(), expected) << c.row;
    EXPECT_EQ(mode_of(dir / "tool.AppImage"), 0600u) << c.row << ": not made executable";
  }
}

}  // namespace
}  // namespace kelto::update
