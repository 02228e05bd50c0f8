// Speech latency and long-run footprint of the shell.
//
// (a) How long a panel's speak message takes to become a running speech
//     process (probe, cancel step, spawn), with stand-in programs and with
//     the real `which` and `spd-say` against a private speech-dispatcher,
//     split into the page-to-UI part and the UI part, and the native command
//     on its own.
// (b) The shell's memory (PSS of this process, which is the shell's UI
//     process, and of its WebKit child processes), its child processes and
//     its open descriptors before and after rounds of 1,000 speak messages.
//
// Run under tests/support/with-display:  bench_speech [runs]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_page.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/speech/speech.h"
#include "private_speechd.h"

namespace {

using kelto::testing::PageCallCounter;
using kelto::testing::PrivateSpeechDispatcher;
using kelto::testing::ShellTest;
using kelto::testing::TempDir;

// --- Figures -------------------------------------------------------------------

struct Summary {
  double median = 0;
  double p90 = 0;
  double min = 0;
  double max = 0;
};

Summary summarise(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
  };
  s.median = at(0.5);
  s.p90 = at(0.9);
  s.min = values.front();
  s.max = values.back();
  return s;
}

void print_summary(const std::string& what, const std::vector<double>& ms) {
  const Summary s = summarise(ms);
  std::printf("  %-44s n=%-4zu median %7.2f ms  p90 %7.2f ms  (min %.2f, max %.2f)\n", what.c_str(), ms.size(),
              s.median, s.p90, s.min, s.max);
}

// --- Files and processes ---------------------------------------------------------

// Start times written by the stand-in spd-say or by the module's command, one
// number of nanoseconds a line.
class StampFile {
 public:
  explicit StampFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::vector<long long> values() const {
    std::ifstream in(path_);
    std::vector<long long> out;
    long long value = 0;
    while (in >> value) out.push_back(value);
    return out;
  }
  std::size_t count() const { return values().size(); }

 private:
  std::string path_;
};

std::string status_field(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

long pss_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

int open_descriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n - 1;  // the directory stream's own
}

struct Snapshot {
  long shell_pss_kib = 0;
  long webkit_pss_kib = 0;
  int children = 0;  // every /proc entry whose parent is this process
  int zombies = 0;
  int descriptors = 0;
  std::map<std::string, int> by_name;
};

// `ignored` is a child of the benchmark's own (the private daemon).
Snapshot snapshot(pid_t ignored) {
  Snapshot s;
  const std::string self = std::to_string(getpid());
  s.shell_pss_kib = pss_kib("self");
  s.descriptors = open_descriptors();
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      const std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (status_field(pid, "PPid") != self || std::atoi(pid.c_str()) == ignored) continue;
      ++s.children;
      const std::string name = status_field(pid, "Name");
      ++s.by_name[name];
      if (status_field(pid, "State").rfind("Z", 0) == 0) ++s.zombies;
      if (name.rfind("WebKit", 0) == 0) s.webkit_pss_kib += std::max(0L, pss_kib(pid));
    }
    closedir(dir);
  }
  return s;
}

