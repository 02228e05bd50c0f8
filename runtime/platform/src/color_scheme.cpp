#include "kelto/runtime/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";
constexpr char kGnomeInterfaceSchema[] = "org.gnome.desktop.interface";
constexpr char kPreferDarkProperty[] = "gtk-application-prefer-dark-theme";
// The portal answers at once or not at all; the start-up is not held up by
// it either way, as the call does not block.
constexpr int kPortalTimeoutMs = 3000;

struct Follower {
  GObjectPtr<GDBusConnection> bus;
  guint subscription = 0;
  GObjectPtr<GSettings> gnome;  // only while no portal answers
  bool toolkit_default = false;
  bool portal_spoke = false;  // a change signalled; an older answer is stale
};

Follower& follower() {
  static Follower* state = new Follower;  // for the program's whole run
  return *state;
}

void apply(ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  const gboolean dark = prefers_dark(scheme, follower().toolkit_default);
  gboolean now = FALSE;
  g_object_get(settings, kPreferDarkProperty, &now, nullptr);
  if (now != dark) g_object_set(settings, kPreferDarkProperty, dark, nullptr);
}

void on_gnome_changed(GSettings* settings, const char*, gpointer) noexcept {
  GCharPtr value(g_settings_get_string(settings, kColorSchemeKey));
  apply(gnome_color_scheme(value.get()));
}

// GNOME's setting, when its schema is installed with the key.
void follow_gnome_setting() {
  Follower& state = follower();
  if (state.gnome) return;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kGnomeInterfaceSchema, TRUE) : nullptr;
  if (!schema) return;
  const bool has_key = g_settings_schema_has_key(schema, kColorSchemeKey);
  if (has_key) state.gnome = GObjectPtr<GSettings>(g_settings_new_full(schema, nullptr, nullptr));
  g_settings_schema_unref(schema);
  if (!state.gnome) return;
  g_signal_connect(state.gnome.get(), "changed::color-scheme", G_CALLBACK(on_gnome_changed), nullptr);
  on_gnome_changed(state.gnome.get(), kColorSchemeKey, nullptr);
}

// The portal speaks from now on.
void heard_from_portal(GVariant* value) {
  Follower& state = follower();
  if (state.gnome) {
    g_signal_handlers_disconnect_by_func(state.gnome.get(), reinterpret_cast<gpointer>(on_gnome_changed), nullptr);
    state.gnome = {};
  }
  apply(portal_color_scheme(value));
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer) noexcept {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* raw = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &raw);
  GVariantPtr value(raw);
  if (g_strcmp0(name_space, kAppearance) != 0 || g_strcmp0(key, kColorSchemeKey) != 0) return;
  follower().portal_spoke = true;
  heard_from_portal(value.get());
}

void ask_portal(const char* method);

void on_portal_answer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  const char* method = static_cast<const char*>(data);
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  if (follower().portal_spoke) return;
  if (reply) {
    GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    heard_from_portal(value.get());
    return;
  }
  // A portal from before ReadOne has only Read; one that does not know the
  // setting, or no portal at all, leaves it to GNOME's.
  if (g_strcmp0(method, "ReadOne") == 0 && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    ask_portal("Read");
    return;
  }
  follow_gnome_setting();
}

// A portal that is not running is not started for this: the desktop starts
// its own with the session.
void ask_portal(const char* method) {
  g_dbus_connection_call(follower().bus.get(), kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kAppearance, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, on_portal_answer,
                         const_cast<char*>(method));
}

}  // namespace

void follow_desktop_color_scheme() {
  static bool started = false;
  if (started) return;
  started = true;
  Follower& state = follower();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean dark = FALSE;
    g_object_get(settings, kPreferDarkProperty, &dark, nullptr);
    state.toolkit_default = dark;
  }
  state.bus = GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!state.bus) {
    follow_gnome_setting();
    return;
  }
  state.subscription = g_dbus_connection_signal_subscribe(
      state.bus.get(), kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
  ask_portal("ReadOne");
}

}  // namespace kelto::runtime
