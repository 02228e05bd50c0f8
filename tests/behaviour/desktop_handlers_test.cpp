// Handing addresses and files to the desktop, without a window: showing a
// file in its folder falls back to opening the folder, and every way of not
// starting anything is told, after the call has returned.

#include "kelto/runtime/desktop_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_desktop_handlers.h"
#include "fake_file_manager.h"
#include "fixture.h"

namespace kelto::testing {
namespace {

using runtime::LaunchOrigin;

bool run_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  return poll_until("files written by the fake handlers, other processes, announce themselves by no event", done,
                    timeout_ms);
}

class DesktopHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fake_desktop_handlers(desktop_, {{{{"inode/directory"}, opened()}}, {}, {"x-kelto-nothing"}});
    gtk_init(nullptr, nullptr);
    g_mkdir_with_parents(folder().c_str(), 0700);
    write_script(file(), "exit 0");
  }

  std::string opened() const { return desktop_.file("opened"); }
  std::string folder() const { return files_.file("Downloads"); }
  std::string file() const { return folder() + "/report.txt"; }
  LaunchOrigin origin() const { return runtime::launch_origin_of(nullptr); }

  TempDir desktop_;
  TempDir files_;
};

std::string file_uri(const std::string& path) {
  runtime::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri.get();
}

TEST_F(DesktopHandlers, ShowingAFileInItsFolder) {
  struct Row {
    const char* name;
    std::optional<FakeFileManager::Answer> file_manager;
    bool folder_there;
    bool folder_opened;
    bool failed;
  };
  using Answer = FakeFileManager::Answer;
  const Row rows[] = {
      {"the file manager shows it", Answer::Shows, true, false, false},
      {"the file manager refuses, so the folder opens", Answer::Refuses, true, true, false},
      {"no file manager, so the folder opens", std::nullopt, true, true, false},
      {"no file manager and no folder to open", std::nullopt, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(opened().c_str());
    std::optional<FakeFileManager> file_manager;
    if (row.file_manager) {
      file_manager.emplace(*row.file_manager);
      ASSERT_TRUE(run_until([&] { return file_manager->ready(); })) << "the file manager's name was not taken";
    }
    const std::string path = row.folder_there ? file() : files_.file("gone/report.txt");
    bool failed = false;
    runtime::show_in_folder(origin(), path, [&] { failed = true; });

    if (file_manager) {
      ASSERT_TRUE(run_until([&] { return !file_manager->shown().empty(); })) << "the file manager was not asked";
      EXPECT_EQ(file_manager->shown(), std::vector<std::string>{file_uri(path)});
    }
    if (row.folder_opened) {
      ASSERT_TRUE(run_until([&] { return has_line(opened()); })) << "the folder was not opened";
      EXPECT_EQ(read_file(opened()), folder() + "\n");
    }
    if (row.failed) {
      EXPECT_TRUE(run_until([&] { return failed; })) << "the failure was not told";
    } else {
      // Nothing else is to come; a fallback would take a moment at most.
      EXPECT_FALSE(run_until([&] { return failed || (!row.folder_opened && has_line(opened())); }, 500))
          << (failed ? "a failure was told" : "the folder was opened as well");
    }
  }
}

TEST_F(DesktopHandlers, WhatNothingStartsForIsToldOnceTheCallHasReturned) {
  struct Row {
    const char* name;
    std::function<void(runtime::LaunchFailed)> call;
  };
  const Row rows[] = {
      {"an address no application takes",
       [&](runtime::LaunchFailed failed) { runtime::open_address(origin(), "x-kelto-nothing:take-this", failed); }},
      {"a file that is not there",
       [&](runtime::LaunchFailed failed) { runtime::open_file(origin(), files_.file("gone.txt"), failed); }},
      {"a path that is no address",
       [&](runtime::LaunchFailed failed) { runtime::open_file(origin(), "relative/report.txt", failed); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int failures = 0;
    row.call([&] { ++failures; });
    EXPECT_EQ(failures, 0) << "told before the call returned";
    EXPECT_TRUE(run_until([&] { return failures > 0; }));
    EXPECT_EQ(failures, 1);
  }
  EXPECT_FALSE(has_line(opened()));
}

}  // namespace
}  // namespace kelto::testing
