#include "private_speechd.h"

#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::testing {
namespace {

bool on_path(const char* program) {
  return runtime::GCharPtr(g_find_program_in_path(program)) != nullptr;
}

// The daemon and its module processes get a process group of their own, so
// that one signal ends all of them; the daemon also goes when the test
// process dies without cleaning up.
void prepare_daemon(gpointer) {
  setsid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool child_gone(pid_t pid, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_usleep(10000);
  }
  return true;
}

}  // namespace

std::string PrivateSpeechDispatcher::missing_programs() {
  std::string missing;
  for (const char* program : {"spd-say", "speech-dispatcher"}) {
    if (!on_path(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  return missing.empty() ? "" : "not installed: " + missing + " (Debian package speech-dispatcher)";
}

PrivateSpeechDispatcher::PrivateSpeechDispatcher()
    : socket_(dir_.file("speechd.sock")), spoken_(dir_.file("spoken.txt")) {}

PrivateSpeechDispatcher::~PrivateSpeechDispatcher() { stop(); }

void PrivateSpeechDispatcher::write_configuration() const {
  g_mkdir_with_parents(dir_.file("conf/modules").c_str(), 0755);
  g_mkdir_with_parents(dir_.file("logs").c_str(), 0755);
  g_mkdir_with_parents(dir_.file("run").c_str(), 0700);
  // ALSA's built-in "null" device swallows audio, so no sound card or sound
  // server is needed; the module's command writes the text to a file.
  std::ofstream(dir_.file("conf/speechd.conf")) << "CommunicationMethod \"unix_socket\"\n"
                                                    "LogLevel 3\n"
                                                    "AudioOutputMethod \"alsa\"\n"
                                                    "AudioALSADevice \"null\"\n"
                                                    "AddModule \"textfile\" \"sd_generic\" \"textfile.conf\"\n"
                                                    "DefaultModule \"textfile\"\n";
  // The module puts $DATA between the escaped single quotes with its own
  // quoting of the text, the way the stock generic modules do.
  const std::string prefix = synth_prefix_.empty() ? "" : synth_prefix_ + "; ";
  std::ofstream(dir_.file("conf/modules/textfile.conf"))
      << "GenericExecuteSynth \"" << prefix << "printf '%s|%s\\\\n' '$LANGUAGE' \\'$DATA\\' >> " << spoken_
      << "\"\n"
         "GenericLanguage \"en\" \"en\" \"utf-8\"\n"
         "GenericLanguage \"fa\" \"fa\" \"utf-8\"\n"
         "AddVoice \"en\" \"MALE1\" \"plain\"\n"
         "AddVoice \"fa\" \"MALE1\" \"plain\"\n";
}

bool PrivateSpeechDispatcher::start(int timeout_ms) {
  write_configuration();
  // In the foreground (-s), so that it stays this process's child; it ends
  // itself after a minute without clients should it ever be left behind.
  std::vector<std::string> argv = {"speech-dispatcher", "-s", "-t", "60", "-c", "unix_socket",
                                   "-C", dir_.file("conf"), "-S", socket_, "-L", dir_.file("logs"),
                                   "-P", dir_.file("run/speechd.pid")};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  char** envp = g_environ_setenv(g_get_environ(), "XDG_RUNTIME_DIR", dir_.file("run").c_str(), TRUE);
  GPid pid = 0;
  GError* error = nullptr;
  const bool started = g_spawn_async(
      nullptr, args.data(), envp,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                  G_SPAWN_STDERR_TO_DEV_NULL),
      prepare_daemon, nullptr, &pid, &error);
  g_strfreev(envp);
  if (!started) {
    error_ = std::string("speech-dispatcher did not start: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!socket_ready()) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      error_ = "speech-dispatcher ended at start-up:\n" + daemon_log();
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "speech-dispatcher opened no socket in time:\n" + daemon_log();
      return false;
    }
    g_usleep(20000);
  }
  return true;
}

void PrivateSpeechDispatcher::export_address() const { setenv("SPEECHD_ADDRESS", address().c_str(), 1); }

bool PrivateSpeechDispatcher::socket_ready() const {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string PrivateSpeechDispatcher::daemon_log() const {
  return read_file(dir_.file("logs/speech-dispatcher.log")) + read_file(dir_.file("logs/textfile.log"));
}

void PrivateSpeechDispatcher::stop() {
  if (pid_ == 0) return;
  kill(-pid_, SIGTERM);
  if (!child_gone(pid_, 5000)) {
    kill(-pid_, SIGKILL);
    child_gone(pid_, 5000);
  }
  // Module processes may outlive the daemon by a moment.
  kill(-pid_, SIGKILL);
  pid_ = 0;
}

}  // namespace kelto::testing
