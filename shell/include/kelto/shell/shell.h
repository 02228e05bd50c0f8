#pragma once

#include <memory>
#include <optional>

#include "kelto/runtime/app.h"
#include "kelto/shell/main_window.h"

namespace kelto::shell {

// The panel address and the window title this program was built with.
LaunchSettings launch_settings();

// Assembles the shell's application. `content_override` replaces the window
// content that the panel address decides; tests use it to show in-memory
// pages under an address of their choosing, and `options` to run it from a
// build tree (the program passes none).
std::unique_ptr<runtime::App> build_shell(std::optional<runtime::WindowContent> content_override = std::nullopt,
                                          runtime::RuntimeOptions options = {});

}  // namespace kelto::shell
