// The desktop's light or dark style reaches the page as prefers-color-scheme,
// live: from a settings portal of the test's own on the test's session bus,
// and from GNOME's setting (in memory) when no portal answers. The window's
// own pages have a dark style and Persian faces.

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "fake_network_monitor.h"
#include "fixture.h"
#include "ui_helpers.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/shell/shell.h"

namespace kelto::testing {
namespace {

using runtime::GObjectPtr;

// A client finds the portal by this bus name and calls the object at this path, so the fake has to
// use exactly these two.
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
// GDBus checks each incoming call against this description before it reaches on_call, so the
// handler meets only the three methods named here, with arguments of these types.
constexpr char kPortalXml[] = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The settings portal, with one setting: the appearance's colour scheme
// (0 no preference, 1 dark, 2 light).
class FakeSettingsPortal {
 public:
  // The object is registered before the name is asked for, so a client that sees the name finds
  // something behind it. Without a bus or a parsed description both ids stay 0 and owned() stays
  // false, which the test's wait then reports.
  explicit FakeSettingsPortal(guint32 scheme) : scheme_(scheme) {
    bus_ = GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    // Only method calls have a handler; the two nulls are the places for reading and writing
    // properties.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (bus_ && node) {
      object_ = g_dbus_connection_register_object(bus_.get(), kPortalPath, node->interfaces[0], &vtable, this,
                                                  nullptr, nullptr);
      // The name arrives later, through the main loop, when on_acquired runs. That is why a test
      // has to wait for owned() after making the portal.
      owner_ = g_bus_own_name_on_connection(bus_.get(), kPortalName, G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired,
                                            nullptr, this, nullptr);
    }
    // The registration holds its own reference to the interface, so the parsed tree can go here.
    if (node) g_dbus_node_info_unref(node);
  }
  // Both registrations carry a bare pointer to this object and have to be withdrawn before it
  // goes. An id of 0 means that step never happened.
  ~FakeSettingsPortal() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
  }
  FakeSettingsPortal(const FakeSettingsPortal&) = delete;
  FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;

