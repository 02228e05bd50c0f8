#pragma once

// Test access to the engine objects behind a window. Tests only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelto/runtime/app.h"

namespace kelto::runtime::testing {

// nullptr when no window has this label.
WebKitWebView* web_view(App& app, std::string_view label);
GtkWindow* gtk_window(App& app, std::string_view label);
WebKitWebContext* web_context(App& app);

// Where the file chooser proposes to save a download.
struct SaveProposal {
  std::string folder;
  std::string name;
};
// Answers the download file chooser instead of the desktop's dialog: the
// path the user chose (as if confirmed, should a file be there), or nothing
// for a cancelled chooser. It is asked from the main loop, after the
// engine's question has returned, as a dialog would answer; an empty
// function brings the dialog back.
using SaveChooserAnswer = std::function<std::optional<std::string>(const SaveProposal&)>;
void answer_save_chooser(SaveChooserAnswer answer);

}  // namespace kelto::runtime::testing
