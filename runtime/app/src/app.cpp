#include "kelto/runtime/app.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "app_impl.h"
#include "kelto/runtime/build_tree.h"
#include "kelto/runtime/color_scheme.h"
#include "kelto/runtime/desktop_handlers.h"
#include "kelto/runtime/environment.h"
#include "kelto/runtime/instance.h"
#include "kelto/runtime/process.h"
#include "kelto/runtime/protocol.h"

namespace kelto::runtime {
namespace {

// A build tree keeps the extension in "<build>/webext"; an installed program
// finds it in its library directory.
std::string extension_directory(const RuntimeOptions& options) {
  if (!options.extension_directory.empty()) return options.extension_directory;
  if (const auto tree = build_tree_of(running_executable())) return *tree + "/webext";
  return KELTO_EXTENSION_INSTALL_DIR;
}

// Likewise the program's own spelling dictionaries: "<build>/hunspell" or
// the program's data directory.
std::string dictionary_directory(const RuntimeOptions& options) {
  if (!options.dictionary_directory.empty()) return options.dictionary_directory;
  if (const auto tree = build_tree_of(running_executable())) return *tree + "/hunspell";
  return KELTO_DICTIONARY_INSTALL_DIR;
}

// How long the start waits for the data directory before it shows the
// windows without the engine: far more than a disk that answers takes.
constexpr std::chrono::milliseconds kDiskPatienceBeforeWindows{300};

gboolean quit_application(gpointer data) noexcept {
  auto* state = static_cast<std::shared_ptr<ExitState>*>(data);
  if ((*state)->application) g_application_quit((*state)->application);
  return G_SOURCE_REMOVE;
}

void free_exit_state(gpointer data) { delete static_cast<std::shared_ptr<ExitState>*>(data); }

// GLib keeps the first application name a process is given and warns at a
// second; a test process builds more than one application.
void name_the_application(const std::string& name) {
  static std::once_flag named;
  if (!name.empty()) std::call_once(named, [&] { g_set_application_name(name.c_str()); });
}

const char* application_name_of(AtkObject*) noexcept { return g_get_application_name(); }

// GTK 3 names the root of the application's accessible tree after the
// program's name, which stays the identifier so that the desktop matches the
// windows to the desktop file; screen readers list applications by that
// root's name, so it gives the application's name instead. The class is
// held for the life of the process.
void name_the_accessible_root() {
  auto* root = static_cast<AtkObjectClass*>(g_type_class_ref(GTK_TYPE_TOPLEVEL_ACCESSIBLE));
  root->get_name = application_name_of;
}

}  // namespace

void App::Impl::run_setup(App& running) {
  if (!setup) return;
  auto hook = std::move(setup);
  setup = nullptr;
  Result<Unit> outcome = Unit{};
  try {
    outcome = hook(running);
  } catch (const std::exception& e) {
    outcome = Error{e.what()};
  } catch (...) {
    outcome = Error{"the set-up hook threw"};
  }
  if (!outcome) fatal_stop("Failed to setup app: error encountered during setup hook: " + outcome.error());
}

void App::Impl::quit() { g_application_quit(G_APPLICATION(application.get())); }

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }
App::~App() {
  impl_->exit->application = nullptr;
  // A sandbox answer that comes after the App finds nothing to activate.
  impl_->sandbox->then = nullptr;
  impl_->stop_hearing_website_data();
  impl_->let_go_of_handlers();
}

void App::Impl::let_go_of_handlers() {
  // Destroying a window takes its record out of the list.
  std::vector<GtkWidget*> open;
  for (const auto& window : windows) open.push_back(GTK_WIDGET(window->window));
  for (GtkWidget* window : open) gtk_widget_destroy(window);
  // The windows still waiting for the engine go too, without telling us.
  for (const WaitingWindow& waiting : std::exchange(waiting_windows, {})) {
    g_signal_handlers_disconnect_by_data(waiting.toplevel, this);
    gtk_widget_destroy(GTK_WIDGET(waiting.toplevel));
  }
  forget_notifications();
  if (pending_setup) g_source_remove(std::exchange(pending_setup, 0));
  if (application) g_signal_handlers_disconnect_by_data(application.get(), this);
}

StateRegistry& App::state() { return impl_->state; }

