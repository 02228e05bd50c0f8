#pragma once

// How an application is run, beyond what its configuration says. The
// program leaves every field at its default; tests and benchmarks, which
// run the application from a build tree and drive its loop themselves, pass
// their own to the builder. Each room below declares its own options; this
// is the application's, with theirs as fields. Nothing of this is kept
// anywhere else.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kelto/runtime/platform_options.h"
#include "kelto/runtime/window_options.h"

// Only a pointer to it passes through here.
typedef struct _WebKitWebContext WebKitWebContext;

namespace kelto::runtime {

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
  // Called once with the application's web context, before any page is
  // shown in it (to register a scheme of the caller's own, say).
  std::function<void(WebKitWebContext*)> web_context_ready;
  // The set-up hook runs at the end of the build instead of on the loop's
  // first iteration, for a caller that drives the main loop itself.
  bool set_up_when_built = false;
  // Instead of the wait before an exit that a command asks for a moment
  // later (the update's, once its installer has started), which a test
  // cannot sit through; the commands learn it from ExitHandle::exit_delay().
  std::optional<std::chrono::milliseconds> exit_delay;
  SandboxProbePlaces sandbox_probe;
  WindowOptions windows;
};

}  // namespace kelto::runtime
