// Web content in the engine's sandbox, seen from outside the web process;
// and the unsandboxed way when the machine cannot sandbox.

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/protocol.h"
#include "kelto/runtime/sandbox.h"

namespace kelto::testing {
namespace {

// Starts the shell with a small page and inspects its web processes through /proc, once with the
// machine's real sandbox and once with a launcher that fails. Sandboxed, a web process must have a
// mount namespace of its own that lacks a file from the home directory but holds the extension.
// Unsandboxed, it shares the test's namespace and one warning line gives the reason. Both ways end
// with a page call, since the sandbox must not change what the page can do.
constexpr char kPage[] = "<!doctype html><p>sandboxed</p>";

// The link's text identifies the namespace, so equal texts mean shared mounts. An unreadable link
// gives "".
std::string mount_namespace(const std::string& pid) {
  const runtime::GCharPtr target(g_file_read_link(("/proc/" + pid + "/ns/mnt").c_str(), nullptr));
  return target ? target.get() : "";
}

bool exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// Used both as a path below a process's root and as the text looked for in its maps.
std::string extension_path() { return std::string(KELTO_WEBEXT_DIR) + "/" + runtime::protocol::kExtensionModule; }

bool maps_extension(const std::string& pid) {
  return read_file("/proc/" + pid + "/maps").find(extension_path()) != std::string::npos;
}

// A file in the home directory, which pages have no business reading.
class HomeFile {
 public:
  // The process number in the name keeps test programs running at the same time from sharing, and
  // deleting, one file.
  HomeFile() {
    const runtime::GCharPtr name(
        g_strdup_printf("%s/kelto-sandbox-test-%d", g_get_home_dir(), static_cast<int>(getpid())));
    path_ = name.get();
    g_file_set_contents(path_.c_str(), "private", -1, nullptr);
  }
  ~HomeFile() { g_unlink(path_.c_str()); }
  // A copy would delete the file while the other object still relies on it.
  HomeFile(const HomeFile&) = delete;
  HomeFile& operator=(const HomeFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Standard error into a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    // Text buffered earlier must go to the old target, so the flush comes before the switch.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 keeps the file open from here on, so this extra one is not needed.
    close(fd);
  }
  ~StderrToFile() { restore(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  // Gives standard error back and returns what was written to it.
  std::string restore() {
    // restore() is called by the test and again by the destructor; saved_ at -1 makes the second
    // call only read the file.
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return read_file(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

int lines_containing(const std::string& text, std::string_view part) {
  int count = 0;
  std::istringstream lines(text);
  // Adds 0 or 1 for each line, so a line that holds the text twice counts once.
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
  return count;
}

std::string first_line_containing(const std::string& text, std::string_view part) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) return line;
  }
  return {};
}

// Adds to the shell fixture the machine's own probe answer and a check that calls from page to
// program still get through.
class Sandbox : public ShellTest {
 protected:
  // What this machine allows, as the program's start finds out.
  static runtime::SandboxProbe machine_probe() {
    std::optional<runtime::SandboxProbe> answer;
    runtime::probe_sandbox({}, [&answer](const runtime::SandboxProbe& probe) { answer = probe; });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    return *answer;
  }
  WebKitWebContext* context() { return web_context(); }
  void expect_page_calls_work() {
    // A non-empty name proves the whole round trip, from the page's script to the program and
    // back.
    const auto name = run_js("return await window.__KELTO__.app.getName();");
    EXPECT_TRUE(name.is_string() && !name.get<std::string>().empty()) << name;
  }
};

TEST_F(Sandbox, TheWebProcessHasMountsOfItsOwnAndCannotSeeTheHomeDirectory) {
  const runtime::SandboxChoice machine = runtime::choose_sandbox(machine_probe());
  if (!machine.enabled) GTEST_SKIP() << "this machine cannot sandbox: " << machine.reason;
  HomeFile secret;
  // Without this check, a file that was never written would look like one the sandbox hides.
  ASSERT_TRUE(exists(secret.path()));

  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  EXPECT_TRUE(webkit_web_context_get_sandbox_enabled(context()));
  const std::vector<pid_t> pids = web_processes_below_this_one();
  ASSERT_FALSE(pids.empty()) << "no web process below this one";
  for (pid_t number : pids) {
    const std::string pid = std::to_string(number);
    SCOPED_TRACE("web process " + pid);
    // An unreadable link gives "", which would differ from this process's namespace and pass the
    // next check for the wrong reason.
    ASSERT_NE(mount_namespace(pid), "");
    EXPECT_NE(mount_namespace(pid), mount_namespace("self"));
    // The same paths through the web process's root: the build tree's
    // extension is there, the home directory's file is not.
    const std::string root = "/proc/" + pid + "/root";
    EXPECT_TRUE(exists(root + extension_path())) << "the extension directory is not mapped in";
    EXPECT_FALSE(exists(root + secret.path())) << "the web process sees " << secret.path();
    EXPECT_TRUE(maps_extension(pid)) << "the extension is not loaded";
  }
  expect_page_calls_work();
}

TEST_F(Sandbox, WhenBubblewrapIsRefusedPagesRunUnsandboxedAfterOneLineSayingWhy) {
  TempDir dir;
  write_script(dir.file("bwrap"), "echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1");
  runtime_options().sandbox_probe.launcher = dir.file("bwrap");
  runtime_options().sandbox_probe.flatpak_marker = dir.file("flatpak-info");  // none: the bubblewrap way
  expect_warning(G_LOG_DOMAIN, "web pages run without a sandbox");

  // Redirected before the shell starts and given back after the load, so the file holds what was
  // written during the start.
  StderrToFile err(dir.file("stderr"));
  start_shell(kPage);
  ASSERT_TRUE(wait_for_load());
  const std::string written = err.restore();
  EXPECT_EQ(lines_containing(written, "web pages run without a sandbox"), 1) << written;
  EXPECT_EQ(lines_containing(written, "(bwrap: setting up uid map: Permission denied)"), 1) << written;
  // A warning of the program's log domain, which GLib's line names the
  // program in.
  const std::string notice = first_line_containing(written, "web pages run without a sandbox");
  EXPECT_NE(notice.find(std::string(G_LOG_DOMAIN) + "-WARNING"), std::string::npos) << notice;
  // GLib puts the program's name and process number in parentheses, hence the search for "("
  // before the name and ":" after it.
  const char* program = g_get_prgname();
  ASSERT_NE(program, nullptr);
  EXPECT_NE(notice.find(std::string("(") + program + ":"), std::string::npos) << notice;

  EXPECT_FALSE(webkit_web_context_get_sandbox_enabled(context()));
  const std::vector<pid_t> pids = web_processes_below_this_one();
  ASSERT_FALSE(pids.empty()) << "no web process below this one";
  for (pid_t number : pids) {
    const std::string pid = std::to_string(number);
    // Sharing this process's mounts is the proof that no sandbox was set up around the web
    // process.
    EXPECT_EQ(mount_namespace(pid), mount_namespace("self")) << "web process " << pid;
    EXPECT_TRUE(maps_extension(pid)) << "web process " << pid;
  }
  expect_page_calls_work();
}

}  // namespace
}  // namespace kelto::testing
