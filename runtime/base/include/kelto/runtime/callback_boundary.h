#pragma once

// A callback from the toolkit or the engine returns into C frames, which no
// exception may cross, so each callback stops what it cannot handle itself.
// What it stops goes to the log under the callback's name.

#include <glib.h>

#include <exception>

namespace kelto::runtime {

inline void log_stopped_exception(const char* callback, const std::exception& stopped) noexcept {
  g_log_structured(G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "CODE_FUNC", callback, "MESSAGE", "%s stopped an exception: %s",
                   callback, stopped.what());
}

}  // namespace kelto::runtime
