#pragma once

// The webview runtime as the shell sees it: an application builder, windows
// built from a description, shared state, events and the exit request. No
// WebKit or GTK type appears here.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/access.h"
#include "kelto/runtime/app_config.h"
#include "kelto/runtime/asset_scheme.h"
#include "kelto/runtime/builtin_commands.h"
#include "kelto/runtime/command.h"
#include "kelto/runtime/result.h"
#include "kelto/runtime/runtime_options.h"
#include "kelto/runtime/version.h"
#include "kelto/runtime/window_behaviour.h"
#include "kelto/runtime/window_description.h"

namespace kelto::runtime {

// kRuntimeVersion comes from kelto/runtime/version.h.
// Events whose names begin with this are sent by native code only; a page's
// own emit of such a name is refused.
inline constexpr std::string_view kNativeEventPrefix = "kelto://";

class App;
using SetupHook = std::function<Result<Unit>(App&)>;

// The running application. Main thread only, except exit_handle().
class App : public AppContext {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& state() override;
  void emit(std::string_view event, std::string payload_json) override;
  ExitHandle exit_handle() override;
  void release_identity() override;
  GAppLaunchContext* new_launch_context() override;

  // Creates a window with one web view in it and starts loading its content.
  Result<Unit> create_window(const WindowDescription& description);

  // Runs the event loop: creates nothing by itself, calls the set-up hook on
  // the first iteration, and returns the loop's exit code when the last
  // window has closed (0) or an exit was requested. SIGTERM and SIGHUP close
  // every window without asking their pages, which ends the loop with 0.
  // When the application already runs in another process of the session,
  // it asks that one to show its windows and returns 0 without a loop.
  int run();

  // Runs the loop, then ends the process at once with its exit code,
  // without clean-up.
  [[noreturn]] void run_and_exit();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder();
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& options(RuntimeOptions options);
  // Initialises the windowing system (a fatal stop when there is no usable
  // display) and builds the application, claiming its identifier on the
  // session bus; without a bus it runs on its own.
  Result<std::unique_ptr<App>> build(AppConfig config);

 private:
  CommandHandler handler_ = nullptr;
  SetupHook setup_;
  RuntimeOptions options_;
};

// Writes the message to standard error and ends the process through the
// abort signal, with no unwinding and no clean-up.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace kelto::runtime
