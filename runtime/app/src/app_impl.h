#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/instance_socket.h"
#include "kelto/runtime/window.h"
#include "web_context.h"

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
  std::string dictionary_directory;
  std::string data_directory;  // held by this process once `data_taken`
  // The data directory is taken on a worker, since a stalled disk would
  // hold the window's thread; until it is, the windows asked for show their
  // toplevels alone and the engine waits.
  struct DataTaking;
  std::shared_ptr<DataTaking> data_taking;
  bool data_taken = false;
  bool activation_waits = false;  // for the sandbox's answer
  // The engine takes views once the data directory is taken and its
  // sandbox decided.
  bool engine_ready() const { return data_taken && (!context || sandbox->decided); }
  struct WaitingWindow {
    WindowDescription description;
    GtkWindow* toplevel = nullptr;
  };
  std::vector<WaitingWindow> waiting_windows;
  // Null while another instance runs, and until the data directory is taken.
  GObjectPtr<WebKitWebContext> context;
  std::shared_ptr<SandboxWait> sandbox = std::make_shared<SandboxWait>();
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
  void forget_notifications();

  // app_data.cpp: takes the data directory on a worker; the main loop
  // hears when it is done.
  void start_taking_website_data();
  // Waits for it on this thread, at most `patience` (none: as long as it
  // takes), and goes on with what it came to; true once it is done.
  bool wait_for_website_data(std::optional<std::chrono::milliseconds> patience);
  // Leaves when the data directory is another program's; otherwise
  // listens for other launches, makes the web context and opens the
  // windows that waited.
  void website_data_taken(WebsiteDataTaken taken);
  // The application has gone: a taking still under way ends unheard.
  void stop_hearing_website_data();

  // app_windows.cpp: the application's part of a window (its page calls,
  // its notifications, its end), around the window room's open_window().
  // Before the data directory is taken, only the toplevel is shown, and
  // the rest comes with open_waiting_windows().
  Result<Unit> create_window(const WindowDescription& description);
  Result<Unit> open_described_window(const WindowDescription& description, GtkWindow* toplevel);
  void open_waiting_windows();
  void window_destroyed(GtkWidget* toplevel);
  void waiting_window_destroyed(GtkWidget* toplevel);
  // Ends the run with 0 once no window is left, shown or waiting.
  void end_when_no_window_is_left();
  // One page call that the access rules let through: the built-in commands,
  // then the application's handler. False when neither has the name.
  bool answer_page_call(std::string_view command, const Payload& payload, Reply& reply);

  // builtin_commands.cpp: the runtime's own commands; false when the name is
  // not one of them.
  bool handle_builtin(std::string_view name, const Payload& payload, Reply& reply);
};

}  // namespace kelto::runtime
