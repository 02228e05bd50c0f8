#pragma once

// One instance per session: the application claims its identifier on the
// session bus, and a second launch only asks the first to show itself. And
// the end a session asks for by signal.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

// The application, registered under `identifier` on the session bus; the
// caller connects its "activate". When another process holds the identifier,
// the result stands for that one (g_application_get_is_remote()), and
// running it asks that one to show its windows; unless `unique` is false,
// which lets it run beside the others. Without a session bus, or with an
// identifier the bus does not take, the application runs on its own.
GObjectPtr<GtkApplication> join_session(const std::string& identifier, bool unique);

// Waits until what this process sent on the application's bus connection
// has left it.
void flush_session(GtkApplication* application);

// Gives up the identifier's name on the session bus, so that a program
// started from now on becomes the primary instance itself. Does nothing for
// an instance that never held the name.
void release_session_name(GtkApplication* instance);

// Until the main loop runs, the program has nothing to keep: SIGTERM,
// SIGHUP and SIGINT end it at once with status 0, whatever wait the start is
// in (the sandbox's trial, the session's registration, the disk).
// SessionEndSignals takes over once the loop runs.
void end_at_once_on_session_end();

// SIGTERM, SIGHUP and SIGINT (Ctrl+C in the terminal that started the
// program) call `end` from the main loop while this lives.
class SessionEndSignals {
 public:
  explicit SessionEndSignals(std::function<void()> end);
  ~SessionEndSignals();
  SessionEndSignals(const SessionEndSignals&) = delete;
  SessionEndSignals& operator=(const SessionEndSignals&) = delete;

 private:
  std::function<void()> end_;
  guint terminate_ = 0;
  guint hang_up_ = 0;
  guint interrupt_ = 0;
};

}  // namespace kelto::runtime
