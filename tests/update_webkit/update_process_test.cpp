// Updates of the whole program, as a user meets them: the shell receives a
// new version from its page, the new version comes up with its own window and
// stays, and a package that nothing on the desktop opens leaves the shell
// running with a clear answer.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "installers.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/process.h"
#include "desktop.h"
#include "x_windows.h"

namespace kelto::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kWindowTitle[] = "دستیارِ نوشتن";
// The old shell's wait before its exit, where a test waits past it.
constexpr int kExitDelayMs = 100;

std::string base64(std::string_view bytes) {
  const runtime::GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return encoded.get();
}

std::string js_string(std::string_view text) { return json(std::string(text)).dump(); }

void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The shell itself, without its debugging sections, marked as an AppImage
// in its ELF padding (which the loader ignores): a new version of itself.
std::string shell_as_appimage(const fs::path& dir) {
  const auto stripped = dir / "stripped-shell";
  auto ran = run_and_wait(ProcessSpec{{"strip", "-o", stripped.string(), shell_executable()}, ChildOutput::Null, std::nullopt});
  EXPECT_TRUE(ran.ok() && ran.value().exited_normally && ran.value().status == 0) << "strip failed";
  std::string image = read_file(stripped.string());
  fs::remove(stripped);
  if (image.size() > 10) {
    image[8] = 'A';
    image[9] = 'I';
    image[10] = 2;
  }
  return image;
}

// A page that hands `installer` to the shell as `filename`, in chunks, and
// installs it. A refusal shows in the title, which closes the test shell.
std::string updating_page(const std::string& filename, const std::string& installer) {
  return R"(<!doctype html><p>panel</p><script>
(async () => {
  const invoke = window.__KELTO__.core.invoke;
  const installer = )" +
         js_string(base64(installer)) + R"(;
  try {
    await invoke('kelto_update_begin', {filename: )" +
         js_string(filename) + R"(, total: atob(installer).length});
    for (let at = 0; at < installer.length; at += 262144) {
      await invoke('kelto_update_chunk', {data: installer.slice(at, at + 262144)});
    }
    await invoke('kelto_update_install');
  } catch (e) {
    document.title = 'kelto-update-failed: ' + e;
  }
})();
</script>)";
}

// --- Processes and windows ------------------------------------------------

bool running(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Running processes whose program is the file at `program`.
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    const pid_t pid = std::stoi(name);
    if (!error && exe == program && running(pid)) found.push_back(pid);
  }
  return found;
}

// Ends a process that is not our child (its parent, the old shell, is gone).
void end_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!poll_until("a process that is not this one's child ends unseen by any event here",
                  [&] { return !running(pid); }, 10000, 50)) {
    ::kill(pid, SIGKILL);
  }
}

// After the old shell has gone: the one process of `program`, once it shows
// the main window, and still running with it a few seconds later; it is then
// ended. Fails the test otherwise.
void expect_new_version_running(const fs::path& program) {
  std::optional<pid_t> pid;
  const auto old_left = Clock::now();
  (void)poll_until(
      "another process's window shows only on the X server",
      [&] {
        const auto found = processes_of(program);
        if (found.size() == 1 && shows_window(found[0], kWindowTitle)) pid = found[0];
        return pid.has_value();
      },
      30000, 100);
  ASSERT_TRUE(pid.has_value()) << "no process of " << program << " shows a window titled " << kWindowTitle;
  // Reported, not asserted: how long after the old shell's end the new
  // window was first seen (0 when it was already there).
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - old_left);
  ::testing::Test::RecordProperty("new_window_after_old_exit_ms", static_cast<int>(gap.count()));
  std::cout << "new window seen " << gap.count() << " ms after the old shell ended\n";
  // Nothing must follow: a new version that hands over to someone or
  // fails to settle would be gone by now; no event here would tell.
  std::this_thread::sleep_for(std::chrono::milliseconds(allowed_ms(3000)));
  EXPECT_TRUE(running(*pid)) << "the new version ended";
  EXPECT_TRUE(shows_window(*pid, kWindowTitle)) << "the new version's window went away";
  EXPECT_TRUE(has_active_window(*pid)) << "the new version's window is not in front";
  end_process(*pid);
}

// --- AppImage updates -------------------------------------------------------

// Runs the test shell (or `program`, a copy of it) showing `page` until it
// ends by itself.
ProcessOutcome run_old_shell(const std::string& program, const TempDir& tmp, const std::string& page,
                             std::vector<std::string> extra_env) {
  const auto page_file = tmp.file("page.html");
  write_file(page_file, page);
  auto env = desktop_environment(fs::path(tmp.path()) / "desktop");
  env.push_back("KELTO_TEST_HTML_FILE=" + page_file);
  env.push_back("KELTO_TEST_BASE_URI=" + std::string(kPanelUri));
  env.push_back("KELTO_TEST_CLOSE_ON_TITLE=kelto-update-failed");
  env.push_back("TMPDIR=" + tmp.path());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return run_process({program}, env, 60000);
}

