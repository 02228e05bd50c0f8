#pragma once

// What every window feature knows of its window, and how features tie their
// own state to the window's signals.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "kelto/runtime/app.h"
#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

struct WindowState {
  std::string label;
  // The application's own data directory (website data, the kept zoom).
  std::string data_directory;
  GtkWindow* window = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;
  // The view's parent, a vertical box: features put their bars above the
  // view in it.
  GtkBox* layout = nullptr;
  WindowContent content;
  WindowBehaviour behaviour;
};

using WindowRef = std::shared_ptr<const WindowState>;

// Connects `handler` with `state` as its data. Every connection keeps its
// state alive for as long as the connection exists, so no handler sees it
// freed; `handler` receives a std::shared_ptr<T>* as its data.
template <class T, class Handler>
void connect(gpointer instance, const char* signal, Handler* handler, const std::shared_ptr<T>& state,
             GConnectFlags flags = GConnectFlags(0)) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::shared_ptr<T>(state),
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); }, flags);
}

// The state a handler connected by connect() was given.
template <class T>
const std::shared_ptr<T>& connected_state(gpointer data) {
  return *static_cast<std::shared_ptr<T>*>(data);
}

// Work that finishes later (dialogs, child processes, idle callbacks) holds
// its state weakly: when the window is gone, the work just ends. This frees
// such a holder as a GDestroyNotify.
template <class T>
void delete_as(gpointer data) {
  delete static_cast<T*>(data);
}

}  // namespace kelto::runtime
