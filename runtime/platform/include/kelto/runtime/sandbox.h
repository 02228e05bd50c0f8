#pragma once

// Web content runs in the engine's bubblewrap sandbox whenever this machine
// can create the namespaces that the engine's launcher asks for. A quick
// trial run of bubblewrap at start-up finds out; when it fails, pages run
// unsandboxed and one line on standard error says why. Inside a Flatpak the
// engine sandboxes through flatpak-spawn instead, and inside a Snap not at
// all; the probe follows it there too.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "kelto/runtime/platform_options.h"

namespace kelto::runtime {

// What the start-up probe found out.
struct SandboxProbe {
  bool disabled_by_user = false;  // the engine's own off switch is set
  bool inside_snap = false;       // the engine does not sandbox there
  bool inside_flatpak = false;    // the engine sandboxes through flatpak-spawn there
  bool launcher_found = false;    // bwrap is where the engine runs it from (in a Flatpak: flatpak-spawn on PATH)
  bool bus_proxy_found = false;   // so is xdg-dbus-proxy (not needed in a Flatpak)
  bool trial_started = false;     // the launcher could be started for a trial run
  bool trial_finished = false;    // the trial run ended within its time
  int trial_status = -1;          // its exit status (-1: ended by a signal)
  std::string trial_error;        // its first line on standard error, or why it did not start
};

struct SandboxChoice {
  bool enabled = false;
  std::string reason;  // why not, when not enabled
};

SandboxChoice choose_sandbox(const SandboxProbe& probe);

// Whether the sandboxed web process already sees `directory` because the
// engine maps the system library and data directories into it.
bool engine_maps_directory(std::string_view directory);

// The one line logged when pages run unsandboxed.
std::string unsandboxed_notice(std::string_view reason);

using SandboxProbed = std::function<void(const SandboxProbe&)>;
using SandboxDecided = std::function<void(const SandboxChoice&)>;

// Runs the probe: looks for the engine's helpers and starts bubblewrap once
// with the namespaces the engine's launcher uses, bounded in time. `probed`
// gets what it found from the calling thread's default main context once
// the trial has ended, or at once when no trial is needed; nothing waits
// for the trial meanwhile.
void probe_sandbox(const SandboxProbePlaces& places, SandboxProbed probed);

// Turns the sandbox on for `context` when the probe allows, making the
// extension directory visible inside it, then calls `decided` with what was
// chosen. No web process may start before that: the engine reads the
// setting when it starts its first.
void use_sandbox_when_possible(WebKitWebContext* context, const std::string& extension_directory,
                               const SandboxProbePlaces& places, SandboxDecided decided);

}  // namespace kelto::runtime
