#pragma once

// One instance without a session bus: the program that holds the website
// data directory listens on a socket in a folder of its own inside it, and
// a second launch that finds the directory held asks it there to show its
// windows. The folder is the user's alone; either side talks only to a peer
// of the same user. A request is one line, "present"; anything else is
// ignored.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

// Where the socket of the program holding `data_directory` is: in a folder of
// its own there, or, when that path is too long for a socket address, in the
// user's runtime folder under a name made from the data directory; nothing
// when even that is too long and an abstract address is used instead.
std::optional<std::string> instance_socket_path(const std::string& data_directory);

// The socket for other launches of the program holding `data_directory`,
// bound and listening: its folder made or repaired, a socket file in the way
// replaced. Make it only while holding the data directory: a socket file in
// the way is then a crashed program's. It touches the disk, so any thread
// may make it. Nothing when it cannot be made (a line is logged).
GObjectPtr<GSocket> bind_instance_socket(const std::string& data_directory);

// Listens while it lives and calls `present` from the main loop for each
// request.
class PresentRequests {
 public:
  // Nothing when the socket cannot be made; the program then runs on
  // without it (a line is logged).
  static std::unique_ptr<PresentRequests> listen(const std::string& data_directory, std::function<void()> present);
  // The same on a socket made by bind_instance_socket(); nothing for none.
  static std::unique_ptr<PresentRequests> listen_on(GSocket* socket, std::function<void()> present);
  ~PresentRequests();
  PresentRequests(const PresentRequests&) = delete;
  PresentRequests& operator=(const PresentRequests&) = delete;

  struct Listening;

 private:
  explicit PresentRequests(std::unique_ptr<Listening> listening);
  std::unique_ptr<Listening> listening_;
};

// Asks the program holding `data_directory` to show its windows; true once
// it has said it did. Gives up after `patience` at each step.
bool ask_holder_to_present(const std::string& data_directory, std::chrono::milliseconds patience);

}  // namespace kelto::runtime
