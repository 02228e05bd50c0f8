#pragma once

// A speech-dispatcher daemon of the test's own: private configuration,
// socket and logs in a temporary directory, and one output module that needs
// no sound card. The module writes "<language>|<text>" lines to a file
// instead of speaking.

#include <sys/types.h>

#include <string>

#include "fixture.h"

namespace kelto::testing {

class PrivateSpeechDispatcher {
 public:
  // Empty when spd-say and speech-dispatcher are both on PATH; otherwise the
  // reason they cannot be used.
  static std::string missing_programs();

  PrivateSpeechDispatcher();
  // Ends the daemon and its module processes.
  ~PrivateSpeechDispatcher();
  PrivateSpeechDispatcher(const PrivateSpeechDispatcher&) = delete;
  PrivateSpeechDispatcher& operator=(const PrivateSpeechDispatcher&) = delete;

  // Starts the daemon and waits until its socket accepts clients. False, with
  // the reason in error(), when it did not come up.
  bool start(int timeout_ms = 15000);
  // "unix_socket:<path>", the address spd-say is to use.
  std::string address() const { return "unix_socket:" + socket_; }
  // Sets SPEECHD_ADDRESS for this process and the programs it starts.
  void export_address() const;

  // The lines the output module has written so far.
  std::string spoken() const { return read_file(spoken_); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // The module's synthesis command runs this before writing its line, e.g.
  // "date +%s%N >> FILE"; set before start().
  void set_synth_prefix(std::string command) { synth_prefix_ = std::move(command); }

 private:
  void write_configuration() const;
  bool socket_ready() const;
  std::string daemon_log() const;
  void stop();

  TempDir dir_;
  std::string socket_;
  std::string spoken_;
  std::string synth_prefix_;
  std::string error_;
  pid_t pid_ = 0;
};

}  // namespace kelto::testing
