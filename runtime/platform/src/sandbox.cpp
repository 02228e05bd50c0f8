#include "kelto/runtime/sandbox.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {
namespace {

// The engine runs its helpers from the paths it was built with, not from
// PATH; these are Debian's.
constexpr char kEngineLauncher[] = "/usr/bin/bwrap";
constexpr char kEngineBusProxy[] = "/usr/bin/xdg-dbus-proxy";
// The engine's own switch that turns its sandbox off whatever we ask for.
constexpr char kEngineOffSwitch[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// How the engine tells that it runs inside a Flatpak; there it starts its
// web processes through flatpak-spawn, looked up on PATH.
constexpr char kFlatpakMarker[] = "/.flatpak-info";
constexpr char kFlatpakLauncher[] = "flatpak-spawn";
// A trial run takes about 10 ms; this only bounds a launcher that hangs.
constexpr int kTrialTimeoutMs = 2000;

// The launcher the engine would use here, or "" when there is none.
std::string probe_launcher(const SandboxProbePlaces& places, bool inside_flatpak) {
  if (!places.launcher.empty()) return places.launcher;
  if (!inside_flatpak) return kEngineLauncher;
  GCharPtr found(g_find_program_in_path(kFlatpakLauncher));
  return found ? found.get() : "";
}

bool inside_flatpak(const SandboxProbePlaces& places) {
  const std::string& marker = places.flatpak_marker.empty() ? kFlatpakMarker : places.flatpak_marker;
  return g_file_test(marker.c_str(), G_FILE_TEST_EXISTS);
}

// The engine's test: all three set.
bool inside_snap() { return g_getenv("SNAP") && g_getenv("SNAP_NAME") && g_getenv("SNAP_REVISION"); }

bool is_executable(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE); }

bool is_under(std::string_view path, std::string_view directory) {
  if (path.substr(0, directory.size()) != directory) return false;
  return path.size() == directory.size() || path[directory.size()] == '/';
}

std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(end == std::string_view::npos ? text : text.substr(0, end));
}

// The namespaces and mounts the engine's launcher sets up for a web process
// (a user namespace too when we are not root, which bwrap adds by itself),
// around a program that does nothing.
std::vector<std::string> trial_command(const std::string& launcher) {
  return {launcher,  "--unshare-uts", "--unshare-ipc", "--unshare-pid", "--unshare-net", "--die-with-parent",
          "--ro-bind", "/",           "/",             "--proc",        "/proc",         "--dev",
          "/dev",      "true"};
}

// Inside a Flatpak: what the engine itself tries before it sandboxes there.
std::vector<std::string> flatpak_trial_command(const std::string& launcher) {
  return {launcher, "--sandbox", "true"};
}

struct TrialOutcome {
  bool started = false;
  bool finished = false;
  int status = -1;
  std::string error;
};

// Reads the child's standard error until it closes or the deadline passes.
std::string read_until_closed(int fd, std::chrono::steady_clock::time_point deadline, bool& closed) {
  std::string text;
  std::array<char, 1024> buffer{};
  closed = false;
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    GPollFD poll_fd{fd, G_IO_IN | G_IO_HUP | G_IO_ERR, 0};
    if (g_poll(&poll_fd, 1, static_cast<gint>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      if (text.size() < 4096) text.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed = true;
    }
  }
  return text;
}

TrialOutcome run_trial(const std::vector<std::string>& command) {
  TrialOutcome outcome;
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  int err_fd = -1;
  GError* raw = nullptr;
  const auto flags = GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, nullptr, nullptr,
                                &err_fd, &raw)) {
    GErrorPtr error(raw);
    outcome.error = error ? error->message : "it could not be started";
    return outcome;
  }
  outcome.started = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTrialTimeoutMs);
  bool closed = false;
  outcome.error = first_line(read_until_closed(err_fd, deadline, closed));
  close(err_fd);
  int status = 0;
  pid_t done = 0;
  // Once its standard error has closed, bwrap is on its way out.
  while (closed && std::chrono::steady_clock::now() < deadline) {
    done = waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) done = 0;
    if (done != 0) break;
    g_usleep(200);
  }
  g_spawn_close_pid(pid);
  if (done == pid) {
    outcome.finished = true;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else if (done == 0) {
    // Still running at the deadline. (A child that someone else reaped is
    // left alone: its pid may already name another process.)
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return outcome;
}

}  // namespace

