// The update commands driven from a real page through the page-call channel:
// staging, progress events, installer starts, refusals, and the exit that
// follows a successful start.

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop.h"
#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"
#include "installers.h"
#include "kelto/update/update.h"

namespace kelto::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using update::testing::fake_appimage;
using update::testing::fake_debian_package;

// Every page script starts with these: `invoke` as the panel calls it, and
// `outcome`, which turns a call into {ok: value} or {err: text}.
constexpr char kPrelude[] = R"(
  const invoke = window.__KELTO__.core.invoke;
  const outcome = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
)";

std::string page_script(std::string_view body) { return kPrelude + std::string(body); }

std::string js_string(std::string_view text) { return json(std::string(text)).dump(); }

std::string base64(std::string_view bytes) {
  const runtime::GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return encoded.get();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void set_path(const std::string& dirs) { setenv("PATH", dirs.c_str(), 1); }

class UpdateInPage : public ShellTest {
 protected:
  void SetUp() override { setenv("TMPDIR", tmp_.path().c_str(), 1); }

  std::string staging_dir() const { return tmp_.file("kelto-update"); }
  std::string staged(std::string_view name) const { return staging_dir() + "/" + std::string(name); }

  // The desktop's application for packages (desktop_environment.cpp) runs
  // a recorder of its arguments, one "[arg]" each, renamed into place so a
  // reader never sees half. An "xdg-open" first on the search path records
  // that it ran, which it never should.
  std::string install_recording_handler() {
    const std::string log = fakes_.file("package-handler.log");
    write_script(fakes_.file("record-package"),
                 "printf '[%s]' \"$@\" > '" + log + ".part'\nmv '" + log + ".part' '" + log + "'");
    write_script(fakes_.file("xdg-open"), "echo \"$@\" >> '" + xdg_open_log() + "'");
    set_path(fakes_.path() + ":/usr/bin:/bin");
    setenv(update::testing::kPackageHandlerVariable, fakes_.file("record-package").c_str(), 1);
    return log;
  }
  std::string xdg_open_log() const { return fakes_.file("xdg-open.log"); }
  void TearDown() override {
    unsetenv(update::testing::kPackageHandlerVariable);
    ShellTest::TearDown();
  }

  void start_panel() {
    start_shell("<!doctype html><p>panel</p>");
    ASSERT_TRUE(wait_for_load());
  }

  TempDir tmp_;
  TempDir fakes_;
};

TEST_F(UpdateInPage, DownloadReportsProgressInOrderAndTheDebGoesToTheDesktopsApplication) {
  const std::string opener_log = install_recording_handler();
  start_panel();
  const std::string head = fake_debian_package("abc");
  const std::uint64_t total = head.size() + 3;

  auto result = run_js(page_script(R"(
    const events = [];
    await window.__KELTO__.event.listen('kelto://update-progress', (e) => events.push(e.payload));
    const eventsReach = async (n) => {
      for (let i = 0; i < 500 && events.length < n; ++i) await new Promise((r) => setTimeout(r, 10));
    };
    const begun = await invoke('kelto_update_begin', {filename: 'tool.deb', total: )" +
                               std::to_string(total) + R"(});
    const first = await invoke('kelto_update_chunk', {data: btoa()" + js_string(head) + R"()});
    const second = await invoke('kelto_update_chunk', {data: btoa('def')});
    await eventsReach(2);
    const installed = await invoke('kelto_update_install');
    // Refused: the event a chunk sends would have come before its answer.
    const afterInstall = await outcome(invoke('kelto_update_chunk', {data: btoa('g')}));
    return {begun, first, second, installed, afterInstall, events};)"));

  const std::string path = staged("tool.deb");
  auto progress = [total](std::uint64_t received) {
    return json{{"received", received}, {"total", total}, {"percent", update::progress_percent(received, total)}};
  };
  EXPECT_EQ(result["begun"], path) << "the staging file lies in kelto-update under TMPDIR";
  EXPECT_EQ(result["first"], head.size());
  EXPECT_EQ(result["second"], total);
  EXPECT_EQ(result["installed"], path);
  EXPECT_TRUE(result["afterInstall"].contains("err")) << "a chunk past the announced size: " << result["afterInstall"];
  EXPECT_EQ(result["events"], json::array({progress(head.size()), progress(total)}));
  EXPECT_EQ(read_file(path), head + "def");

  ASSERT_TRUE(wait_until([&] { return exists(opener_log); })) << "the application for packages was not started";
  EXPECT_FALSE(exists(xdg_open_log())) << "xdg-open ran";
  // The application's only argument: a private copy of the checked package.
  const std::string opened = read_file(opener_log);
  ASSERT_TRUE(opened.starts_with("[") && opened.ends_with("]")) << opened;
  const fs::path copy = opened.substr(1, opened.size() - 2);
  EXPECT_EQ(copy.filename(), "tool.deb");
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("kelto-installer-")) << copy;
  EXPECT_EQ(read_file(copy.string()), head + "def");
  std::error_code ignored;
  fs::remove_all(copy.parent_path(), ignored);
}

// Inside a Flatpak (told by the marker the runtime's options name, in place
// of /.flatpak-info) the panel's begin is refused at once with the text, and
// nothing is staged, so the panel streams nothing.
TEST_F(UpdateInPage, InsideAFlatpakTheBeginSaysTheStoreUpdatesThisCopy) {
  const std::string marker = tmp_.file("flatpak-info");
  std::ofstream(marker) << "[Application]\n";
  runtime_options().sandbox_probe.flatpak_marker = marker;
  expect_warning(G_LOG_DOMAIN, "inside a Flatpak");
  start_panel();
  auto result = run_js(page_script(R"(
    return outcome(invoke('kelto_update_begin', {filename: 'tool.deb', total: 3}));)"));
  EXPECT_EQ(result, json({{"err", "this copy was installed from Flatpak and is updated by its store, not by the application"}}));
  EXPECT_FALSE(exists(staging_dir())) << "something was staged";
}

TEST_F(UpdateInPage, RefusedCallsReportTheirTextAndStartNothing) {
  const std::string opener_log = install_recording_handler();
  start_panel();

  struct Row {
    const char* name;
    const char* script;  // ends by returning outcome(...) of the call under test
    std::string error;
    bool error_is_prefix = false;
  };
  const std::vector<Row> rows = {
      {"install right after start-up", "return outcome(invoke('kelto_update_install'));",
       "no download in progress"},
      {"an exe is started directly and a fresh staging file is not executable", R"(
         await invoke('kelto_update_begin', {filename: 'Setup.exe', total: 3});
         await invoke('kelto_update_chunk', {data: btoa('MZ!')});
         return outcome(invoke('kelto_update_install'));)",
       "Permission denied (os error 13)"},
      {"a failed start can be repeated on the same download", "return outcome(invoke('kelto_update_install'));",
       "Permission denied (os error 13)"},
      {"fewer bytes than announced", R"(
         await invoke('kelto_update_begin', {filename: 'short.deb', total: 1000});
         await invoke('kelto_update_chunk', {data: btoa('x'.repeat(999))});
         return outcome(invoke('kelto_update_install'));)",
       "size mismatch"},
      {"a script named AppImage", R"(
         await invoke('kelto_update_begin', {filename: 'tool.AppImage'});
         await invoke('kelto_update_chunk', {data: btoa('#!/bin/sh\necho ran\n')});
         return outcome(invoke('kelto_update_install'));)",
       "not an AppImage"},
      {"text named deb", R"(
         await invoke('kelto_update_begin', {filename: 'text.deb'});
         await invoke('kelto_update_chunk', {data: btoa('not a package')});
         return outcome(invoke('kelto_update_install'));)",
       "not a Debian package"},
      {"a begin with no chunks", R"(
         await invoke('kelto_update_begin', {filename: 'empty.deb'});
         return outcome(invoke('kelto_update_install'));)",
       "incomplete download"},
      {"a negative total", "return outcome(invoke('kelto_update_begin', {filename: 'negative.deb', total: -1}));",
       "invalid args `total` for command `kelto_update_begin`", true},
      {"a fractional total", "return outcome(invoke('kelto_update_begin', {filename: 'fraction.deb', total: 1.5}));",
       "invalid args `total` for command `kelto_update_begin`", true},
  };
  for (const auto& row : rows) {
    auto result = run_js(page_script(row.script));
    ASSERT_TRUE(result.contains("err")) << row.name << ": succeeded with " << result.dump();
    const std::string error = result["err"].get<std::string>();
    if (row.error_is_prefix) {
      EXPECT_TRUE(error.starts_with(row.error)) << row.name << ": " << error;
    } else {
      EXPECT_EQ(error, row.error) << row.name;
    }
  }

  struct stat st {};
  ASSERT_EQ(::stat(staged("Setup.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an exe keeps its private mode";
  ASSERT_EQ(::stat(staged("tool.AppImage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a refused AppImage is not made executable";
  EXPECT_FALSE(exists(staged("negative.deb"))) << "a rejected begin creates nothing";
  EXPECT_FALSE(exists(staged("fraction.deb"))) << "a rejected begin creates nothing";
  // Nothing must follow: an opener, had one been started, would have written
  // its log by now; no event of this process could show it.
  spin_for(allowed_ms(200));
  EXPECT_FALSE(exists(opener_log)) << "a refused install started the opener";
}

TEST_F(UpdateInPage, StagingFileDeletedBetweenChunksIsNotRecreated) {
  start_panel();
  auto begun = run_js(page_script(R"(
    const path = await invoke('kelto_update_begin', {filename: 'gone.AppImage'});
    await invoke('kelto_update_chunk', {data: btoa('abc')});
    return path;)"));
  ASSERT_EQ(begun, staged("gone.AppImage"));
  ASSERT_EQ(::unlink(staged("gone.AppImage").c_str()), 0);

  auto next = run_js(page_script("return outcome(invoke('kelto_update_chunk', {data: btoa('def')}));"));
  EXPECT_EQ(next, json({{"err", "No such file or directory (os error 2)"}}));
  EXPECT_FALSE(exists(staged("gone.AppImage")));
}

TEST_F(UpdateInPage, HostileStagingDirectoryIsRefusedWithNothingTouched) {
  start_panel();
  const bool root = geteuid() == 0;
  const passwd* nobody = getpwnam("nobody");

  // Each row prepares kelto-update in a TMPDIR of its own, with a planted
  // tool.deb that the begin must neither truncate nor replace.
  struct Row {
    const char* name;
    std::function<void(const std::string& dir, const std::string& elsewhere)> prepare;
    const char* reason;
    bool needs_root = false;
  };
  const std::vector<Row> rows = {
      {"owned by another user",
       [&](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       "is owned by another user", true},
      {"a symbolic link",
       [](const std::string& dir, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
       },
       "is a symbolic link"},
      {"group-writable",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
       },
       "is writable by group or others"},
  };
  for (const auto& row : rows) {
    if (row.needs_root && (!root || nobody == nullptr)) {
      std::cout << "skipped row '" << row.name << "': needs root and a user 'nobody'\n";
      continue;
    }
    TempDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string dir = tmp.file("kelto-update");
    const std::string elsewhere = tmp.file("elsewhere");
    row.prepare(dir, elsewhere);
    const std::string planted = (exists(elsewhere) ? elsewhere : dir) + "/tool.deb";
    {
      std::ofstream(planted) << "planted";
    }
    struct stat before {};
    ASSERT_EQ(::lstat(dir.c_str(), &before), 0) << row.name;

    auto result = run_js(page_script(R"(
      const begun = await outcome(invoke('kelto_update_begin', {filename: 'tool.deb', total: 3}));
      const chunk = await outcome(invoke('kelto_update_chunk', {data: btoa('bad')}));
      return {begun, chunk};)"));
    EXPECT_EQ(result["begun"], json({{"err", "unsafe staging directory " + dir + ": " + row.reason}})) << row.name;
    EXPECT_EQ(result["chunk"], json({{"err", "no download in progress"}})) << row.name;

    struct stat after {};
    ASSERT_EQ(::lstat(dir.c_str(), &after), 0) << row.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << row.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << row.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << row.name;
    EXPECT_EQ(read_file(planted), "planted") << row.name;
    // The row's directories belong to root again so TempDir can remove them;
    // without root no owner was changed.
    if (root) {
      EXPECT_EQ(::lchown(dir.c_str(), 0, 0), 0) << row.name;
    }
  }
}

TEST_F(UpdateInPage, BareProductDomainIsRefusedBeforeAnyFileWork) {
  start_shell("<!doctype html><p>not the panel</p>",
              "https://" + std::string(settings::kProductDomain) + "/app/writing?standalone=1");
  ASSERT_TRUE(wait_for_load());
  auto result = run_js(page_script(R"(
    return Promise.all([
      outcome(invoke('kelto_update_begin', {filename: 'tool.deb', total: 3})),
      outcome(invoke('kelto_update_chunk', {data: btoa('abc')})),
      outcome(invoke('kelto_update_install')),
    ]);)"));
  EXPECT_EQ(result, json::parse(R"([{"err":"Command kelto_update_begin not allowed by ACL"},
                                    {"err":"Command kelto_update_chunk not allowed by ACL"},
                                    {"err":"Command kelto_update_install not allowed by ACL"}])"));
  EXPECT_FALSE(exists(staging_dir()));
}

// The whole program: a page that updates itself on load with an AppImage.
// Before that it tries a .deb whose application GIO cannot start, waits past
// the exit delay and checks that the shell still answers; it leaves what it
// saw in a staged report.deb (never installed) for the test to read.
std::string self_updating_page(const std::string& installer) {
  return R"(<!doctype html><p>panel</p><script>
(async () => {
  const invoke = window.__KELTO__.core.invoke;
  const outcome = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
  const saw = {};
  await invoke('kelto_update_begin', {filename: 'tool.deb'});
  await invoke('kelto_update_chunk', {data: )" +
         js_string(base64(fake_debian_package())) + R"(});
  saw.debNotTaken = await outcome(invoke('kelto_update_install'));
  await new Promise((r) => setTimeout(r, )" +
         std::to_string(allowed_ms(static_cast<int>(update::kExitDelay.count()) * 5 / 3)) + R"());
  saw.nameAfterWait = await outcome(invoke('app.name'));
  const installer = )" + js_string(base64(installer)) +
         R"(;
  saw.stagingStartedAtMs = Date.now();
  await invoke('kelto_update_begin', {filename: 'report.deb'});
  await invoke('kelto_update_chunk', {data: btoa(JSON.stringify(saw))});
  await invoke('kelto_update_begin', {filename: 'tool.AppImage', total: atob(installer).length});
  await invoke('kelto_update_chunk', {data: installer});
  await invoke('kelto_update_install');
})();
</script>)";
}

TEST(UpdateWholeProcess, StagedAppImageRunsAndTheShellExitsWithStatusZero) {
  TempDir tmp;
  TempDir empty_path;
  const std::string record = tmp.file("installer-runs");
  const std::string installer = fake_appimage();
  const std::string page = tmp.file("page.html");
  {
    std::ofstream(page) << self_updating_page(installer);
  }

  // A desktop with an application for packages that asks for a terminal,
  // which it does not have (nothing is on PATH), so that its start is what
  // fails.
  auto env = desktop_environment(std::filesystem::path(tmp.path()) / "desktop", "/bin/true", HandlerStart::InATerminal);
  env.insert(env.end(), {"KELTO_TEST_HTML_FILE=" + page, "KELTO_TEST_BASE_URI=" + std::string(kPanelUri),
                         "TMPDIR=" + tmp.path(), "PATH=" + empty_path.path(),
                         std::string(update::testing::kRecordVariable) + "=" + record});
  auto outcome = run_process({test_shell_executable()}, env, 60000);
  const auto exited_at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();

  const std::string staging = tmp.file("kelto-update");
  const json saw = json::parse(read_file(staging + "/report.deb"), nullptr, false);
  ASSERT_TRUE(saw.is_object()) << "the page staged no report: the shell ended before the AppImage step\n"
                               << outcome.err;
  EXPECT_TRUE(saw.value("debNotTaken", json()).value("err", std::string()).starts_with(
      "the desktop's application for packages did not take the package: "))
      << saw.dump();
  EXPECT_EQ(saw.value("nameAfterWait", json()), json({{"ok", settings::kProductName}}))
      << "the shell stopped serving after a failed start";

  EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal << "\n" << outcome.err;
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  struct stat st {};
  ASSERT_EQ(::stat((staging + "/tool.AppImage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(staging + "/tool.AppImage"), installer);

  const auto runs = update::testing::installer_runs(record);
  ASSERT_EQ(runs.size(), 1u) << "the AppImage did not run once";
  EXPECT_EQ(runs[0].arguments, 0) << "an AppImage is started with no arguments";
  EXPECT_EQ(runs[0].program, staging + "/tool.AppImage");

  // Reported, not asserted: the delay is 900 ms after the start, and the
  // process end is observed by polling.
  const double marker_to_exit_ms = static_cast<double>(exited_at_ns - runs[0].at_ns) / 1e6;
  const double staging_to_exit_ms =
      static_cast<double>(exited_at_ns) / 1e6 - saw.value("stagingStartedAtMs", 0.0);
  ::testing::Test::RecordProperty("marker_to_exit_ms", std::to_string(marker_to_exit_ms));
  ::testing::Test::RecordProperty("staging_to_exit_ms", std::to_string(staging_to_exit_ms));
  std::cout << "installer ran -> shell exited: " << marker_to_exit_ms
            << " ms; AppImage staging begun -> shell exited: " << staging_to_exit_ms << " ms\n";
}

}  // namespace
}  // namespace kelto::testing
