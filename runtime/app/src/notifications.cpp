// A page's notifications go to the desktop as the application's own
// (GNotification): the desktop shows them with the application's name and
// icon, found through its identifier, inside a sandbox too (through the
// portal); a notification server without those finds the process's
// application name beside them. A click on one brings the window up and
// tells the page.

#include <string>

#include "app_impl.h"

namespace kelto::runtime {
namespace {

constexpr char kClickedAction[] = "notification-clicked";

// The page's tag, when it gave one, so that a notification with the same tag
// replaces the one shown, as the web's rules have it.
std::string notification_key(WebKitNotification* notification) {
  const char* tag = webkit_notification_get_tag(notification);
  if (tag && *tag) return std::string("tag:") + tag;
  return "id:" + std::to_string(webkit_notification_get_id(notification));
}

struct Closing {
  App::Impl* impl;
  std::string key;
};

void on_page_closed(WebKitNotification*, gpointer data) noexcept {
  const Closing* closing = connected_state<Closing>(data).get();
  App::Impl& impl = *closing->impl;
  g_application_withdraw_notification(G_APPLICATION(impl.application.get()), closing->key.c_str());
  impl.notifications.erase(closing->key);
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) noexcept {
  auto* impl = static_cast<App::Impl*>(data);
  const std::string key = notification_key(notification);
  GObjectPtr<GNotification> shown(g_notification_new(webkit_notification_get_title(notification)));
  if (const char* body = webkit_notification_get_body(notification); body && *body) {
    g_notification_set_body(shown.get(), body);
  }
  GObjectPtr<GIcon> icon(g_themed_icon_new(impl->config.identifier.c_str()));
  g_notification_set_icon(shown.get(), icon.get());
  const std::string action = std::string("app.") + kClickedAction;
  g_notification_set_default_action_and_target(shown.get(), action.c_str(), "s", key.c_str());
  impl->notifications[key] = GObjectPtr<WebKitNotification>::ref(notification);
  connect(notification, "closed", on_page_closed, std::make_shared<Closing>(Closing{impl, key}));
  g_application_send_notification(G_APPLICATION(impl->application.get()), key.c_str(), shown.get());
  return TRUE;  // the engine shows nothing of its own
}

void on_clicked(GSimpleAction*, GVariant* target, gpointer data) noexcept {
  auto* impl = static_cast<App::Impl*>(data);
  const std::string key = g_variant_get_string(target, nullptr);
  impl->present_windows();
  auto it = impl->notifications.find(key);
  if (it == impl->notifications.end()) return;
  // The page's click handler may close it, which takes it out of the map.
  const GObjectPtr<WebKitNotification> clicked = it->second;
  webkit_notification_clicked(clicked.get());
}

}  // namespace

void App::Impl::send_notifications_through_application(Window& window) {
  g_signal_connect(window.view, "show-notification", G_CALLBACK(on_show_notification), this);
}

void App::Impl::forget_notifications() {
  for (const auto& [key, notification] : notifications) {
    g_signal_handlers_disconnect_matched(notification.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_page_closed), nullptr);
  }
  notifications.clear();
  if (!application) return;
  if (GAction* clicked = g_action_map_lookup_action(G_ACTION_MAP(application.get()), kClickedAction)) {
    g_signal_handlers_disconnect_by_data(clicked, this);
  }
}

void App::Impl::add_notification_actions() {
  GObjectPtr<GSimpleAction> clicked(g_simple_action_new(kClickedAction, G_VARIANT_TYPE_STRING));
  g_signal_connect(clicked.get(), "activate", G_CALLBACK(on_clicked), this);
  g_action_map_add_action(G_ACTION_MAP(application.get()), G_ACTION(clicked.get()));
}

}  // namespace kelto::runtime