ExitHandle App::exit_handle() {
  return ExitHandle(
      [state = impl_->exit](int code) {
        state->code.store(code);
        // g_idle_add is safe from any thread and wakes the main context.
        g_idle_add_full(G_PRIORITY_DEFAULT, quit_application, new std::shared_ptr<ExitState>(state),
                        free_exit_state);
      },
      impl_->options.exit_delay);
}

void App::release_identity() {
  release_session_name(impl_->application.get());
  impl_->present_requests.reset();
}

GAppLaunchContext* App::new_launch_context() {
  GtkWidget* window = impl_->windows.empty() ? nullptr : GTK_WIDGET(impl_->windows.front()->window);
  return runtime::new_launch_context(launch_origin_of(window));
}

void App::emit(std::string_view event, std::string payload_json) {
  for (auto& window : impl_->windows) {
    GVariant* params = g_variant_new(protocol::kEventFormat, std::string(event).c_str(), payload_json.c_str());
    WebKitUserMessage* message = webkit_user_message_new(protocol::kEventMessage, params);
    webkit_web_view_send_message_to_page(window->view, message, nullptr, nullptr, nullptr);
  }
}

Result<Unit> App::create_window(const WindowDescription& description) { return impl_->create_window(description); }

int App::run() {
  GtkApplication* application = impl_->application.get();
  // A second launch shows the first one's window and ends, having never
  // opened the website data: running a remote application activates the
  // one that holds the identifier.
  if (impl_->runs_elsewhere()) {
    const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
    flush_session(application);
    end_running_children();
    return status;
  }
  const SessionEndSignals session_end([impl = impl_.get()] { impl->end_for_session(); });
  // No arguments: the program reads no command line, so none is parsed.
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  // A child still waited for (speech's, on its worker) goes with the run.
  end_running_children();
  return status != 0 ? status : impl_->exit->code.load();
}

void App::run_and_exit() {
  const int code = run();
  std::fflush(nullptr);
  _exit(code);
}

Builder::Builder() = default;

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = handler;
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::options(RuntimeOptions options) {
  options_ = std::move(options);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppConfig config) {
  int argc = 0;
  char** argv = nullptr;
  GError* raw = nullptr;
  // A caller that drives the main loop itself keeps its own signals.
  if (!options_.set_up_when_built) end_at_once_on_session_end();
  settle_environment_or_exit();
  // The desktop finds the application's desktop file, icon and windows by
  // its identifier: the windows' class and the Wayland app id name it.
  g_set_prgname(config.identifier.c_str());
  name_the_application(config.display_name);
  // The program reads no command line, so GTK gets none either.
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &raw)) {
    GErrorPtr error(raw);
    fatal_stop(std::string("Failed to initialize gtk backend!: ") +
               (error ? error->message : "cannot open display"));
  }
  gdk_set_program_class(config.identifier.c_str());
  name_the_accessible_root();
  auto impl = std::make_unique<App::Impl>();
  impl->config = std::move(config);
  impl->options = std::move(options_);
  impl->handler = handler_;
  impl->setup = std::move(setup_);
  impl->exit = std::make_shared<ExitState>();
  impl->join_the_session();
  impl->exit->application = G_APPLICATION(impl->application.get());
  if (impl->runs_elsewhere()) return std::unique_ptr<App>(new App(std::move(impl)));
  impl->add_notification_actions();
  impl->extension_directory = extension_directory(impl->options);
  impl->dictionary_directory = dictionary_directory(impl->options);
  impl->data_directory = data_directory_path(impl->config.identifier);
  impl->start_taking_website_data();
  set_default_window_icons(impl->config.default_icon_resources);
  follow_desktop_color_scheme();
  const bool set_up_now = impl->options.set_up_when_built;
  std::unique_ptr<App> app(new App(std::move(impl)));
  // A disk that answers has the engine ready before the first window, as
  // a second launch's leaving is before any; a caller that sets up at once
  // needs it then.
  app->impl().wait_for_website_data(set_up_now ? std::nullopt : std::optional(kDiskPatienceBeforeWindows));
  if (set_up_now) {
    // A caller that drives the loop itself wants the windows when this
    // returns, so the sandbox's answer is awaited here; the program's own
    // start never waits for it (its windows wait, see create_window()).
    while (app->impl().context && !app->impl().sandbox->decided) g_main_context_iteration(nullptr, TRUE);
    app->impl().run_setup(*app);
  }
  return app;
}

}  // namespace kelto::runtime
