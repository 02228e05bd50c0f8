#pragma once

// What a test or benchmark runs differently in the platform room; the
// program leaves every field at its default. The application's options
// (kelto/runtime/runtime_options.h) carry it.

#include <string>

namespace kelto::runtime {

// Where the start-up sandbox probe looks; an empty field is the machine's own.
struct SandboxProbePlaces {
  // Run instead of the engine's bubblewrap (or flatpak-spawn); the engine
  // itself still runs its own.
  std::string launcher;
  // Taken instead of /.flatpak-info as the sign of running inside a Flatpak.
  std::string flatpak_marker;
};

}  // namespace kelto::runtime
