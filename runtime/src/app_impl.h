#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

// Shared with every ExitHandle; outlives the App if a thread still holds
// one, and the loop with it.
struct ExitState {
  GMainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  std::atomic<int> code{0};
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;
  App::Impl* impl = nullptr;
};

struct App::Impl {
  AppConfig config;
  CommandHandler handler = nullptr;
  SetupHook setup;
  StateRegistry state;
  std::shared_ptr<ExitState> exit;
  std::string extension_directory;
  GObjectPtr<WebKitWebContext> context;  // null while another instance runs
  // The application on the session bus; null when it runs on its own (no
  // bus, or no usable identifier).
  GObjectPtr<GtkApplication> instance;
  std::vector<std::unique_ptr<Window>> windows;
  App* app = nullptr;
  std::uint64_t next_listener_id = 1;

  // app.cpp
  void run_setup(App& running);

  // instance.cpp: whether the application already runs in another process,
  // which then has to be told to show itself instead of a window here.
  bool runs_elsewhere() const;
  // Brings the windows to the front, as a second launch asks.
  void present_windows();
  // The end the session asks for (SIGTERM, SIGHUP): every window destroyed,
  // so that the engine writes what its pages stored, then the loop ends
  // with 0, as when the last window is closed.
  void end_for_session();

  // window_factory.cpp
  Result<Unit> create_window(const WindowDescription& description);
  void window_destroyed(Window* window);

  // call_router.cpp: one call from a page; answers it exactly once.
  void handle_invoke(Window& window, WebKitUserMessage* message);

  // builtin_commands.cpp: the runtime's own commands; false when the name is
  // not one of them.
  bool handle_builtin(std::string_view name, const Payload& payload, Reply& reply, Window& window);
};

// window_factory.cpp: the icon windows get when they set none of their own,
// at every size given.
void set_default_window_icons(const std::vector<std::string>& resources);

}  // namespace kelto::runtime
