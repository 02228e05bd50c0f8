// Navigations a window never follows, whatever its behaviour says.

#include <exception>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/window_rules.h"
#include "window_features.h"

namespace kelto::runtime {

bool refuse_file_navigation(const WindowRef&, const PolicyQuestion& question) {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  // A file dropped onto the window, or a page sending it to a file, would
  // replace the page with the file. Frames cannot load files from remote
  // origins anyway, so file navigations are refused wherever they are
  // aimed.
  if (!question.uri || !is_file_uri(question.uri)) return false;
  webkit_policy_decision_ignore(question.decision);
  return true;
}

}  // namespace kelto::runtime
