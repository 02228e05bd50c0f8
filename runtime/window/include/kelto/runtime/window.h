#pragma once

// One window of the application: its toplevel, the one web view in it, what
// it shows and how it behaves, and the state every feature keeps for it.
// Features reach each other and their window through this record only; it
// knows nothing of the application that opened it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "kelto/runtime/access.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/window_options.h"
#include "kelto/runtime/window_behaviour.h"
#include "kelto/runtime/window_description.h"

namespace kelto::runtime {

struct AccessRules;  // kelto/runtime/access.h

// Each feature's own state, defined in the feature's file. A feature that
// keeps none, or is off for the window, leaves its slot empty.
struct Prompts;          // permission_prompts.cpp
struct Recovery;         // crash_recovery.cpp
struct WheelZoom;        // zoom.cpp
struct WindowDownloads;  // downloads.cpp
struct Retries;          // load_failures.cpp
struct Elsewhere;        // external_links.cpp
struct CloseRequest;     // closing.cpp
struct FindBar;          // find_bar.cpp
struct StorageWatch;     // storage_check.cpp
struct KeptText;         // kept_text.cpp
struct Askers;           // who_asked.cpp

struct FeatureStates {
  std::shared_ptr<Prompts> permission_prompts;
  std::shared_ptr<Recovery> crash_recovery;
  std::shared_ptr<WheelZoom> wheel_zoom;
  std::shared_ptr<WindowDownloads> downloads;
  std::shared_ptr<Retries> load_failures;
  std::shared_ptr<Elsewhere> external_links;
  std::shared_ptr<CloseRequest> closing;
  std::shared_ptr<FindBar> find_bar;
  std::shared_ptr<StorageWatch> storage_check;
  std::shared_ptr<KeptText> kept_text;
  std::shared_ptr<Askers> who_asked;
};

// The window lives while its view does: every connection on the view holds
// it, and disposing the view (which destroying the toplevel does) lets it
// go. Work that finishes later holds it weakly (WeakWindow) and just ends
// when the window is gone.
struct Window {
  std::string label;
  // The application's own data directory (website data, the kept zoom).
  std::string data_directory;
  // The network the window follows (the system's unless its options name
  // one) and, when set, the download chooser's answer.
  GObjectPtr<GNetworkMonitor> network_monitor;
  SaveChooserAnswer save_chooser;
  // Which documents are the application's own (those that may call its
  // commands); null: none is.
  const AccessRules* access = nullptr;
  GtkWindow* window = nullptr;  // owned by GTK's toplevel list
  // Made by the window, in its toplevel, and gone with it.
  WebKitWebView* view = nullptr;
  // The view's parent, a vertical box: features put their bars above the
  // view in it.
  GtkBox* layout = nullptr;
  WindowContent content;
  WindowBehaviour behaviour;
  FeatureStates features;
};

using WindowRef = std::shared_ptr<Window>;
using WeakWindow = std::weak_ptr<Window>;

// The one way state is tied to a signal, in the manner of
// g_signal_connect_object(): `handler` gets `state` as its data (a
// std::shared_ptr<T>*, read with connected_state()), and the connection
// holds the state until it ends. It ends when `lifetime` is disposed, which
// for a widget is when it is destroyed; without one, when `instance` is.
// So a handler never sees its state freed, and a connection on something
// that outlives the window (the web context, the network monitor) still
// goes with the window's view.
template <class T, class Handler>
gulong connect(gpointer instance, const char* signal, Handler* handler, std::shared_ptr<T> state,
               GConnectFlags flags = GConnectFlags(0), gpointer lifetime = nullptr) {
  GClosure* closure = g_cclosure_new(G_CALLBACK(handler), new std::shared_ptr<T>(std::move(state)),
                                     [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); });
  if (lifetime && lifetime != instance) g_object_watch_closure(G_OBJECT(lifetime), closure);
  return g_signal_connect_closure(instance, signal, closure, (flags & G_CONNECT_AFTER) != 0);
}

// The state a handler connected by connect() was given.
template <class T>
const std::shared_ptr<T>& connected_state(gpointer data) {
  return *static_cast<std::shared_ptr<T>*>(data);
}

// What a window opens in: the application it belongs to, the web context its
// view shares with the others, and the application's data directory.
struct WindowHome {
  GtkApplication* application = nullptr;
  WebKitWebContext* context = nullptr;
  std::string data_directory;
  // What the application runs its windows with beside their descriptions.
  WindowOptions options;
  // The application's access rules, which outlive its windows.
  const AccessRules* access = nullptr;
};

// window_factory.cpp: the description's toplevel alone, titled, sized and
// the application's, with nothing in it yet: what can be shown before the
// engine is ready.
GtkWindow* new_toplevel(GtkApplication* application, const WindowDescription& description);

// window_factory.cpp: a new window for the description, with its view, its
// decisions and every feature, in `toplevel` when given one from
// new_toplevel() (possibly shown already), else in a new one; not shown and
// nothing loaded yet. Null when the engine gives no view.
WindowRef open_window(const WindowHome& home, const WindowDescription& description, GtkWindow* toplevel = nullptr);

// content.cpp: starts loading the window's content into its view.
void load_window_content(const Window& window);

// window_factory.cpp: the icon windows get when they set none of their own,
// at every size given.
void set_default_window_icons(const std::vector<std::string>& resources);

// Frees a holder of work that finishes later (an idle callback, a timer, an
// asynchronous call) as a GDestroyNotify.
template <class T>
void delete_as(gpointer data) {
  delete static_cast<T*>(data);
}

}  // namespace kelto::runtime
