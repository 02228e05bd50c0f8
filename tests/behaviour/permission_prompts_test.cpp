#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"
#include "ui_helpers.h"

namespace kelto::testing {
namespace {

// The whole page is one button, so that a click anywhere is the user's
// gesture that clipboard reads need; the row's script runs from it.
constexpr char kPage[] = R"html(<!doctype html>
<style>html,body{margin:0;height:100%} button{position:fixed;inset:0}</style>
<button id=ask onclick="window.__outcome = null; window.__ask().then((v) => { window.__outcome = v; })">ask</button>)html";

struct Request {
  const char* name;
  const char* ask;        // the body of window.__ask, an async function
  const char* what;       // a word of the question
  const char* allowed;    // what the page gets when allowed
  const char* denied;     // and when denied
  const char* state_check = nullptr;  // what the page can read of the answer
  // Asked from a click, the user's gesture; clipboard reads need one. A
  // notification request from a click for an origin the engine already
  // holds as allowed is refused by the engine itself, without asking.
  bool needs_click = false;
};

const Request kRequests[] = {
    {"microphone",
     "const s = await navigator.mediaDevices.getUserMedia({audio: true});"
     "return 'audio ' + s.getAudioTracks().length + ' video ' + s.getVideoTracks().length;",
     "microphone", "audio 1 video 0", "NotAllowedError"},
    {"camera",
     "const s = await navigator.mediaDevices.getUserMedia({video: true});"
     "return 'audio ' + s.getAudioTracks().length + ' video ' + s.getVideoTracks().length;",
     "camera", "audio 0 video 1", "NotAllowedError"},
    {"microphone and camera",
     "const s = await navigator.mediaDevices.getUserMedia({audio: true, video: true});"
     "return 'audio ' + s.getAudioTracks().length + ' video ' + s.getVideoTracks().length;",
     "microphone and camera", "audio 1 video 1", "NotAllowedError"},
    {"notifications", "return await Notification.requestPermission();", "notifications", "granted", "denied",
     "return Notification.permission;"},
    {"clipboard read", "await navigator.clipboard.readText(); return 'read';", "clipboard", "read",
     "NotAllowedError", nullptr, true},
};

struct Answer {
  const char* name;
  bool allow;
  bool closed;  // closed without an answer
};

const Answer kAnswers[] = {{"Allow", true, false}, {"Deny", false, false}, {"Closed", false, true}};

class PermissionPrompts : public ShellTest {
 protected:
  void start(const std::string& base_uri = kPanelUri) {
    start_shell(kPage, base_uri);
    ASSERT_TRUE(wait_for_load());
    // A virtual display has no microphone or camera; the engine's stand-ins
    // take their place once allowed.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view()), TRUE);
  }

  void ask(const Request& request) {
    run_js(std::string("window.__ask = async () => { try { ") + request.ask +
           " } catch (e) { return e.name; } }; window.__outcome = null; return null;");
    if (!request.needs_click) {
      run_js("window.__ask().then((v) => { window.__outcome = v; }); return null;");
      return;
    }
    // Clicks at one place count as a double click for the engine whatever
    // the time between them, since the toolkit's events carry no time.
    click_at(view(), 20 + 10 * (clicks_++ % 40), 40);
  }
  int clicks_ = 0;


  // The page's outcome once it has one; fails the test on a prompt meanwhile
  // when none is expected.
  nlohmann::json outcome(bool prompt_expected = true) {
    nlohmann::json result;
    bool prompted = false;
    wait_until([&] {
      prompted = prompted || !dialogs_over(window()).empty();
      result = run_js("return window.__outcome;");
      return !result.is_null() || (prompted && !prompt_expected);
    });
    if (!prompt_expected) {
      EXPECT_FALSE(prompted) << "asked although the answer was known";
    }
    return result;
  }
};

TEST_F(PermissionPrompts, EachKindIsAskedNamingTheOriginAndItsAnswerHoldsForTheOrigin) {
  start();
  for (std::size_t r = 0; r < std::size(kRequests); ++r) {
    for (std::size_t a = 0; a < std::size(kAnswers); ++a) {
      const Request& request = kRequests[r];
      const Answer& answer = kAnswers[a];
      SCOPED_TRACE(std::string(request.name) + ", " + answer.name);
      // Each row asks from an origin of its own, which has no answer yet.
      const std::string host = "https://asker" + std::to_string(r) + "-" + std::to_string(a) + "." +
                               std::string(settings::kProductDomain);
      load_html(kPage, host + "/");
      ask(request);
      GtkDialog* prompt = wait_for_dialog();
      ASSERT_NE(prompt, nullptr) << "no prompt";
      const std::string text = dialog_text(prompt);
      EXPECT_NE(text.find(host), std::string::npos) << text;
      EXPECT_NE(text.find(request.what), std::string::npos) << text;
      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(prompt)));
      if (answer.closed) {
        gtk_dialog_response(prompt, GTK_RESPONSE_DELETE_EVENT);
      } else {
        ASSERT_TRUE(press_button(prompt, answer.allow ? "Allow" : "Deny"));
      }
      EXPECT_EQ(outcome(), answer.allow ? request.allowed : request.denied);

      // A new document of the same origin: answered from memory, unless
      // the prompt was only closed. The page looks first, as pages do before
      // they ask: the engine's notification state then holds the answer too.
      load_html(kPage, host + "/");
      if (request.state_check && !answer.closed) {
        EXPECT_EQ(run_js(request.state_check), answer.allow ? "granted" : "denied");
      }
      ask(request);
      if (answer.closed) {
        GtkDialog* again = wait_for_dialog();
        ASSERT_NE(again, nullptr) << "no prompt after the last one was closed";
        ASSERT_TRUE(press_button(again, "Deny"));
        EXPECT_EQ(outcome(), request.denied);
      } else {
        EXPECT_EQ(outcome(false), answer.allow ? request.allowed : request.denied);
      }
    }
  }
}

