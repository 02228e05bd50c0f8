#pragma once

// One instance per session: the application claims its identifier on the
// session bus, and a second launch only asks the first to show itself. And
// the end a session asks for by signal.

#include <gtk/gtk.h>

#include <string>

#include "app_impl.h"

namespace kelto::runtime {

// The application on the session bus under `identifier`, registered, with
// its windows brought to the front when another launch asks; null when it
// runs on its own: no session bus, an identifier the bus does not take, or a
// failed registration. When another process holds the identifier, the
// result is a proxy of that one (g_application_get_is_remote()).
GObjectPtr<GtkApplication> join_session(App::Impl& impl, const std::string& identifier);

// Asks the instance that holds the identifier to show its windows, and
// returns once the request has left this process.
void ask_running_instance_to_show(GtkApplication* instance);

// Gives up the identifier's name on the session bus, so that a program
// started from now on becomes the primary instance itself. Does nothing for
// an instance that never held the name.
void release_session_name(GtkApplication* instance);

// SIGTERM and SIGHUP end the application through the main loop while this
// lives (App::run()).
class SessionEndSignals {
 public:
  explicit SessionEndSignals(App::Impl& impl);
  ~SessionEndSignals();
  SessionEndSignals(const SessionEndSignals&) = delete;
  SessionEndSignals& operator=(const SessionEndSignals&) = delete;

 private:
  guint terminate_ = 0;
  guint hang_up_ = 0;
};

}  // namespace kelto::runtime
