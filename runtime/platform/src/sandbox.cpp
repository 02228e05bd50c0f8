#include "kelto/runtime/sandbox.h"

#include <glib.h>

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/process.h"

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
// The window's thread never waits for it: the answer comes through the
// main loop.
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

// What the trial run tells the probe.
void note_trial(SandboxProbe& probe, const Result<ProcessExit>& ended) {
  if (!ended) {
    probe.trial_error = ended.error();
    return;
  }
  probe.trial_started = true;
  const ProcessExit& exit = ended.value();
  // Killed at the deadline, it has not finished; ended by a signal of its
  // own, it has.
  probe.trial_finished = !exit.timed_out;
  probe.trial_status = exit.exited_normally ? exit.status : -1;
  probe.trial_error = exit.timed_out ? "" : first_line(exit.err);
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

void probe_sandbox(const SandboxProbePlaces& places, SandboxProbed probed) {
  SandboxProbe probe;
  // The engine takes any value but "0", even an empty one, as "off".
  const char* off = g_getenv(kEngineOffSwitch);
  probe.disabled_by_user = off && std::string_view(off) != "0";
  if (probe.disabled_by_user) return probed(probe);
  probe.inside_snap = inside_snap();
  if (probe.inside_snap) return probed(probe);
  probe.inside_flatpak = inside_flatpak(places);
  const std::string launcher = probe_launcher(places, probe.inside_flatpak);
  probe.launcher_found = !launcher.empty() && is_executable(launcher);
  // In a Flatpak the bus proxy runs outside, on the portal's side.
  probe.bus_proxy_found = probe.inside_flatpak || is_executable(kEngineBusProxy);
  if (!probe.launcher_found || !probe.bus_proxy_found) return probed(probe);
  ProcessSpec trial{probe.inside_flatpak ? flatpak_trial_command(launcher) : trial_command(launcher),
                    ChildOutput::Capture, std::chrono::milliseconds(kTrialTimeoutMs)};
  run_child(trial, [probe, probed = std::move(probed)](Result<ProcessExit> ended) mutable {
    note_trial(probe, ended);
    probed(probe);
  });
}

void use_sandbox_when_possible(WebKitWebContext* context, const std::string& extension_directory,
                               const SandboxProbePlaces& places, SandboxDecided decided) {
  GObjectPtr<WebKitWebContext> held = GObjectPtr<WebKitWebContext>::ref(context);
  probe_sandbox(places, [held, extension_directory, decided = std::move(decided)](const SandboxProbe& probe) {
    SandboxChoice choice = choose_sandbox(probe);
    if (!choice.enabled) {
      g_warning("%s", unsandboxed_notice(choice.reason).c_str());
    } else {
      webkit_web_context_set_sandbox_enabled(held.get(), TRUE);
      // A build tree's extension lives outside what the engine maps.
      if (!extension_directory.empty() && !engine_maps_directory(extension_directory)) {
        webkit_web_context_add_path_to_sandbox(held.get(), extension_directory.c_str(), TRUE);
      }
    }
    decided(choice);
  });
}

}  // namespace kelto::runtime