TEST(UpdateToANewVersion, TheStagedAppImageComesUpWithItsOwnWindowAfterTheOldShellLeaves) {
  TempDir tmp;
  const std::string installer = shell_as_appimage(tmp.path());
  auto old_shell = run_old_shell(test_shell_executable(), tmp, updating_page("Kelto.AppImage", installer), {});
  ASSERT_TRUE(old_shell.exited) << old_shell.err;
  ASSERT_EQ(old_shell.exit_status, 0) << old_shell.err;
  ASSERT_EQ(old_shell.err.find("kelto-update-failed"), std::string::npos) << old_shell.err;
  const auto staged = fs::path(tmp.path()) / "kelto-update" / "Kelto.AppImage";
  expect_new_version_running(staged);
}

// The old shell runs from its own AppImage file, as a user's does; the
// update replaces that file, so the next start is the new version too.
TEST(UpdateToANewVersion, TheUsersAppImageFileBecomesTheNewVersionAndRuns) {
  TempDir tmp;
  const std::string installer = shell_as_appimage(tmp.path());
  const auto apps = fs::path(tmp.path()) / "Applications";
  fs::create_directories(apps);
  const auto appimage = apps / "Kelto.AppImage";
  std::string old_version = read_file(test_shell_executable());
  old_version[8] = 'A', old_version[9] = 'I', old_version[10] = 2;
  write_file(appimage, old_version, fs::perms(0750));

  auto old_shell = run_old_shell(appimage.string(), tmp, updating_page("Kelto-2.AppImage", installer),
                                 {"APPIMAGE=" + appimage.string()});
  ASSERT_TRUE(old_shell.exited) << old_shell.err;
  ASSERT_EQ(old_shell.exit_status, 0) << old_shell.err;
  EXPECT_TRUE(read_file(appimage.string()) == installer) << "the user's file does not hold the new version";
  EXPECT_EQ(mode_of(appimage), 0750u) << "the file keeps its mode";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(apps)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Kelto.AppImage"}) << "no temporary file is left beside it";
  expect_new_version_running(appimage);
}

