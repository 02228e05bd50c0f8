// How promptly the program ends when the session asks (SIGTERM), at a spread
// of moments of its start: once its window shows, half a second after, and
// at fixed times from its exec, which on a loaded machine fall into the
// start's own waits. For each moment it prints the milliseconds from the
// signal to the exit (smallest, median, largest) and every exit that was
// not status 0. Rounds interleave the moments. Last, when this machine lets
// a stalled disk be mounted (root and FUSE), the time from exec to the
// window on a data directory that never answers, and from SIGTERM to the
// exit then.
//
//   bench_session_end [rounds] [cores] [spinners]      (default 10, all, 0)
//
// `cores` ("13,14") confines the program, and `spinners` busy loops beside
// it, to those cores, so that a loaded machine is made without loading the
// rest. Run it under tests/support/with-display.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelto/runtime/gobject_ptr.h"

namespace {

using kelto::testing::BackgroundProgram;
using kelto::testing::ProcessOutcome;
using kelto::testing::run_process;
using kelto::testing::StalledFileSystem;
using kelto::testing::TempDir;
using kelto::runtime::GCharPtr;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> user_dirs(const TempDir& dir) {
  g_mkdir_with_parents(dir.file("home").c_str(), 0700);
  return {"HOME=" + dir.file("home"), "XDG_DATA_HOME=" + dir.file("home/data"),
          "XDG_CACHE_HOME=" + dir.file("home/cache"), "XDG_CONFIG_HOME=" + dir.file("home/config")};
}

bool has_visible_window(pid_t pid) {
  const auto found = run_process(
      {"sh", "-c", "xdotool search --onlyvisible --pid " + std::to_string(pid) + " | head -n 1 >&2"}, {}, 10000);
  return found.err.find_first_of("0123456789") != std::string::npos;
}

bool wait_for_window(pid_t pid, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!has_visible_window(pid)) {
    if (Clock::now() > deadline) return false;
    g_usleep(20000);
  }
  return true;
}

// The program, on `cores` when given.
std::vector<std::string> command(const std::string& cores) {
  if (cores.empty()) return {kelto::testing::shell_executable()};
  const GCharPtr taskset(g_find_program_in_path("taskset"));
  return {taskset ? taskset.get() : "taskset", "-c", cores, kelto::testing::shell_executable()};
}

struct Moment {
  std::string name;
  bool after_window = false;
  int delay_ms = 0;
};

struct Ending {
  double ms = 0;
  std::string status;  // empty for status 0
};

std::string status_of(const ProcessOutcome& outcome) {
  if (outcome.exited && outcome.exit_status == 0) return "";
  if (outcome.exited) return "status " + std::to_string(outcome.exit_status);
  return "signal " + std::to_string(outcome.signal);
}

Ending end_at(const Moment& moment, const std::string& cores) {
  TempDir dir;
  const auto started = Clock::now();
  BackgroundProgram program(command(cores), user_dirs(dir));
  if (!program.started()) return {0, "did not start"};
  if (moment.after_window && !wait_for_window(program.pid(), 30000)) {
    program.send(SIGKILL);
    program.wait(5000);
    return {0, "no window"};
  }
  const auto from = moment.after_window ? Clock::now() : started;
  const auto at = from + std::chrono::milliseconds(moment.delay_ms);
  while (Clock::now() < at) g_usleep(1000);
  const auto signalled = Clock::now();
  program.send(SIGTERM);
  const ProcessOutcome outcome = program.wait(30000);
  return {ms_since(signalled), status_of(outcome)};
}

void print_spread(const std::string& name, std::vector<Ending> endings) {
  std::vector<double> times;
  std::map<std::string, int> statuses;
  for (const auto& ending : endings) {
    times.push_back(ending.ms);
    if (!ending.status.empty()) ++statuses[ending.status];
  }
  std::sort(times.begin(), times.end());
  std::printf("%-28s SIGTERM -> exit: min %6.1f  median %6.1f  max %6.1f ms (%zu runs)", name.c_str(), times.front(),
              times[times.size() / 2], times.back(), times.size());
  for (const auto& [status, count] : statuses) std::printf("; %d x %s", count, status.c_str());
  std::printf("\n");
}

std::vector<pid_t> start_spinners(int count, const std::string& cores) {
  std::vector<pid_t> spinners;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!cores.empty()) execlp("taskset", "taskset", "-c", cores.c_str(), "sh", "-c", "while :; do :; done", nullptr);
      execlp("sh", "sh", "-c", "while :; do :; done", nullptr);
      _exit(127);
    }
    if (pid > 0) spinners.push_back(pid);
  }
  return spinners;
}

void stop_spinners(const std::vector<pid_t>& spinners) {
  for (const pid_t pid : spinners) kill(pid, SIGKILL);
  for (const pid_t pid : spinners) waitpid(pid, nullptr, 0);
}

void stalled_disk(int rounds, const std::string& cores) {
  std::vector<double> windows;
  std::vector<Ending> endings;
  for (int round = 0; round < rounds; ++round) {
    TempDir dir;
    const StalledFileSystem stalled(dir.file("home/data/") + kelto::testing::settings::kIdentifier);
    if (!stalled.mounted()) {
      std::printf("stalled disk: not measured, %s\n", stalled.failure().c_str());
      return;
    }
    const auto started = Clock::now();
    BackgroundProgram program(command(cores), user_dirs(dir));
    if (!program.started() || !wait_for_window(program.pid(), 30000)) {
      std::printf("stalled disk: no window within 30 s\n");
      program.send(SIGKILL);
      program.wait(5000);
      return;
    }
    windows.push_back(ms_since(started));
    const auto signalled = Clock::now();
    program.send(SIGTERM);
    const ProcessOutcome outcome = program.wait(30000);
    endings.push_back({ms_since(signalled), status_of(outcome)});
  }
  std::sort(windows.begin(), windows.end());
  std::printf("stalled disk: exec -> window: min %6.1f  median %6.1f  max %6.1f ms\n", windows.front(),
              windows[windows.size() / 2], windows.back());
  print_spread("stalled disk", endings);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string cores = argc > 2 && std::string(argv[2]) != "all" ? argv[2] : "";
  const int spinner_count = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  const std::vector<Moment> moments = {{"window shown", true, 0},     {"window shown + 500 ms", true, 500},
                                       {"exec + 150 ms", false, 150}, {"exec + 400 ms", false, 400},
                                       {"exec + 800 ms", false, 800}, {"exec + 1200 ms", false, 1200}};
  const auto spinners = start_spinners(spinner_count, cores);
  std::printf("%d rounds, cores %s, %d spinners beside the program\n", rounds, cores.empty() ? "all" : cores.c_str(),
              spinner_count);
  std::map<std::string, std::vector<Ending>> endings;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& moment : moments) endings[moment.name].push_back(end_at(moment, cores));
  }
  for (const auto& moment : moments) print_spread(moment.name, endings[moment.name]);
  stalled_disk(std::max(1, rounds / 2), cores);
  stop_spinners(spinners);
  return 0;
}