SandboxChoice choose_sandbox(const SandboxProbe& probe) {
  if (probe.disabled_by_user) return {false, std::string(kEngineOffSwitch) + " is set"};
  if (probe.inside_snap) return {false, "the engine does not sandbox inside a Snap"};
  if (probe.inside_flatpak && !probe.launcher_found) {
    return {false, std::string("inside a Flatpak (") + kFlatpakMarker + ") and " + kFlatpakLauncher + " is missing"};
  }
  if (!probe.launcher_found) return {false, std::string(kEngineLauncher) + " is missing (package bubblewrap)"};
  if (!probe.bus_proxy_found) return {false, std::string(kEngineBusProxy) + " is missing (package xdg-dbus-proxy)"};
  const std::string launcher = probe.inside_flatpak ? "flatpak-spawn --sandbox" : "bubblewrap";
  if (!probe.trial_started) return {false, launcher + " could not be started: " + probe.trial_error};
  if (!probe.trial_finished) {
    return {false, launcher + " did not finish a trial run in " + std::to_string(kTrialTimeoutMs) + " ms"};
  }
  if (probe.trial_status != 0) {
    std::string reason = probe.inside_flatpak ? launcher + " does not work here"
                                              : "bubblewrap cannot create the sandbox's namespaces";
    if (!probe.trial_error.empty()) reason += " (" + probe.trial_error + ")";
    return {false, reason};
  }
  return {true, {}};
}

bool engine_maps_directory(std::string_view directory) {
  // The directories the engine binds read-only into every web process.
  static constexpr std::array<std::string_view, 9> kMapped = {
      "/usr/lib", "/usr/lib64", "/usr/local/lib", "/usr/local/lib64", "/lib",
      "/lib64",   "/usr/share", "/usr/local/share", "/etc"};
  for (std::string_view mapped : kMapped) {
    if (is_under(directory, mapped)) return true;
  }
  return false;
}

std::string unsandboxed_notice(std::string_view reason) {
  return "web pages run without a sandbox: " + std::string(reason);
}

SandboxProbe probe_sandbox(const SandboxProbePlaces& places) {
  SandboxProbe probe;
  // The engine takes any value but "0", even an empty one, as "off".
  const char* off = g_getenv(kEngineOffSwitch);
  probe.disabled_by_user = off && std::string_view(off) != "0";
  if (probe.disabled_by_user) return probe;
  probe.inside_snap = inside_snap();
  if (probe.inside_snap) return probe;
  probe.inside_flatpak = inside_flatpak(places);
  const std::string launcher = probe_launcher(places, probe.inside_flatpak);
  probe.launcher_found = !launcher.empty() && is_executable(launcher);
  // In a Flatpak the bus proxy runs outside, on the portal's side.
  probe.bus_proxy_found = probe.inside_flatpak || is_executable(kEngineBusProxy);
  if (!probe.launcher_found || !probe.bus_proxy_found) return probe;
  TrialOutcome trial =
      run_trial(probe.inside_flatpak ? flatpak_trial_command(launcher) : trial_command(launcher));
  probe.trial_started = trial.started;
  probe.trial_finished = trial.finished;
  probe.trial_status = trial.status;
  probe.trial_error = std::move(trial.error);
  return probe;
}

SandboxChoice use_sandbox_when_possible(WebKitWebContext* context, const std::string& extension_directory,
                                        const SandboxProbePlaces& places) {
  SandboxChoice choice = choose_sandbox(probe_sandbox(places));
  if (!choice.enabled) {
    g_warning("%s", unsandboxed_notice(choice.reason).c_str());
    return choice;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // A build tree's extension lives outside what the engine maps.
  if (!extension_directory.empty() && !engine_maps_directory(extension_directory)) {
    webkit_web_context_add_path_to_sandbox(context, extension_directory.c_str(), TRUE);
  }
  return choice;
}

}  // namespace kelto::runtime