  bool owned() const { return owned_; }
  // Counts answered Read and ReadOne calls for the colour scheme. ReadAll and refused keys are not
  // counted.
  int reads() const { return reads_; }
  // The desktop's scheme changes; the portal tells everyone.
  void change(guint32 scheme) {
    // Stored before the signal goes out, so a client that answers the signal with a fresh Read
    // gets the same value.
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kPortalPath, "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  static void on_acquired(GDBusConnection*, const char*, gpointer self) {
    static_cast<FakeSettingsPortal*>(self)->owned_ = true;
  }
  // ReadAll is answered first and returns early; Read and ReadOne take the same arguments and
  // share the rest.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSettingsPortal*>(data);
    if (g_strcmp0(method, "ReadAll") == 0) {
      // The requested namespaces are ignored and the one setting is returned whatever was asked.
      // The angle brackets box the number as a variant, which the a{sv} inside the declared type
      // requires.
      GVariant* all = g_variant_new_parsed("{'org.freedesktop.appearance': {'color-scheme': <%u>}}", self->scheme_);
      g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&all, 1));
      return;
    }
    const char* name_space = nullptr;
    const char* key = nullptr;
    // The & in the format borrows the strings from the parameters, so nothing is freed here and
    // the pointers must not outlive the call.
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (g_strcmp0(name_space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    ++self->reads_;
    GVariant* value = g_variant_new_uint32(self->scheme_);
    // Read wraps the value once more than ReadOne.
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    // This adds the one variant layer both methods declare. With scheme 1, ReadOne answers a
    // variant holding 1, and Read a variant holding a variant holding 1.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  guint32 scheme_;
  GObjectPtr<GDBusConnection> bus_;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  int reads_ = 0;
};

// Built on the first call and kept for the whole process, so the references tests take from it
// stay valid. Paths and templates come from here, which ties the tests to the pages the window
// really uses.
const runtime::WindowBehaviour& product() {
  static const runtime::WindowBehaviour behaviour = shell::main_window_behaviour();
  return behaviour;
}

// The slash after the host is added here, so the path is given without a leading one.
std::string local_address(const std::string& path) {
  return std::string(runtime::kAssetScheme) + "://localhost/" + path;
}

class DesktopStyle : public ShellTest {
 protected:
  // GSettings picks its default backend once per process, so the variable has to be set before
  // anything creates a settings object.
  void SetUp() override {
    // GNOME's setting lives in memory, the test's own.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    monitor_ = GObjectPtr<GNetworkMonitor>(new_fake_network_monitor());
    runtime_options().windows.network_monitor = monitor_;
  }

  // Kept apart from SetUp so that a test can first put its portal or its setting in place and so
  // decide what the shell finds at start-up.
  void start() {
    start_shell("<!doctype html><p>panel</p>");
    ASSERT_TRUE(wait_for_load());
  }
  bool page_is_dark() { return run_js("return matchMedia('(prefers-color-scheme: dark)').matches;") == true; }
  // Waits for the page to see the scheme.
  bool reads_dark(bool dark) {
    // A change reaches the page some time after it is made, so the media query is polled instead
    // of read once. It works in both directions, for dark and for light.
    return wait_until([&] { return page_is_dark() == dark; }, 5000);
  }
  // The body's background by its lightness, 0 to 255.
  double background_lightness() {
    // The computed colour is text such as rgb(30, 30, 30). The pattern picks out its numbers, and
    // the slice drops the alpha that an rgba colour has as a fourth.
    const auto rgb = run_js(
        "const c = getComputedStyle(document.body).backgroundColor.match(/\\d+(\\.\\d+)?/g).map(Number);"
        "return c.slice(0, 3);");
    if (!rgb.is_array() || rgb.size() != 3) return -1;
    // The weights add up to 1, so a grey keeps its own value: 30, 30, 30 gives 30, and white gives
    // 255.
    return 0.2126 * rgb[0].get<double>() + 0.7152 * rgb[1].get<double>() + 0.0722 * rgb[2].get<double>();
  }
  // Goes to an address that cannot be reached and waits for the window's
  // own page in its place.
  bool show_unreachable_page() {
    const std::string failed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    webkit_web_view_load_uri(view(), failed.c_str());
    const std::string document = local_address(product().pages.unreachable->path);
    // The main resource's address tells the window's own page from the failed one. There may be no
    // resource yet early in a load, and waiting for the load to end lets the callers measure a
    // complete page.
    return wait_until([&] {
      WebKitWebResource* resource = webkit_web_view_get_main_resource(view());
      return resource && document == webkit_web_resource_get_uri(resource) && !webkit_web_view_is_loading(view());
    });
  }

  GObjectPtr<GNetworkMonitor> monitor_;
};

TEST_F(DesktopStyle, ThePageFollowsThePortalLive) {
  FakeSettingsPortal portal(1);
  // The shell has to find the portal when it starts, so the name must be held before start().
  ASSERT_TRUE(wait_until([&] { return portal.owned(); })) << "the test bus gave the portal no name";
  start();
  EXPECT_TRUE(reads_dark(true)) << "the dark style at start-up did not reach the page";
  // At least one counted read shows that the start-up style was asked of this portal and did not
  // come from elsewhere.
  EXPECT_GE(portal.reads(), 1);

  struct Row {
    const char* name;
    guint32 scheme;
    bool dark;
  };
  // The page is dark when the rows begin and each row flips it, so a signal that gets lost shows
  // up as a failure. The last row leaves it dark for the unreachable page below.
  const Row rows[] = {
      {"no preference is the toolkit's own, light", 0, false},
      {"dark", 1, true},
      {"light", 2, false},
      {"dark again", 1, true},
  };
  for (const auto& row : rows) {
    portal.change(row.scheme);
    EXPECT_TRUE(reads_dark(row.dark)) << row.name;
  }

  ASSERT_TRUE(show_unreachable_page());
  // Asked without waiting: a document loaded while the scheme is dark has to be dark from the
  // start.
  EXPECT_TRUE(page_is_dark());
  EXPECT_LT(background_lightness(), 80) << "the unreachable page is not dark";
  portal.change(2);
  EXPECT_TRUE(reads_dark(false));
  EXPECT_GT(background_lightness(), 200) << "the unreachable page is not light again";
}

// Without a portal on the bus the shell follows GNOME's own setting.
TEST_F(DesktopStyle, GnomeSettingWithoutAPortal) {
  // g_settings_new ends the whole process when a schema is missing, so the schema is looked up
  // first and its absence fails just this test.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
                                   : nullptr;
  ASSERT_TRUE(schema) << "gsettings-desktop-schemas is not installed (scripts/dev.sh test installs it)";
  g_settings_schema_unref(schema);
  GObjectPtr<GSettings> gnome(g_settings_new("org.gnome.desktop.interface"));
  // Set before start(), so the first check covers the value found at start-up and the loop covers
  // later changes.
  g_settings_set_string(gnome.get(), "color-scheme", "prefer-dark");
  start();
  EXPECT_TRUE(reads_dark(true));
  // The page is dark by now, so beginning with the default makes each of the three values a
  // visible change.
  for (const auto& [value, dark] : {std::pair{"default", false}, {"prefer-dark", true}, {"prefer-light", false}}) {
    g_settings_set_string(gnome.get(), "color-scheme", value);
    EXPECT_TRUE(reads_dark(dark)) << value;
  }
}

// Each of the window's own pages, light and dark, and in a face made for
// Persian before the generic one.
TEST_F(DesktopStyle, OwnPagesHaveADarkStyleAndPersianFaces) {
  GObjectPtr<GSettings> gnome(g_settings_new("org.gnome.desktop.interface"));
  start();
  struct Page {
    const char* name;
    std::string path;
    std::string page_template;
  };
  const Page pages[] = {
      {"stopped", product().pages.stopped->path, product().pages.stopped->page_template},
      {"unreachable", product().pages.unreachable->path, product().pages.unreachable->page_template},
  };
  for (const auto& page : pages) {
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(std::string(page.name) + (dark ? ", dark" : ", light"));
      g_settings_set_string(gnome.get(), "color-scheme", dark ? "prefer-dark" : "prefer-light");
      // The template is loaded directly at the page's own address, so neither a stopped nor an
      // unreachable load has to be provoked.
      load_html(page.page_template, local_address(page.path));
      // The background is measured only after the media query has settled, or it could still show
      // the previous round's style.
      ASSERT_TRUE(reads_dark(dark));
      const double lightness = background_lightness();
      if (dark) {
        EXPECT_LT(lightness, 80);
      } else {
        EXPECT_GT(lightness, 200);
      }
      const auto faces = run_js("return getComputedStyle(document.body).fontFamily;");
      ASSERT_TRUE(faces.is_string());
      const std::string text = faces.get<std::string>();
      // A search limited to position 0 asks whether the list begins with this face.
      EXPECT_EQ(text.rfind("Vazirmatn", 0), 0u) << text;
      EXPECT_NE(text.find("Noto Sans Arabic"), std::string::npos) << text;
      EXPECT_LT(text.find("Noto Sans Arabic"), text.find("sans-serif")) << text;
    }
  }
}

}  // namespace
}  // namespace kelto::testing
