#pragma once

// What a test or benchmark runs differently in the windows; the program
// leaves every field at its default. The application's options
// (kelto/runtime/runtime_options.h) carry it to every window it opens.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kelto/runtime/gobject_ptr.h"

// Only a pointer to it passes through here.
typedef struct _GNetworkMonitor GNetworkMonitor;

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

struct WindowOptions {
  // The network whose comings and goings the windows follow; empty: the
  // system's.
  GObjectPtr<GNetworkMonitor> network_monitor;
  // Empty: the desktop's file chooser.
  SaveChooserAnswer save_chooser;
  // Instead of the waits in every window's `WindowBehaviour::retry`, which a
  // test cannot sit through: the first automatic retry of a page that could
  // not be reached, and the longest that the doubling waits grow to. Empty:
  // the behaviour's own.
  std::optional<std::chrono::milliseconds> first_retry_wait;
  std::optional<std::chrono::milliseconds> longest_retry_wait;
};

}  // namespace kelto::runtime
