#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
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
  // The toolkit's application, registered: it owns the windows and the
  // run, and stands for the application on the session bus.
  GObjectPtr<GtkApplication> application;
  std::vector<WindowRef> windows;
  // The pages' notifications shown on the desktop, by their key there.
  std::map<std::string, GObjectPtr<WebKitNotification>> notifications;
  App* app = nullptr;
  std::uint64_t next_listener_id = 1;
  // The first activation's set-up, while it waits for the loop (0: none).
  guint pending_setup = 0;
  // A second launch's requests to show the windows, when there is no
  // session bus to bring them (null when the socket could not be made, and
  // once the identity is released). Last, so that it goes first.
  std::unique_ptr<PresentRequests> present_requests;

  // app.cpp
  void run_setup(App& running);
  // Ends every handler given this record, which goes before the toolkit's
  // application and the engine's objects do: the windows are destroyed
  // (their end, page calls and notifications hold the record), and the
  // application's activation, its notification clicks, the page
  // notifications' ends and a set-up still to run are let go.
  void let_go_of_handlers();
  // Ends the run at once, with the code kept in `exit`.
  void quit();

  // app_session.cpp: registers the application under its identifier on the
  // session bus (instance.h), activated through this record.
  void join_the_session();
  // Whether the application already runs in another process,
  // which then has to be told to show itself instead of a window here.
  bool runs_elsewhere() const;
  // The first activation runs the set-up hook; a later one (a second
  // launch) brings the windows to the front.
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
  void forget_notifications();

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