// What navigator.permissions.query tells a page follows the answers.
TEST_F(PermissionPrompts, PermissionQueriesTellTheAnswers) {
  auto state = [&](const char* name) {
    return run_js(std::string("return (await navigator.permissions.query({name: '") + name + "'})).state;");
  };
  start();
  for (const char* name : {"microphone", "camera", "geolocation", "notifications"}) {
    EXPECT_EQ(state(name), "prompt") << name;
  }
  ask(kRequests[0]);
  GtkDialog* prompt = wait_for_dialog();
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(press_button(prompt, "Allow"));
  ASSERT_EQ(outcome(), kRequests[0].allowed);
  ask(kRequests[1]);
  prompt = wait_for_dialog();
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(press_button(prompt, "Deny"));
  ASSERT_EQ(outcome(), kRequests[1].denied);
  EXPECT_EQ(state("microphone"), "granted");
  EXPECT_EQ(state("camera"), "denied");
  EXPECT_EQ(state("geolocation"), "prompt");
  EXPECT_TRUE(dialogs_over(window()).empty());
}

TEST_F(PermissionPrompts, ScreenSharingIsRefusedWithoutAsking) {
  start();
  // From a click, so that the engine does ask.
  ask({"screen", "await navigator.mediaDevices.getDisplayMedia({video: true}); return 'shared';", "", "", "",
       nullptr, true});
  EXPECT_EQ(outcome(false), "NotAllowedError");
}

// A stand-in for the desktop's notification service on the test's session
// bus, served from a thread of its own so that the main loop's own calls
// to it cannot deadlock.
class FakeNotificationService {
 public:
  FakeNotificationService() : thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return started_; });
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() {
    std::lock_guard lock(mutex_);
    return owns_name_;
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // As when the user clicks the notification numbered `id`.
  void click(guint32 id) {
    std::lock_guard lock(mutex_);
    if (!connection_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
  }
  // The icon and the desktop entry that the first notification named.
  std::pair<std::string, std::string> first_named() {
    std::lock_guard lock(mutex_);
    return first_named_;
  }
  // The application's name that the first notification gave.
  std::string first_app_name() {
    std::lock_guard lock(mutex_);
    return first_app_name_;
  }

 private:
  static constexpr char kInterface[] = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface></node>)";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      const gchar* app_name = nullptr;
      g_variant_get_child(parameters, 0, "&s", &app_name);
      const gchar* icon = nullptr;
      g_variant_get_child(parameters, 2, "&s", &icon);
      const runtime::GVariantPtr hints(g_variant_get_child_value(parameters, 6));
      const gchar* entry = "";
      g_variant_lookup(hints.get(), "desktop-entry", "&s", &entry);
      // An icon's name may come as the icon or as the image.
      if (!*icon) g_variant_lookup(hints.get(), "image-path", "&s", &icon);
      std::lock_guard lock(self->mutex_);
      if (self->shown_.empty()) {
        self->first_named_ = {icon, entry};
        self->first_app_name_ = app_name;
      }
      self->shown_.emplace_back(summary, body);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
    } else if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    runtime::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    runtime::GObjectPtr<GDBusConnection> connection(
        address ? g_dbus_connection_new_for_address_sync(
                      address.get(),
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr);
    if (connection) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection.get(), "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      std::lock_guard lock(mutex_);
      owns_name_ = result == 1;  // the primary owner
      connection_ = connection.get();
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    {
      std::lock_guard lock(mutex_);
      connection_ = nullptr;
    }
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    connection = {};
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool owns_name_ = false;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::pair<std::string, std::string> first_named_;
  std::string first_app_name_;
  GDBusConnection* connection_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

TEST_F(PermissionPrompts, AllowedNotificationsReachTheDesktop) {
  FakeNotificationService service;
  ASSERT_TRUE(service.owns_name()) << "the test's session bus has another notification service";
  start();
  ask(kRequests[3]);
  GtkDialog* prompt = wait_for_dialog();
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(press_button(prompt, "Allow"));
  ASSERT_EQ(outcome(), "granted");
  run_js("const shown = new Notification('Dictation ready', {body: 'Speak after the tone'});"
         "shown.onclick = () => { document.title = 'clicked'; }; return null;");
  EXPECT_TRUE(wait_until([&] { return !service.shown().empty(); })) << "nothing reached the desktop";
  const auto shown = service.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Dictation ready");
  EXPECT_EQ(shown[0].second, "Speak after the tone");
  // The installed icon and desktop file are named by the identifier.
  EXPECT_EQ(service.first_named(), std::pair(std::string(settings::kIdentifier), std::string(settings::kIdentifier)));
  // A server that shows the application's name shows the one people read,
  // in the language the process was named in (InUsersLanguage checks which).
  EXPECT_EQ(service.first_app_name(), g_get_application_name());
  EXPECT_NE(service.first_app_name(), settings::kIdentifier);

  service.click(1);
  EXPECT_TRUE(wait_until([&] { return g_strcmp0(webkit_web_view_get_title(view()), "clicked") == 0; }))
      << "the page did not hear of the click";
}

}  // namespace
}  // namespace kelto::testing
