#pragma once

// How an application is run, beyond what its configuration says. The
// program leaves every field at its default; tests and benchmarks, which
// run the application from a build tree and drive its loop themselves, pass
// their own to the builder. Nothing of this is kept anywhere else.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kelto/runtime/gobject_ptr.h"

// Only pointers to these pass through here.
typedef struct _GNetworkMonitor GNetworkMonitor;
typedef struct _WebKitWebContext WebKitWebContext;

namespace kelto::runtime {

// Where the download file chooser proposes to save a download.
struct SaveProposal {
  std::string folder;
  std::string name;
};
// Answers the download file chooser instead of the desktop's dialog: the
// path the user chose (as if confirmed, should a file be there), or nothing
// for a cancelled chooser. It is asked from the main loop, after the
// engine's question has returned, as a dialog would answer.
using SaveChooserAnswer = std::function<std::optional<std::string>(const SaveProposal&)>;

// Where the start-up sandbox probe looks; an empty field is the machine's own.
struct SandboxProbePlaces {
  // Run instead of the engine's bubblewrap (or flatpak-spawn); the engine
  // itself still runs its own.
  std::string launcher;
  // Taken instead of /.flatpak-info as the sign of running inside a Flatpak.
  std::string flatpak_marker;
};

// Waits of the product's own that a test or benchmark cannot sit through;
// an empty field keeps the product's.
struct Timers {
  // Instead of the waits in every window's `WindowBehaviour::retry`: the
  // first automatic retry of a page that could not be reached, and the
  // longest that the doubling waits grow to.
  std::optional<std::chrono::milliseconds> first_retry_wait;
  std::optional<std::chrono::milliseconds> longest_retry_wait;
  // Instead of the wait before an exit that a command asks for a moment
  // later (the update's, once its installer has started); the commands
  // learn it from ExitHandle::exit_delay().
  std::optional<std::chrono::milliseconds> exit_delay;
};

struct RuntimeOptions {
  // The web process extension's directory; empty: "<build>/webext" for a
  // program in a build tree, else the install location.
  std::string extension_directory;
  // The program's own spelling dictionaries (hunspell files); empty:
  // "<build>/hunspell" for a program in a build tree, else the install
  // location.
  std::string dictionary_directory;
  // A second launch hands over to the instance that holds the identifier.
  // When false, the application runs beside other instances of itself, so
  // that a test's own application and the programs it starts never meet.
  bool unique = true;
  // The network whose comings and goings the windows follow; empty: the
  // system's.
  GObjectPtr<GNetworkMonitor> network_monitor;
  // Empty: the desktop's file chooser.
  SaveChooserAnswer save_chooser;
  SandboxProbePlaces sandbox_probe;
  // Called once with the application's web context, before any page is
  // shown in it (to register a scheme of the caller's own, say).
  std::function<void(WebKitWebContext*)> web_context_ready;
  // The set-up hook runs at the end of the build instead of on the loop's
  // first iteration, for a caller that drives the main loop itself.
  bool set_up_when_built = false;
  Timers timers;
};

}  // namespace kelto::runtime
