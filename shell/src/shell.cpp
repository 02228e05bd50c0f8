#include "kelto/shell/shell.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "kelto/bridge/dispatch.h"
#include "kelto/config/config.h"
#include "kelto/runtime/instance.h"
#include "kelto/runtime/os_error.h"
#include "kelto/shell/panel_address.h"
#include "kelto/update/update.h"
#include "kelto_panel_url.h"

namespace kelto::shell {
namespace {

// Persian in every language, as the window's name on the desktop (HACKING.md,
// "How to add a translated text").
constexpr char kWindowTitle[] = "دستیارِ نوشتن";

runtime::WindowContent runtime_content(const WindowContent& decided) {
  if (decided.kind == WindowContent::Kind::External) return runtime::WindowContent::external(decided.address);
  return runtime::WindowContent::app_page(decided.address);
}

// The set-up step: the update slot, the window content, the main window.
Result<Unit> set_up(runtime::App& app, const LaunchSettings& settings,
                    const std::optional<runtime::WindowContent>& content_override,
                    const update::InstallPlaces& install_places) {
  auto slot = std::make_shared<update::UpdateSlot>();
  slot->options.places = install_places;
  app.state().manage(std::move(slot));
  runtime::WindowContent content;
  if (content_override) {
    content = *content_override;
  } else {
    auto decided = decide_window_content(settings.panel_address);
    if (!decided) runtime::fatal_stop(decided.error());
    content = runtime_content(decided.value());
  }
  return app.create_window(main_window_description(settings, std::move(content)));
}

// The generated configuration is materialised on a thread with an 8 MiB
// stack, joined at once.
struct Materialised {
  std::optional<Result<runtime::AppConfig>> config;
};

void* materialise_on_thread(void* data) {
  static_cast<Materialised*>(data)->config.emplace(config::materialise());
  return nullptr;
}

runtime::AppConfig materialise_configuration() {
  Materialised result;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u * 1024u * 1024u);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, materialise_on_thread, &result);
  pthread_attr_destroy(&attributes);
  if (error != 0) runtime::fatal_stop("unable to create thread with 8MiB stack: " + os_error_text(error));
  pthread_join(thread, nullptr);
  if (!result.config || !*result.config) {
    runtime::fatal_stop(result.config ? result.config->error() : "configuration was not materialised");
  }
  return std::move(*result.config).value();
}

}  // namespace

LaunchSettings launch_settings() { return LaunchSettings{build_settings::kPanelUrl, kWindowTitle}; }

std::unique_ptr<runtime::App> build_shell(std::optional<runtime::WindowContent> content_override,
                                          runtime::RuntimeOptions options) {
  // From here on the session's end is met at once, until the main loop
  // takes it over; reading the configuration and the texts comes first.
  if (!options.set_up_when_built) runtime::end_at_once_on_session_end();
  const LaunchSettings settings = launch_settings();
  runtime::Builder builder;
  builder.invoke_handler(&bridge::dispatch);
  // The update looks for the sign of a Flatpak where the sandbox probe does.
  const update::InstallPlaces install_places{options.sandbox_probe.flatpak_marker};
  builder.setup([settings, content_override, install_places](runtime::App& app) {
    return set_up(app, settings, content_override, install_places);
  });
  builder.options(std::move(options));
  runtime::AppConfig config = materialise_configuration();
  config.already_running = already_running_text();
  config.display_name = application_name();
  auto app = builder.build(std::move(config));
  if (!app) runtime::fatal_stop("error while running kelto desktop shell: " + app.error());
  return std::move(app).value();
}

}  // namespace kelto::shell
