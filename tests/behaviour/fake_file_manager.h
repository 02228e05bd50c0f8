/*
 * Puts an object with one method on the session bus and keeps what callers pass to it. The
 * constructor registers the object before it asks for the name, so a caller that sees the name
 * finds the object behind it. The name arrives later, through a main loop callback, so a test runs
 * the loop until ready() holds before it relies on this object. Calls come the same way: on_call
 * stores the items first, then answers as the constructor's argument chose.
 */
#pragma once

// A file manager on the test's session bus (org.freedesktop.FileManager1):
// it records the items it is asked to show, or refuses them all.

#include <gio/gio.h>

#include <string>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::testing {

// GDBus checks a call's arguments against this description before on_call runs, which is why the
// format string there can take their types for granted.
inline constexpr char kFileManagerXml[] = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface></node>)";

// Owns the file manager's name on the session bus for as long as it lives.
class FakeFileManager {
 public:
  enum class Answer { Shows, Refuses };

  explicit FakeFileManager(Answer answer = Answer::Shows) : answer_(answer) {
    bus_ = runtime::GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Without a session bus both ids stay 0, ready() stays false and the destructor has nothing to
    // undo.
    if (!bus_) return;
    info_.reset(g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr));
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_.get(), "/org/freedesktop/FileManager1", info_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_.get(), "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          on_acquired, nullptr, this, nullptr);
  }
  ~FakeFileManager() {
    // GLib holds `this` as user data for both registrations, so both must end before the members
    // go.
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  bool ready() const { return acquired_; }
  // The items of every call, refused ones too.
  const std::vector<std::string>& shown() const { return shown_; }

 private:
  static void on_acquired(GDBusConnection*, const char*, gpointer self) {
    static_cast<FakeFileManager*>(self)->acquired_ = true;
  }
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* items = nullptr;
      const char* startup = nullptr;
      // The iterator is allocated here and freed below; the "&s" strings are borrowed from
      // `parameters`, and push_back makes the copies that outlive the call.
      g_variant_get(parameters, "(as&s)", &items, &startup);
      const char* item = nullptr;
      while (g_variant_iter_next(items, "&s", &item)) self->shown_.push_back(item);
      g_variant_iter_free(items);
    }
    if (self->answer_ == Answer::Refuses) {
      // Returning an error or a value uses up the invocation, so each path answers once.
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                    "this file manager shows nothing");
      return;
    }
    // A null value is an empty reply, which fits a method with no out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  Answer answer_;
  runtime::GObjectPtr<GDBusConnection> bus_;
  runtime::Owned<GDBusNodeInfo, g_dbus_node_info_unref> info_;
  guint object_ = 0;
  guint owner_ = 0;
  // Set once and not cleared again, since no name-lost handler is given.
  bool acquired_ = false;
  std::vector<std::string> shown_;
};

}  // namespace kelto::testing
