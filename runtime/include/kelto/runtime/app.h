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
#include "kelto/runtime/asset_scheme.h"
#include "kelto/runtime/builtin_commands.h"
#include "kelto/runtime/command.h"
#include "kelto/runtime/result.h"
#include "kelto/runtime/runtime_options.h"
#include "kelto/runtime/version.h"
#include "kelto/runtime/window_behaviour.h"

namespace kelto::runtime {

// kRuntimeVersion comes from kelto/runtime/version.h.
// Events whose names begin with this are sent by native code only; a page's
// own emit of such a name is refused.
inline constexpr std::string_view kNativeEventPrefix = "kelto://";

// The runtime's built-in commands (runtime/commands.cmake): its default
// permission set.
inline constexpr const auto& kDefaultCommandKeys = builtin::kAll;

// Everything the runtime needs from the application's compiled-in
// configuration. It is owned by the runtime once the application is built.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // also names the website data directory
  // GResource path under which the embedded assets live, e.g.
  // "/io/kelto/desktop/writing/assets"; "index.html" is served from
  // "<prefix>/index.html" as kelto-app://localhost/index.html.
  std::string asset_resource_prefix;
  // GResource paths of the window icon's PNGs, one per size (the desktop
  // picks the size it shows).
  std::vector<std::string> default_icon_resources;
  // The languages pages are offered when the user's locale names none (the
  // C or POSIX locale), most preferred first, as BCP 47 tags; otherwise the
  // locale's own.
  std::vector<std::string> fallback_languages;
  // Spell checking in text fields: the dictionaries of the user's locale
  // and these (enchant's names, e.g. "fa_IR"), whichever are installed. No
  // spell checking when empty.
  std::vector<std::string> spelling_languages;
  AccessRules access;
  // Told on standard error by a second launch that finds the website data
  // held by a running instance (one the session bus did not find).
  std::string already_running;
};

struct InitScript {
  std::string source;
  bool top_frame_only = true;
  std::string source_uri;  // names the script in stack traces
};

// What a window shows.
struct WindowContent {
  enum class Kind { External, AppPage, Html };
  Kind kind = Kind::AppPage;
  std::string address;   // URL for External, asset path for AppPage, base URI for Html
  std::string html;      // Html only: in-memory document (the test seam)

  static WindowContent external(std::string url) { return {Kind::External, std::move(url), {}}; }
  static WindowContent app_page(std::string path) { return {Kind::AppPage, std::move(path), {}}; }
  static WindowContent in_memory(std::string html, std::string base_uri) {
    return {Kind::Html, std::move(base_uri), std::move(html)};
  }
};

struct WindowDescription {
  std::string label;
  WindowContent content;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool maximized = false;
  std::vector<InitScript> init_scripts;
  WindowBehaviour behaviour;
};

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