void print_snapshot(const std::string& when, const Snapshot& s) {
  std::string names;
  for (const auto& [name, n] : s.by_name) names += " " + name + "x" + std::to_string(n);
  std::printf("  %-26s shell PSS %7.1f MiB  WebKit children PSS %7.1f MiB  children %d (zombies %d)%s  fds %d\n",
              when.c_str(), static_cast<double>(s.shell_pss_kib) / 1024.0,
              static_cast<double>(s.webkit_pss_kib) / 1024.0, s.children, s.zombies, names.c_str(), s.descriptors);
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- The shell -----------------------------------------------------------------

struct LatencyRuns {
  std::vector<double> page_to_ui;      // post -> tts_speak arrives in the UI process
  std::vector<double> ui_to_spawn;     // arrival -> speech process running
  std::vector<double> page_to_spawn;   // post -> speech process running
  std::vector<double> page_to_module;  // post -> the daemon's module starts its command
};

class SpeechBench : public ShellTest {
 public:
  void TestBody() override {}

  bool start() {
    start_shell(kelto::testing::panel_html());
    if (!wait_for_load()) return false;
    run_js("postMessage({type: 'kelto.tts.ping'}, '*');");
    return run_js("return await waitFor(() => count('kelto.tts.pong') > 0);") == true;
  }

  // The page clock's step, as far as a busy loop can see it.
  double page_clock_step_ms() {
    return run_js(R"(
      let step = Infinity;
      for (let i = 0; i < 20; ++i) {
        const a = performance.now(); let b = a;
        while (b === a) b = performance.now();
        step = Math.min(step, b - a);
      }
      return step;)")
        .get<double>();
  }

  // One speak message at a time, each after the previous one is running.
  LatencyRuns page_latency(int runs, const StampFile& spawns, const StampFile* module) {
    LatencyRuns out;
    for (int i = 0; i < runs; ++i) {
      const std::size_t spawned = spawns.count();
      const std::size_t reached = module ? module->count() : 0;
      const std::size_t arrived = calls_.arrivals("tts_speak").size();
      const double posted_ms =
          run_js("const t = performance.timeOrigin + performance.now();"
                 "postMessage({type: 'kelto.tts.speak', text: 'bench " + std::to_string(i) + "'}, '*');"
                 "return t;")
              .get<double>();
      const bool done = wait_until(
          [&] { return spawns.count() > spawned && (!module || module->count() > reached); }, 20000);
      const auto arrivals = calls_.arrivals("tts_speak");
      if (!done || arrivals.size() <= arrived) {
        std::printf("  run %d: no speech process started\n", i);
        continue;
      }
      // The first line after the ones seen before this message is its own.
      const double spawn_ms = static_cast<double>(spawns.values()[spawned]) / 1e6;
      const double arrival_ms = static_cast<double>(arrivals.back()) / 1e3;
      out.page_to_ui.push_back(arrival_ms - posted_ms);
      out.ui_to_spawn.push_back(spawn_ms - arrival_ms);
      out.page_to_spawn.push_back(spawn_ms - posted_ms);
      if (module) out.page_to_module.push_back(static_cast<double>(module->values()[reached]) / 1e6 - posted_ms);
    }
    return out;
  }

  // Posts `count` speak messages in one go and waits until every one of them
  // has started its speech process; returns the most children seen meanwhile.
  int speak_many(int count, const StampFile& spawns, pid_t ignored) {
    const std::size_t target = spawns.count() + static_cast<std::size_t>(count);
    run_js("for (let i = 0; i < " + std::to_string(count) +
           "; ++i) postMessage({type: 'kelto.tts.speak', text: 'message ' + i}, '*');");
    int most = 0;
    auto last_sample = std::chrono::steady_clock::now();
    wait_until(
        [&] {
          if (std::chrono::steady_clock::now() - last_sample > std::chrono::milliseconds(50)) {
            most = std::max(most, snapshot(ignored).children);
            last_sample = std::chrono::steady_clock::now();
          }
          return spawns.count() >= target;
        },
        10 * 60 * 1000);
    if (spawns.count() < target) std::printf("  only %zu of %d speech processes started\n", spawns.count(), count);
    return most;
  }

  // Lets finished children go and the engines settle; WebKitGTK 4.1 offers
  // no call to force a garbage collection of the page's objects.
  void quiesce() { spin_for(1500); }

  void finish() { TearDown(); }

 private:
  PageCallCounter calls_;
};

// The native command alone: its own duration, and from its start to the
// speech process running.
void native_latency(int runs, const StampFile& spawns) {
  std::vector<double> call_ms;
  std::vector<double> to_spawn_ms;
  const kelto::speech::SpeechRequest request{"bench", "fa-IR", 1.0f};
  for (int i = 0; i < runs; ++i) {
    const std::size_t before = spawns.count();
    const long long started = now_ns();
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = kelto::speech::speak(request);
    const auto t1 = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::printf("  speak failed: %s\n", result.error().c_str());
      return;
    }
    const auto deadline = t1 + std::chrono::seconds(10);
    while (spawns.count() <= before && std::chrono::steady_clock::now() < deadline) usleep(200);
    call_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (spawns.count() > before) to_spawn_ms.push_back(static_cast<double>(spawns.values().back() - started) / 1e6);
  }
  print_summary("tts_speak call (probe, cancel, spawn)", call_ms);
  print_summary("tts_speak start -> speech process running", to_spawn_ms);
}

