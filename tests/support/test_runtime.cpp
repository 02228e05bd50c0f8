/*
 * Leads tests from a window's label to its GTK window and on to the web view inside, and fills in
 * runtime options with the build tree's directories. The view lookup goes through the window
 * lookup and then searches that window's widget tree. The pointers returned are borrowed from GTK,
 * so callers must not unref them.
 */
#include "test_runtime.h"

#include <string>

namespace kelto::testing {
namespace {

// Searches depth first and stops at the first web view. GTK hands over the list of children but
// not the widgets in it, so the list is freed and the widgets are left alone.
WebKitWebView* view_below(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = view_below(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

}  // namespace

runtime::RuntimeOptions build_tree_options() {
  runtime::RuntimeOptions options;
  options.extension_directory = KELTO_WEBEXT_DIR;
  options.dictionary_directory = KELTO_DICTIONARY_DIR;
  return options;
}

GtkWindow* application_window(std::string_view label) {
  // The runtime names each window's role by its label; only the
  // application's windows belong to it.
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item && !found; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* role = gtk_window_get_role(window);
    // The role is tested for null before the comparison, because a string_view cannot be compared
    // with a null pointer.
    if (gtk_window_get_application(window) && role && label == role) found = window;
  }
  g_list_free(toplevels);
  return found;
}

WebKitWebView* application_view(std::string_view label) {
  GtkWindow* window = application_window(label);
  return window ? view_below(GTK_WIDGET(window)) : nullptr;
}

}  // namespace kelto::testing
