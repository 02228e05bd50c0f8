// What the user's environment and disk can do to a start: nothing may crash
// it; a start either runs or stops with one line and status 1. Website
// data that cannot be kept is told in the window, and two programs never
// share one data directory.

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelto/runtime/instance_socket.h"
#include "kelto/runtime/website_data.h"
#include "kelto/testing/settings.h"

namespace kelto::testing {
namespace {

// The user's folders inside the test directory; the rows change some.
std::vector<std::string> user_dirs(const TempDir& dir) {
  g_mkdir_with_parents(dir.file("home").c_str(), 0700);
  g_mkdir_with_parents(dir.file("work").c_str(), 0700);
  return {"HOME=" + dir.file("home"), "XDG_DATA_HOME=" + dir.file("home/data"),
          "XDG_CACHE_HOME=" + dir.file("home/cache"), "XDG_CONFIG_HOME=" + dir.file("home/config"),
          "XDG_STATE_HOME=" + dir.file("home/state")};
}

std::vector<std::string> page_closing_on_title(const TempDir& dir, std::vector<std::string> env) {
  std::ofstream(dir.file("page.html"))
      << "<!doctype html><script>localStorage.setItem('k', 'v'); document.title = 'done';</script>";
  env.push_back("KELTO_TEST_HTML_FILE=" + dir.file("page.html"));
  env.push_back(std::string("KELTO_TEST_BASE_URI=") + kPanelUri);
  env.push_back("KELTO_TEST_CLOSE_ON_TITLE=done");
  return env;
}

std::vector<std::string> entries_in(const std::string& directory) {
  std::vector<std::string> names;
  GDir* listing = g_dir_open(directory.c_str(), 0, nullptr);
  if (!listing) return names;
  while (const char* name = g_dir_read_name(listing)) names.emplace_back(name);
  g_dir_close(listing);
  return names;
}

TEST(StartEnvironment, NoEnvironmentCrashesTheStart) {
  struct Row {
    const char* name;
    std::vector<std::string> env;  // "{dir}" is the test directory
    std::string stop_line;         // empty: the program runs
  };
  const std::string long_name(300, 'a');
  const std::vector<Row> rows = {
      {"HOME empty", {"HOME="}, ""},
      {"HOME relative", {"HOME=home"}, ""},
      {"XDG_DATA_HOME not UTF-8", {"XDG_DATA_HOME={dir}/data-\xff\xfe"}, ""},
      {"XDG_DATA_HOME names a file", {"XDG_DATA_HOME={dir}/page.html"}, "for the website data: Not a directory"},
      {"XDG_DATA_HOME with a name over 255 bytes",
       {"XDG_DATA_HOME={dir}/" + long_name},
       "for the website data: File name too long"},
      {"XDG_DATA_HOME relative", {"XDG_DATA_HOME=data"}, ""},
      {"XDG_RUNTIME_DIR not UTF-8", {"XDG_RUNTIME_DIR={dir}/run-\xff"}, ""},
      {"XDG_RUNTIME_DIR relative", {"XDG_RUNTIME_DIR=run"}, ""},
      {"SNAP outside a Snap", {"SNAP=/snap/kelto/1", "SNAP_NAME=kelto", "SNAP_REVISION=1"}, ""},
      {"PATH empty", {"PATH="}, ""},
      {"ENCHANT_CONFIG_DIR empty", {"ENCHANT_CONFIG_DIR="}, ""},
      {"HOME names a missing folder", {"HOME={dir}/nowhere"}, "nowhere does not exist (HOME)"},
      {"HOME names a file", {"HOME={dir}/page.html"}, "page.html is not a folder (HOME)"},
      {"XDG_CACHE_HOME names a file", {"XDG_CACHE_HOME={dir}/page.html"}, ""},
      {"XDG_CONFIG_HOME names a file", {"XDG_CONFIG_HOME={dir}/page.html"}, ""},
      {"XDG_STATE_HOME names a file", {"XDG_STATE_HOME={dir}/page.html"}, ""},
      {"SNAP naming a folder outside a Snap", {"SNAP={dir}/work", "SNAP_NAME=kelto", "SNAP_REVISION=1"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto env = page_closing_on_title(dir, user_dirs(dir));
    for (std::string entry : row.env) {
      for (std::size_t at; (at = entry.find("{dir}")) != std::string::npos;) entry.replace(at, 5, dir.path());
      env.push_back(entry);
    }
    // Relative values would resolve against the working directory.
    const ProcessOutcome run =
        run_process({"/usr/bin/env", "-C", dir.file("work"), test_shell_executable()}, env, 60000);
    EXPECT_TRUE(run.exited) << "signal " << run.signal << "\n" << run.err;
    if (row.stop_line.empty()) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_NE(run.err.find("kelto-test-title: done"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.exit_status, 1) << run.err;
      EXPECT_NE(run.err.find(row.stop_line), std::string::npos) << run.err;
    }
    EXPECT_EQ(entries_in(dir.file("work")), std::vector<std::string>{}) << "files landed in the working directory";
  }
}

// --- Website data ------------------------------------------------------------

// A tmpfs of its own for the user's data, unmounted at the end; mounting
// needs root, so the tests skip without it. It is mounted in a mount
// namespace of this test's own (the processes the test starts from now on
// share it): a mount in the machine's /tmp that comes and goes would break
// the sandbox of another test's web process, which copies /tmp's mounts.
class OwnFileSystem {
 public:
  OwnFileSystem(const std::string& where, const std::string& options) : where_(where) {
    g_mkdir_with_parents(where.c_str(), 0700);
    const bool private_mounts =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    mounted_ = private_mounts && ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~OwnFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  OwnFileSystem(const OwnFileSystem&) = delete;
  OwnFileSystem& operator=(const OwnFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // Fills what room is left.
  void fill() const {
    std::ofstream filler(where_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

 private:
  std::string where_;
  bool mounted_ = false;
};

class StorageBar : public ShellTest {
 protected:
  // The storage bar over the view, once shown.
  GtkInfoBar* storage_bar(int timeout_ms = 5000) {
    GtkInfoBar* found = nullptr;
    wait_until([&] {
      GtkWidget* layout = gtk_bin_get_child(GTK_BIN(window()));
      GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
      for (GList* child = children; child; child = child->next) {
        if (GTK_IS_INFO_BAR(child->data) && std::string(gtk_widget_get_name(GTK_WIDGET(child->data))) ==
                                                 "storage-problem") {
          found = GTK_INFO_BAR(child->data);
        }
      }
      g_list_free(children);
      return found != nullptr;
    }, timeout_ms);
    return found;
  }

  // The data folder is chosen once per program, so each case runs in a
  // process of its own (as every case here does).
  void expect_bar_with_data_on(const char* options, bool fill) {
    TempDir dir;
    OwnFileSystem data(dir.file("data"), options);
    if (!data.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << g_strerror(errno);
    if (fill) data.fill();
    g_setenv("HOME", dir.path().c_str(), TRUE);
    g_setenv("XDG_DATA_HOME", dir.file("data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), TRUE);
    start_shell("<!doctype html><p>page</p>");
    ASSERT_TRUE(wait_for_load());
    GtkInfoBar* bar = storage_bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(gtk_info_bar_get_show_close_button(bar));
    gtk_info_bar_response(bar, GTK_RESPONSE_CLOSE);
    EXPECT_EQ(storage_bar(200), nullptr) << "the bar stayed after it was closed";
  }
};

// The half-minute recheck is only a backstop: the disk filling while the
// window is open is seen from the writes in the data folder.
TEST_F(StorageBar, ADiskThatFillsWhileThePageRunsIsToldWithinSeconds) {
  TempDir dir;
  OwnFileSystem data(dir.file("data"), "size=2m");
  if (!data.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << g_strerror(errno);
  g_setenv("HOME", dir.path().c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", dir.file("data").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), TRUE);
  start_shell("<!doctype html><p>page</p>");
  ASSERT_TRUE(wait_for_load());
  ASSERT_EQ(storage_bar(1000), nullptr) << "a bar with room on the disk";
  // Filled from elsewhere; the page's next write is what shows it.
  data.fill();
  run_js("localStorage.setItem('draft', 'x'.repeat(4096)); return 'written';");
  EXPECT_NE(storage_bar(5000), nullptr) << "the full disk was not told";
}

TEST_F(StorageBar, AReadOnlyDataFolderIsToldInABarTheUserCanClose) { expect_bar_with_data_on("ro,size=1m", false); }

TEST_F(StorageBar, AFullDiskIsToldInABarTheUserCanClose) { expect_bar_with_data_on("size=512k", true); }

mode_t mode_of(const std::string& path) {
  GStatBuf status{};
  return g_lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// A data directory made with more for others before: the start takes their
// rights away, and a lock file another could open (and hold, as here) is
// replaced by one of the user's alone instead of keeping the user out.
TEST(OneDataDirectory, TheDataDirectoryItsFoldersAndItsLockAreTheUsersAlone) {
  TempDir dir;
  auto env = page_closing_on_title(dir, user_dirs(dir));
  // No session bus, so that only the lock tells whether another runs.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus"));
  const std::string data = dir.file("home/data/") + settings::kIdentifier;
  const std::string elsewhere = dir.file("elsewhere");
  for (const std::string& folder : {data, data + "/instance", data + "/storage", elsewhere}) {
    ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
    ASSERT_EQ(g_chmod(folder.c_str(), 0755), 0);
  }
  ASSERT_EQ(symlink(elsewhere.c_str(), (data + "/linked").c_str()), 0);
  const std::string lock = data + "/" + runtime::kLockFileName;
  std::ofstream(lock) << "";
  ASSERT_EQ(g_chmod(lock.c_str(), 0644), 0);
  const int held = g_open(lock.c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  const ProcessOutcome run = run_process({test_shell_executable()}, env, 60000);
  close(held);
  EXPECT_TRUE(run.exited && run.exit_status == 0) << run.err;
  EXPECT_NE(run.err.find("kelto-test-title: done"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("is already running"), std::string::npos) << run.err;
  for (const std::string& folder : {data, data + "/instance", data + "/storage"}) {
    EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder;
  }
  EXPECT_EQ(mode_of(elsewhere) & 07777, 0755u) << "a link in the data directory was followed";
  EXPECT_TRUE(S_ISREG(mode_of(lock)));
  EXPECT_EQ(mode_of(lock) & 07777, 0600u);
}

// Without a session bus the data directory's holder is the one instance: a
// second launch asks it to show its window, says so and ends. The holder
// hides its window once the page is up, so that being shown again tells.
TEST(OneDataDirectory, WithoutABusASecondLaunchSaysSoAndEndsWhileTheFirstKeepsItsData) {
  TempDir dir;
  auto env = user_dirs(dir);
  // No session bus: the one-instance check of the desktop cannot work.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus"));
  const auto holder = [&](const std::string& file, const std::string& script, const std::string& hide_on) {
    std::ofstream(dir.file(file)) << "<!doctype html><script>" << script << "</script>";
    auto holder_env = env;
    holder_env.push_back("KELTO_TEST_HTML_FILE=" + dir.file(file));
    holder_env.push_back(std::string("KELTO_TEST_BASE_URI=") + kPanelUri);
    holder_env.push_back("KELTO_TEST_SAY_TITLES=1");
    holder_env.push_back("KELTO_TEST_HIDE_ON_TITLE=" + hide_on);
    return std::make_unique<BackgroundProgram>(std::vector<std::string>{test_shell_executable()}, holder_env);
  };
  const auto expect_second_launch_shows = [&](BackgroundProgram& first) {
    ASSERT_TRUE(first.wait_for_output("kelto-test: window hidden", 60000)) << first.err();
    const ProcessOutcome second = run_process({test_shell_executable()}, page_closing_on_title(dir, env), 60000);
    EXPECT_TRUE(second.exited && second.exit_status == 0) << second.err;
    EXPECT_NE(second.err.find("is already running"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("kelto-test-title"), std::string::npos) << "the second launch showed a page";
    EXPECT_TRUE(first.wait_for_output("kelto-test: window presented", 10000))
        << "the first launch was not asked to show its window\n" << first.err();
    first.send(SIGTERM);
    EXPECT_EQ(first.wait(30000).exit_status, 0);
  };

  auto first = holder("first.html", "localStorage.setItem('draft', 'kept'); document.title = 'stored';", "stored");
  expect_second_launch_shows(*first);

  // Its socket stays behind, as a killed program's would; the next holder
  // replaces it.
  const auto socket = runtime::instance_socket_path(dir.file("home/data/") + settings::kIdentifier);
  ASSERT_TRUE(socket && g_file_test(socket->c_str(), G_FILE_TEST_EXISTS));
  auto reader = holder("read.html", "document.title = 'done ' + localStorage.getItem('draft');", "done");
  expect_second_launch_shows(*reader);
  EXPECT_NE(reader->err().find("kelto-test-title: done kept"), std::string::npos) << reader->err();
}

// The socket a second launch asks on, spoken to directly. The holder's side
// answers from the main loop, so each client runs on a thread of its own
// while the test's main loop turns.
class InstanceSocket : public ::testing::Test {
 protected:
  void listen() {
    requests_ = runtime::PresentRequests::listen(dir_.path(), [this] { ++presented_; });
    ASSERT_NE(requests_, nullptr);
  }

  // Runs `client` on a thread, turning the main loop until it returns.
  void while_main_loop_turns(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      client();
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    thread.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // What the holder answers to `message`, read until it closes.
  std::string answer_to(const std::string& message) {
    std::string answer;
    while_main_loop_turns([&] {
      runtime::GObjectPtr<GSocketClient> client(g_socket_client_new());
      g_socket_client_set_timeout(client.get(), 5);
      runtime::GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(socket_path().c_str()));
      runtime::GObjectPtr<GSocketConnection> connection(
          g_socket_client_connect(client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, nullptr));
      if (!connection) return;
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
      g_output_stream_write_all(out, message.data(), message.size(), nullptr, nullptr, nullptr);
      // Said all it will say, so the holder need not wait for more.
      g_socket_shutdown(g_socket_connection_get_socket(connection.get()), FALSE, TRUE, nullptr);
      GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
      char buffer[64];
      gssize count = 0;
      while ((count = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(count));
      }
    });
    return answer;
  }

  std::string socket_path() const { return runtime::instance_socket_path(dir_.path()).value(); }

  TempDir dir_;
  int presented_ = 0;
  std::unique_ptr<runtime::PresentRequests> requests_;
};

TEST_F(InstanceSocket, ASecondLaunchIsAnsweredOnceItsWindowIsShown) {
  listen();
  bool answered = false;
  while_main_loop_turns([&] { answered = runtime::ask_holder_to_present(dir_.path(), std::chrono::seconds(2)); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(presented_, 1);

  // Once the holder has given the socket up, nobody answers.
  requests_.reset();
  EXPECT_FALSE(runtime::ask_holder_to_present(dir_.path(), std::chrono::seconds(2)));
  EXPECT_EQ(presented_, 1);
}

TEST_F(InstanceSocket, OnlyTheOneRequestShowsTheWindow) {
  listen();
  const std::string rows[] = {
      "open file:///etc/passwd\n", "present now\n", "PRESENT\n", "present",  // closed before the line ends
      std::string(100, 'x'),                                                  // longer than any request
  };
  for (const auto& message : rows) {
    SCOPED_TRACE(message);
    EXPECT_EQ(answer_to(message), "");
  }
  EXPECT_EQ(presented_, 0);
  EXPECT_EQ(answer_to("present\n"), "presented\n") << "the holder stopped answering after bad requests";
  EXPECT_EQ(presented_, 1);
}

// The socket's folder must be the user's alone: one that others may enter is
// closed to them, and anything else in its place (a link to elsewhere, a
// file) is moved aside for a folder of the holder's own, as is a folder in
// the socket's own place. The holder always listens.
TEST_F(InstanceSocket, ThePlaceOfTheSocketIsMadeTheUsersAlone) {
  const std::string folder = dir_.file("instance");
  TempDir elsewhere;
  struct Row {
    const char* name;
    std::function<void()> block;
  };
  const std::vector<Row> rows = {
      {"a folder others may enter", [&] { g_mkdir(folder.c_str(), 0777); }},
      {"a link to elsewhere", [&] { ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0); }},
      {"a file", [&] { std::ofstream(folder) << "x"; }},
      {"a folder in the socket's place",
       [&] {
         g_mkdir(folder.c_str(), 0700);
         g_mkdir((folder + "/socket").c_str(), 0700);
         std::ofstream(folder + "/socket/inside") << "x";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.block();
    listen();
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    bool answered = false;
    while_main_loop_turns([&] { answered = runtime::ask_holder_to_present(dir_.path(), std::chrono::seconds(2)); });
    EXPECT_TRUE(answered);
    requests_.reset();
    EXPECT_FALSE(g_file_test(elsewhere.file("socket").c_str(), G_FILE_TEST_EXISTS));
    run_process({"rm", "-rf", folder}, {}, 10000);
    for (const std::string& name : entries_in(dir_.path())) run_process({"rm", "-rf", dir_.file(name)}, {}, 10000);
  }
}

// A data directory whose socket path would not fit a socket address still
// has a socket, in the user's runtime folder.
TEST_F(InstanceSocket, ADeepDataDirectoryStillHasASocket) {
  const std::string deep = dir_.file(std::string(120, 'd'));
  ASSERT_EQ(g_mkdir(deep.c_str(), 0700), 0);
  auto requests = runtime::PresentRequests::listen(deep, [this] { ++presented_; });
  ASSERT_NE(requests, nullptr);
  const auto path = runtime::instance_socket_path(deep);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind(g_get_user_runtime_dir(), 0), 0u) << *path;
  bool answered = false;
  while_main_loop_turns([&] { answered = runtime::ask_holder_to_present(deep, std::chrono::seconds(2)); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(presented_, 1);
}

}  // namespace
}  // namespace kelto::testing