void print_latency(const LatencyRuns& runs) {
  print_summary("page post -> tts_speak reaches UI process", runs.page_to_ui);
  print_summary("tts_speak arrives -> speech process running", runs.ui_to_spawn);
  print_summary("page post -> speech process running", runs.page_to_spawn);
  if (!runs.page_to_module.empty()) print_summary("page post -> daemon's module runs", runs.page_to_module);
}

// A directory that holds the stand-in under the given names.
void link_stub(const TempDir& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (symlink(BENCH_SPEECH_STUB, dir.file(name).c_str()) != 0) std::perror("symlink");
  }
}

void footprint_rounds(SpeechBench& bench, const StampFile& spawns, pid_t ignored, int rounds) {
  bench.quiesce();
  print_snapshot("before", snapshot(ignored));
  for (int round = 1; round <= rounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    const int most = bench.speak_many(1000, spawns, ignored);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bench.quiesce();
    print_snapshot("after " + std::to_string(round * 1000) + " messages", snapshot(ignored));
    std::printf("  %-26s %.1f s for 1,000 messages; most children seen meanwhile: %d\n", "", seconds, most);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  TempDir stubs;
  link_stub(stubs, {"which", "spd-say"});
  TempDir work;
  const StampFile spawns(work.file("spawns"));
  setenv("BENCH_SPEECH_STAMPS", spawns.path().c_str(), 1);
  setenv("PATH", (stubs.path() + ":" + original_path).c_str(), 1);

  SpeechBench bench;
  if (!bench.start()) {
    std::fprintf(stderr, "the panel page did not load or was not answered\n");
    return 1;
  }
  std::printf("page clock step: %.3f ms (page-side times are this coarse)\n", bench.page_clock_step_ms());

  std::printf("\n(a) speak latency, stand-in which and spd-say (compiled, no shell), %d runs\n", runs);
  native_latency(runs, spawns);
  print_latency(bench.page_latency(runs, spawns, nullptr));

  std::printf("\n(b) footprint, stand-in programs, rounds of 1,000 speak messages posted at once\n");
  footprint_rounds(bench, spawns, 0, 2);

  if (const std::string missing = PrivateSpeechDispatcher::missing_programs(); !missing.empty()) {
    std::printf("\nreal spd-say skipped: %s\n", missing.c_str());
    bench.finish();
    return 0;
  }
  // The real programs: /usr/bin/which, and spd-say through the stand-in,
  // which stamps its start and then becomes the real spd-say.
  setenv("PATH", original_path.c_str(), 1);
  const kelto::runtime::GCharPtr real(g_find_program_in_path("spd-say"));
  setenv("BENCH_REAL_SPD_SAY", real ? real.get() : "", 1);
  TempDir wrapper;
  link_stub(wrapper, {"spd-say"});
  setenv("PATH", (wrapper.path() + ":" + original_path).c_str(), 1);

  PrivateSpeechDispatcher daemon;
  const StampFile module(work.file("module"));
  daemon.set_synth_prefix("date +%s%N >> " + module.path());
  if (!daemon.start()) {
    std::printf("\nreal spd-say skipped: %s\n", daemon.error().c_str());
    bench.finish();
    return 0;
  }
  daemon.export_address();
  const int real_runs = std::max(5, runs / 4);
  std::printf("\n(a) speak latency, real which and spd-say, private speech-dispatcher, %d runs\n", real_runs);
  native_latency(real_runs, spawns);
  // The module may still be writing for the last of those utterances.
  bench.quiesce();
  print_latency(bench.page_latency(real_runs, spawns, &module));

  std::printf("\n(b) footprint, real spd-say (the private daemon, a child of this process, not counted)\n");
  footprint_rounds(bench, spawns, daemon.pid(), 1);
  bench.finish();
  return 0;
}
