#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/instance_socket.h"
#include "kelto/runtime/window.h"

namespace kelto::runtime {

// Shared with every ExitHandle, so that a thread may keep one after the App
// has gone. `application` is read and cleared on the main thread only.
struct ExitState {
  GApplication* application = nullptr;
  std::atomic<int> code{0};
};

// Whether the engine's sandbox has been decided, and what waits for it.
// Shared with the probe's answer, which may come after the App is gone.
struct SandboxWait {
  bool decided = false;
  std::function<void()> then;  // the first activation, when it came first
};

struct App::Impl {
  AppConfig config;
  RuntimeOptions options;
  CommandHandler handler = nullptr;
  SetupHook setup;
  StateRegistry state;
  std::shared_ptr<ExitState> exit;
  std::string extension_directory;
  std::string data_directory;  // held by this process once built
  GObjectPtr<WebKitWebContext> context;  // null while another instance runs
  std::shared_ptr<SandboxWait> sandbox = std::make_shared<SandboxWait>();
  // The toolkit's application, registered: it owns the windows and the
  // run, and stands for the application on the session bus.
  GObjectPtr<GtkApplication> application;
  std::vector<WindowRef> windows;
  // The pages' notifications shown on the desktop, by their key there.
  std::map<std::string, GObjectPtr<WebKitNotification>> notifications;
  App* app = nullptr;
  std::uint64_t next_listener_id = 1;
  // A second launch's requests to show the windows, when there is no
  // session bus to bring them (null when the socket could not be made, and
  // once the identity is released). Last, so that it goes first.
  std::unique_ptr<PresentRequests> present_requests;

  // app.cpp
  void run_setup(App& running);
  // Ends the run at once, with the code kept in `exit`.
  void quit();

  // app_session.cpp: registers the application under its identifier on the
  // session bus (instance.h), activated through this record.
  void join_the_session();
  // Whether the application already runs in another process,
  // which then has to be told to show itself instead of a window here.
  bool runs_elsewhere() const;
  // The first activation runs the set-up hook; a later one (a second
  // launch) brings the windows to the front. Until the sandbox is decided,
  // the first waits, the application held, and a later one is met by it.
  void activated();
  void present_windows();
  // The end the session asks for (SIGTERM, SIGHUP): every window destroyed,
  // so that the engine writes what its pages stored, then the loop ends
  // with 0, as when the last window is closed.
  void end_for_session();

  // notifications.cpp: a window's page notifications become the
  // application's, and a click on one comes back as an action.
  void send_notifications_through_application(Window& window);
  void add_notification_actions();

  // app_windows.cpp: the application's part of a window (its page calls,
  // its notifications, its end), around the window room's open_window().
  Result<Unit> create_window(const WindowDescription& description);
  void window_destroyed(GtkWidget* toplevel);
  // One page call that the access rules let through: the built-in commands,
  // then the application's handler. False when neither has the name.
  bool answer_page_call(std::string_view command, const Payload& payload, Reply& reply);

  // builtin_commands.cpp: the runtime's own commands; false when the name is
  // not one of them.
  bool handle_builtin(std::string_view name, const Payload& payload, Reply& reply);
};

}  // namespace kelto::runtime
