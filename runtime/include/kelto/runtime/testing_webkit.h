#pragma once

// Test access to the engine objects behind a window. Tests only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "kelto/runtime/app.h"

namespace kelto::runtime::testing {

// nullptr when no window has this label.
WebKitWebView* web_view(App& app, std::string_view label);
GtkWindow* gtk_window(App& app, std::string_view label);
WebKitWebContext* web_context(App& app);

}  // namespace kelto::runtime::testing