// A folder the update cannot write to: a read-only file system of its own,
// in a mount namespace of this test's own (which the shells it runs share).
TEST(UpdateToANewVersion, AnAppImageInAReadOnlyFolderStaysAndTheStagedFileRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a read-only folder needs root";
  TempDir tmp;
  const std::string installer = shell_as_appimage(tmp.path());
  const auto apps = fs::path(tmp.path()) / "Applications";
  fs::create_directories(apps);
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0);
  // Unmounted however the test ends, so that the temporary folder can go.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(
      &apps, [](const fs::path* dir) { ::umount2(dir->c_str(), MNT_DETACH); });
  const auto appimage = apps / "Kelto.AppImage";
  std::string old_version = read_file(test_shell_executable());
  old_version[8] = 'A', old_version[9] = 'I', old_version[10] = 2;
  write_file(appimage, old_version, fs::perms(0755));
  ASSERT_EQ(::mount(nullptr, apps.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  auto old_shell = run_old_shell(appimage.string(), tmp, updating_page("Kelto-2.AppImage", installer),
                                 {"APPIMAGE=" + appimage.string()});
  EXPECT_TRUE(old_shell.exited) << old_shell.err;
  EXPECT_EQ(old_shell.exit_status, 0) << old_shell.err;
  EXPECT_TRUE(read_file(appimage.string()) == old_version) << "the read-only file changed";
  EXPECT_NE(old_shell.err.find("could not replace " + appimage.string()), std::string::npos) << old_shell.err;
  expect_new_version_running(fs::path(tmp.path()) / "kelto-update" / "Kelto-2.AppImage");
}

// --- Debian packages ----------------------------------------------------------

// The package goes to the desktop's application for packages, found and
// started through GIO: a recorder, one that GIO cannot start (it asks for a
// terminal, and the desktop has none), one on the session bus that no
// service answers for, and none at all. No "xdg-open" ever runs.
TEST(UpdateWithAPackage, GoesOnlyToADesktopApplicationThatTakesIt) {
  enum class Handler { Recorder, CannotStart, NotOnTheBus, None };
  struct Row {
    const char* name;
    Handler handler;
    std::string install_error;  // empty: started, and the shell ends by itself
  };
  const Row rows[] = {
      {"the desktop's application takes the package", Handler::Recorder, ""},
      {"the desktop's application cannot start", Handler::CannotStart,
       "the desktop's application for packages did not take the package: "},
      {"the desktop's application on the session bus is not there", Handler::NotOnTheBus,
       "the desktop's application for packages did not take the package: "},
      {"no application for Debian packages on the desktop", Handler::None,
       "no application on this desktop opens Debian packages"},
  };
  for (const auto& row : rows) {
    TempDir tmp;
    TempDir fakes;
    const std::string opened = fakes.file("package-handler.log");
    const std::string xdg_open_log = fakes.file("xdg-open.log");
    write_script(fakes.file("xdg-open"), "echo \"$@\" > '" + xdg_open_log + "'");
    std::string handler;
    if (row.handler == Handler::Recorder) {
      handler = fakes.file("record-package");
      write_script(handler, "printf '[%s]' \"$@\" > '" + opened + ".part'\nmv '" + opened + ".part' '" + opened + "'");
    } else if (row.handler != Handler::None) {
      handler = fakes.file("package-handler-not-to-start");
      write_script(handler, "exit 0");
    }
    const std::string page = R"(<!doctype html><p>panel</p><script>
(async () => {
  const invoke = window.__KELTO__.core.invoke;
  const outcome = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
  const saw = {};
  await invoke('kelto_update_begin', {filename: 'tool.deb'});
  await invoke('kelto_update_chunk', {data: )" +
                             js_string(base64(update::testing::fake_debian_package())) + R"(});
  saw.install = await outcome(invoke('kelto_update_install'));
  if (saw.install.err) {
    // Nothing must follow: five exit delays, by which a wrongly scheduled exit would have come.
    await new Promise((r) => setTimeout(r, )" + std::to_string(5 * kExitDelayMs) + R"());
    saw.nameAfterWait = await outcome(invoke('app.name'));
  }
  await invoke('kelto_update_begin', {filename: 'report.deb'});
  await invoke('kelto_update_chunk', {data: btoa(JSON.stringify(saw))});
  if (saw.install.err) document.title = 'kelto-done';
})();
</script>)";
    const auto page_file = tmp.file("page.html");
    write_file(page_file, page);
    auto env = desktop_environment(fs::path(tmp.path()) / "desktop", handler,
                                   row.handler == Handler::CannotStart  ? HandlerStart::InATerminal
                                   : row.handler == Handler::NotOnTheBus ? HandlerStart::OnTheBus
                                                                         : HandlerStart::Spawned);
    env.insert(env.end(), {"KELTO_TEST_HTML_FILE=" + page_file, "KELTO_TEST_BASE_URI=" + std::string(kPanelUri),
                           "KELTO_TEST_CLOSE_ON_TITLE=kelto-done", "TMPDIR=" + tmp.path(),
                           "PATH=" + fakes.path() + (row.handler == Handler::CannotStart ? "" : ":/usr/bin:/bin"),
                           "KELTO_TEST_EXIT_DELAY_MS=" + std::to_string(kExitDelayMs)});
    auto outcome = run_process({test_shell_executable()}, env, 60000);

    EXPECT_TRUE(outcome.exited) << row.name << "\n" << outcome.err;
    EXPECT_EQ(outcome.exit_status, 0) << row.name << "\n" << outcome.err;
    const json saw = json::parse(read_file(tmp.file("kelto-update/report.deb")), nullptr, false);
    ASSERT_TRUE(saw.is_object()) << row.name << ": no report\n" << outcome.err;
    const json install = saw.value("install", json());
    if (row.install_error.empty()) {
      EXPECT_TRUE(install.contains("ok")) << row.name << ": " << saw.dump();
      EXPECT_EQ(outcome.err.find("kelto-test-title"), std::string::npos) << row.name << ": the shell did not exit by itself";
    } else {
      EXPECT_TRUE(install.value("err", std::string()).starts_with(row.install_error)) << row.name << ": " << saw.dump();
      EXPECT_EQ(saw.value("nameAfterWait", json()), json({{"ok", settings::kProductName}}))
          << row.name << ": the shell stopped serving";
    }
    EXPECT_FALSE(fs::exists(xdg_open_log)) << row.name << ": xdg-open ran";
    if (row.handler == Handler::Recorder) {
      // It was started before the shell left; its record may come a moment later.
      ASSERT_TRUE(poll_until("the fake application, another process, writes its record to a file",
                             [&] { return fs::exists(opened); }))
          << row.name << ": the application got nothing";
      // The application's one argument: the private copy of the package.
      const std::string log = read_file(opened);
      const fs::path copy = log.substr(1, log.size() - 2);
      EXPECT_EQ(read_file(copy.string()), update::testing::fake_debian_package()) << row.name;
      EXPECT_TRUE(copy.parent_path().filename().string().starts_with("kelto-installer-")) << copy;
      std::error_code ignored;
      fs::remove_all(copy.parent_path(), ignored);
    }
  }
}

}  // namespace
}  // namespace kelto::testing
