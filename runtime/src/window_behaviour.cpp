#include "window_behaviour.h"

namespace kelto::runtime {

void install_window_behaviours(Window&, const WindowContent&) {}

}  // namespace kelto::runtime
