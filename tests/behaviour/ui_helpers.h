#pragma once

// Drives the window as a user would: finds the dialogs it raises, presses
// their buttons, clicks into the page and types keys.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace kelto::testing {

// A shell test whose application keeps its data (XDG_DATA_HOME) in a folder
// of the test's own, given back as it was at the end.
class OwnDataShellTest : public ShellTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The application's data directory inside the test's folder.
  std::string data_folder() const;

  TempDir dir_;

 private:
  std::optional<std::string> saved_data_home_;
};

// The primary text of a message dialog.
std::string dialog_text(GtkDialog* dialog);
// Every label's text inside the dialog.
std::vector<std::string> dialog_labels(GtkDialog* dialog);
// Clicks the dialog's button whose label, without mnemonic marks, is `label`.
bool press_button(GtkDialog* dialog, const std::string& label);

// A real press and release of the first mouse button at a point of the
// view, delivered through the toolkit, so the page sees a user's click.
// `button` 3 is a right-click.
void click_at(WebKitWebView* view, int x, int y, guint button = 1);
// Moves the pointer over a point of the view, as a user does before a click.
void move_pointer_to(WebKitWebView* view, int x, int y);

// A loopback port that nothing listens on (0 when none could be found).
int closed_port();
// A key press and release on the window, with `modifiers` held.
void press_key(GtkWindow* window, guint keyval, GdkModifierType modifiers);
// One notch of the wheel over the view, or for GDK_SCROLL_SMOOTH a smooth
// scroll by `delta_y` (negative is up).
void scroll_wheel(WebKitWebView* view, GdkScrollDirection direction, GdkModifierType modifiers,
                  double delta_y = 0);

// Kills the view's web process as a crash would (SIGKILL).
void kill_web_processes();

}  // namespace kelto::testing
