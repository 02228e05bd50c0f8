#pragma once

// What tests and benchmarks need from the runtime beyond what the program
// uses: options for running it from the build tree, and the toolkit's and
// the engine's objects behind the application's windows, found the way any
// GTK code finds them.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "kelto/runtime/runtime_options.h"

namespace kelto::testing {

// The build tree's web process extension and spelling dictionaries;
// everything else as the program has it.
runtime::RuntimeOptions build_tree_options();

// The application's window with this label, and the web view in it;
// nullptr when there is none.
GtkWindow* application_window(std::string_view label);
WebKitWebView* application_view(std::string_view label);

}  // namespace kelto::testing
