// Start-up benchmark: the in-memory test shell against a bare program with
// one window and one web view, both showing the same page under the same
// address: a light page, and a heavy one whose text field, not focused,
// holds 2 MiB of Persian prose. Each page's load handler forces layout, and
// the run's time is exec to just after that. On the heavy page the bare
// program runs twice, with and without spell checking in the shell's
// languages and with the shell's dictionaries; the one with spelling is the
// floor the shell is held to. For each run it prints that time, the page's
// own load event, and the total PSS of the program and all its descendants
// (the WebKit web and network processes and their sandbox helpers) about
// three seconds after the load. Both run their web process in the engine's
// sandbox; on the light page each also runs with the engine's sandbox
// switched off, so the sandbox's own cost shows. Runs are interleaved: one
// of each program, round after round. Before those it times the shell's
// start-up sandbox probe on its own and the spelling dictionaries' own cost:
// the time to read them and the memory they take, in this process.
//
//   bench_startup [runs-per-program] [both|light|heavy]     (default 15 both)
//
// Run it under tests/support/with-display.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelto/config/config.h"
#include "kelto/runtime/sandbox.h"
#include "kelto/runtime/spelling.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kBaseUri[] = "https://app.kelto.io/app/writing?standalone=1";
constexpr char kTitlePrefix[] = "loaded";
constexpr double kMeasureAfterLoadMs = 3000;
// The page sets its title (which ends the run) a little after the measuring
// point, so samples on both sides of it exist.
constexpr int kTitleDelayMs = 3600;
constexpr int kSampleEveryMs = 150;
constexpr int kFirstSampleAfterMs = 1000;
constexpr int kRunTimeoutMs = 40000;
constexpr int kProbeRounds = 40;
// The engine's own switch; with it the shell also skips its probe.
constexpr char kNoSandbox[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1";

constexpr std::size_t kHeavyTextBytes = 2u * 1024u * 1024u;

// Plain Persian prose of everyday words, joined words written with the
// zero-width non-joiner as they should be.
std::string persian_prose(std::size_t bytes) {
  static const char* const kSentences[] = {
      "نوشتن هر روز کمی آسان‌تر می‌شود، اگر هر روز کمی بنویسیم.",
      "باران آرام بر شیشه‌های پنجره می‌زد و کتاب‌ها هنوز روی میز مانده بودند.",
      "او نامه‌ای بلند برای دوستش نوشت و در پایانِ آن از روزهای خوبِ گذشته یاد کرد.",
      "در کتابخانهٔ شهر، دانشجویان تا دیروقت درس می‌خواندند و کسی حرفی نمی‌زد.",
      "هر واژه‌ای که می‌نویسیم پلی است میان اندیشهٔ ما و ذهنِ خواننده.",
      "صبح زود به بازار رفتیم تا میوه و نانِ تازه بخریم و پیش از ظهر برگشتیم.",
      "معلم از شاگردان خواست دربارهٔ سفرِ تابستانی‌شان چند بند بنویسند.",
      "کوه‌های دوردست زیرِ نخستین برفِ پاییز سفید شده بودند.",
  };
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += kSentences[i % std::size(kSentences)];
    text += (i % 7 == 6) ? "\n\n" : " ";
  }
  return text;
}

// The load handler forces style and layout of the page (the heavy page's
// text field included) and records the wall-clock time in ms after that:
// what a page that measures its text at load waits for. The title carries
// it, the navigation start, Date.now() for a cross-check, and the page's own
// clock at its load event and after the layout. The heavy page's text field
// is not focused: a writing panel showing a long document before the user
// types.
std::string page_html(bool heavy) {
  std::ostringstream html;
  html << "<!doctype html><html" << (heavy ? " lang=fa dir=rtl" : "")
       << "><head><meta charset=\"utf-8\"><title>start</title>"
          "<style>textarea { width: 98%; height: 75vh; font-size: 16px; }</style></head>"
          "<body><h1>Start-up</h1><p>A small local page.</p>";
  if (heavy) html << "<textarea id=text dir=rtl lang=fa>" << persian_prose(kHeavyTextBytes) << "</textarea>";
  html << "<script>"
          "window.addEventListener('load', function () {"
          "  var load = performance.now();"
          "  var field = document.getElementById('text');"
          "  if (field) void field.scrollHeight;"
          "  void document.body.offsetHeight;"
          "  var laid = performance.now();"
          "  var wall = Date.now();"
          "  setTimeout(function () {"
          "    document.title = '"
       << kTitlePrefix
       << " ' + (performance.timeOrigin + laid) + ' ' + performance.timeOrigin + ' ' + wall + ' ' + load + ' ' + laid;"
       << "  }, " << kTitleDelayMs << ");"
       << "});</script></body></html>";
  return html.str();
}

double realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------
// Process tree and memory.

struct ProcessInfo {
  int parent = 0;
  std::string name;
};

// The kernel cuts names at 15 characters; the executable's own name is whole.
std::string program_name(const fs::path& proc_dir, const std::string& short_name) {
  std::error_code error;
  const fs::path exe = fs::read_symlink(proc_dir / "exe", error);
  if (!error) return exe.filename().string();
  std::ifstream in(proc_dir / "cmdline");
  std::string argv0;
  if (std::getline(in, argv0, '\0') && !argv0.empty()) return fs::path(argv0).filename().string();
  return short_name;
}

std::map<int, ProcessInfo> all_processes() {
  std::map<int, ProcessInfo> processes;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    ProcessInfo info;
    info.name = program_name(entry.path(), stat.substr(open + 1, close - open - 1));
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    rest >> state >> info.parent;
    processes[std::stoi(pid_text)] = info;
  }
  return processes;
}

// The root and every process below it, with their names.
std::map<int, std::string> process_tree(int root) {
  const auto processes = all_processes();
  std::map<int, std::string> tree;
  std::vector<int> pending{root};
  while (!pending.empty()) {
    const int pid = pending.back();
    pending.pop_back();
    auto it = processes.find(pid);
    if (it == processes.end()) continue;
    tree[pid] = it->second.name;
    for (const auto& [child, info] : processes) {
      if (info.parent == pid) pending.push_back(child);
    }
  }
  return tree;
}

// PSS and its parts from smaps_rollup, in kB. File-backed pages (the
// libraries) are shared with every other program mapping them, so their share
// moves with whatever else runs on the machine; anonymous and shared-memory
// pages belong to this program alone.
struct Pss {
  long total = 0;
  long file = 0;
  long own = 0;  // Pss_Anon + Pss_Shmem
};

std::optional<Pss> pss_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  Pss pss;
  bool found = false;
  auto value = [&](const char* key) -> std::optional<long> {
    const std::string prefix = std::string(key) + ":";
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    return std::stol(line.substr(prefix.size()));
  };
  while (std::getline(in, line)) {
    if (auto kb = value("Pss")) {
      pss.total = *kb;
      found = true;
    } else if (auto file = value("Pss_File")) {
      pss.file = *file;
    } else if (auto anon = value("Pss_Anon")) {
      pss.own += *anon;
    } else if (auto shmem = value("Pss_Shmem")) {
      pss.own += *shmem;
    }
  }
  if (!found) return std::nullopt;
  return pss;
}

struct MemorySample {
  double at_ms = 0;
  Pss total;
  std::map<std::string, long> by_name_kb;      // PSS summed over processes of a name
  std::map<std::string, long> own_by_name_kb;  // their anonymous + shmem part
};

MemorySample sample_memory(int root) {
  MemorySample sample;
  sample.at_ms = realtime_ms();
  for (const auto& [pid, name] : process_tree(root)) {
    if (auto pss = pss_of(pid)) {
      sample.total.total += pss->total;
      sample.total.file += pss->file;
      sample.total.own += pss->own;
      sample.by_name_kb[name] += pss->total;
      sample.own_by_name_kb[name] += pss->own;
    }
  }
  return sample;
}

// ---------------------------------------------------------------------------
// One run.

struct Program {
  std::string label;
  std::string path;
  std::string html_file;
  std::vector<std::string> extra_env;
};

struct RunResult {
  bool ok = false;
  std::string failure;
  double startup_ms = 0;         // exec to the load handler
  double to_time_origin_ms = 0;  // exec to the page's navigation start
  double wall_check_ms = 0;      // load time by Date.now(), as a cross-check
  double load_event_ms = 0;      // navigation start to the page's load event, by its own clock
  double layout_ms = 0;          // the forced layout in the load handler
  MemorySample memory;
  std::set<std::string> process_names;
};

std::vector<std::string> run_environment(const Program& program, const std::string& html_file,
                                         const std::string& data_home, const std::string& cache_home) {
  std::vector<std::string> env = program.extra_env;
  const std::set<std::string> replaced{"XDG_DATA_HOME",       "XDG_CACHE_HOME",
                                       "KELTO_TEST_HTML_FILE", "KELTO_TEST_BASE_URI",
                                       "KELTO_TEST_CLOSE_ON_TITLE", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                                       "KELTO_BENCH_SPELLING", "ENCHANT_CONFIG_DIR"};
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!replaced.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  env.push_back("XDG_DATA_HOME=" + data_home);
  env.push_back("XDG_CACHE_HOME=" + cache_home);
  env.push_back("KELTO_TEST_HTML_FILE=" + html_file);
  env.push_back(std::string("KELTO_TEST_BASE_URI=") + kBaseUri);
  env.push_back(std::string("KELTO_TEST_CLOSE_ON_TITLE=") + kTitlePrefix);
  return env;
}

// Parses "kelto-test-title: loaded <ready> <origin> <wall> <load event> <laid out>".
struct PageTimes {
  double ready = 0, origin = 0, wall = 0, load_event = 0, laid_out = 0;
};

bool parse_title_line(const std::string& line, PageTimes& times) {
  const std::string marker = std::string("kelto-test-title: ") + kTitlePrefix + " ";
  const auto at = line.find(marker);
  if (at == std::string::npos) return false;
  std::istringstream values(line.substr(at + marker.size()));
  return static_cast<bool>(values >> times.ready >> times.origin >> times.wall >> times.load_event >> times.laid_out);
}

void kill_tree(int root, const std::set<int>& seen) {
  kill(-root, SIGKILL);
  for (int pid : seen) kill(pid, SIGKILL);
}

RunResult run_once(const Program& program, const fs::path& scratch) {
  const std::string& html_file = program.html_file;
  RunResult result;
  const fs::path run_dir = scratch / ("run-" + std::to_string(realtime_ms()));
  fs::create_directories(run_dir / "data");
  fs::create_directories(run_dir / "cache");
  const auto env = run_environment(program, html_file, (run_dir / "data").string(), (run_dir / "cache").string());
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.path.c_str()), nullptr};

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.failure = "pipe failed";
    return result;
  }
  const double exec_start = realtime_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(err_pipe[1]);
  if (pid < 0) {
    close(err_pipe[0]);
    result.failure = "fork failed";
    return result;
  }
  setpgid(pid, pid);

  std::vector<MemorySample> samples;
  std::set<int> seen;
  std::string err_text;
  double next_sample = exec_start + kFirstSampleAfterMs;
  bool titled = false;
  PageTimes times;
  while (!titled) {
    const double now = realtime_ms();
    if (now - exec_start > kRunTimeoutMs) break;
    if (now >= next_sample) {
      samples.push_back(sample_memory(pid));
      for (const auto& [child, name] : process_tree(pid)) seen.insert(child);
      for (const auto& [name, kb] : samples.back().by_name_kb) result.process_names.insert(name);
      next_sample += kSampleEveryMs;
      continue;
    }
    pollfd fd{err_pipe[0], POLLIN, 0};
    const int wait_ms = std::max(1, static_cast<int>(next_sample - now));
    if (poll(&fd, 1, wait_ms) > 0) {
      char buffer[4096];
      const ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;  // the program ended without a title
      err_text.append(buffer, static_cast<size_t>(n));
      std::size_t end;
      while ((end = err_text.find('\n')) != std::string::npos) {
        const std::string line = err_text.substr(0, end);
        err_text.erase(0, end + 1);
        if (parse_title_line(line, times)) titled = true;
      }
    }
  }
  kill_tree(pid, seen);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ignored;
  fs::remove_all(run_dir, ignored);

  if (!titled) {
    result.failure = "no load title within the time limit";
    return result;
  }
  const double target = times.ready + kMeasureAfterLoadMs;
  const auto nearest = std::min_element(samples.begin(), samples.end(), [&](const auto& a, const auto& b) {
    return std::fabs(a.at_ms - target) < std::fabs(b.at_ms - target);
  });
  if (nearest == samples.end() || std::fabs(nearest->at_ms - target) > kSampleEveryMs) {
    result.failure = "no memory sample near load + 3 s";
    return result;
  }
  result.ok = true;
  result.startup_ms = times.ready - exec_start;
  result.to_time_origin_ms = times.origin - exec_start;
  result.wall_check_ms = times.wall - exec_start;
  result.load_event_ms = times.load_event;
  result.layout_ms = times.laid_out - times.load_event;
  result.memory = *nearest;
  return result;
}

// ---------------------------------------------------------------------------
// Figures.

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Series {
  std::vector<double> startup_ms, origin_ms, load_event_ms, layout_ms, pss_mib, own_mib, file_mib;
  std::map<std::string, std::vector<double>> pss_by_name_mib, own_by_name_mib;
  std::set<std::string> process_names;
  int failures = 0;
};

void add(Series& series, const RunResult& run) {
  series.startup_ms.push_back(run.startup_ms);
  series.origin_ms.push_back(run.to_time_origin_ms);
  series.load_event_ms.push_back(run.load_event_ms);
  series.layout_ms.push_back(run.layout_ms);
  series.pss_mib.push_back(static_cast<double>(run.memory.total.total) / 1024.0);
  series.own_mib.push_back(static_cast<double>(run.memory.total.own) / 1024.0);
  series.file_mib.push_back(static_cast<double>(run.memory.total.file) / 1024.0);
  for (const auto& [name, kb] : run.memory.by_name_kb) {
    series.pss_by_name_mib[name].push_back(static_cast<double>(kb) / 1024.0);
  }
  for (const auto& [name, kb] : run.memory.own_by_name_kb) {
    series.own_by_name_mib[name].push_back(static_cast<double>(kb) / 1024.0);
  }
  series.process_names.insert(run.process_names.begin(), run.process_names.end());
}

void print_summary(const std::string& label, const Series& s) {
  std::printf("%-12s runs %zu (failed %d)\n", label.c_str(), s.startup_ms.size(), s.failures);
  const auto spread = [](const char* what, const std::vector<double>& values) {
    std::printf("  %-22s median %8.1f ms   p90 %8.1f ms   min %8.1f   max %8.1f\n", what, median(values),
                percentile(values, 90), percentile(values, 0), percentile(values, 100));
  };
  spread("exec -> laid out", s.startup_ms);
  spread("exec -> navigation", s.origin_ms);
  spread("page's load event", s.load_event_ms);
  spread("forced layout", s.layout_ms);
  std::printf("  PSS total at load+3 s  median %8.1f MiB  p90 %8.1f MiB\n", median(s.pss_mib),
              percentile(s.pss_mib, 90));
  std::printf("    anonymous + shmem    median %8.1f MiB  p90 %8.1f MiB\n", median(s.own_mib),
              percentile(s.own_mib, 90));
  std::printf("    file-backed          median %8.1f MiB  p90 %8.1f MiB\n", median(s.file_mib),
              percentile(s.file_mib, 90));
  for (const auto& [name, values] : s.pss_by_name_mib) {
    const auto own = s.own_by_name_mib.find(name);
    std::printf("    %-22s median %8.1f MiB (anonymous + shmem %.1f MiB)\n", name.c_str(), median(values),
                own == s.own_by_name_mib.end() ? NAN : median(own->second));
  }
}

void print_ratio(const char* what, const Series& a, const Series& b) {
  if (a.startup_ms.empty() || b.startup_ms.empty()) return;
  std::printf("%-40s start-up %.3f (%+.1f ms), PSS %.3f (%+.1f MiB; anonymous + shmem part %.3f)\n", what,
              median(a.startup_ms) / median(b.startup_ms), median(a.startup_ms) - median(b.startup_ms),
              median(a.pss_mib) / median(b.pss_mib), median(a.pss_mib) - median(b.pss_mib),
              median(a.own_mib) / median(b.own_mib));
}

// The shell's start-up probe on its own, in this process: how long every
// start's first web process waits for it (the main loop runs meanwhile).
void time_probe() {
  std::vector<double> ms;
  kelto::runtime::SandboxChoice choice;
  for (int i = 0; i < kProbeRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<kelto::runtime::SandboxProbe> probe;
    kelto::runtime::probe_sandbox({}, [&probe](const kelto::runtime::SandboxProbe& found) { probe = found; });
    while (!probe) g_main_context_iteration(nullptr, TRUE);
    choice = kelto::runtime::choose_sandbox(*probe);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("sandbox probe: %d rounds, median %.2f ms, p90 %.2f ms; %s\n", kProbeRounds, median(ms),
              percentile(ms, 90), choice.enabled ? "sandbox on" : ("sandbox off: " + choice.reason).c_str());
}

long own_anonymous_kb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss_Anon:", 0) == 0) return std::stol(line.substr(9));
  }
  return 0;
}

// An enchant folder at `folder` that reads the dictionaries the shell reads
// (its own Persian before the system's), laid out as the shell lays out its
// own, so that the bare program checks with the same ones.
void lay_out_shell_dictionaries(const fs::path& folder, const std::vector<std::string>& languages) {
  kelto::runtime::lay_out_spelling_directory(
      {folder.string(), (folder.parent_path() / (folder.filename().string() + "-user")).string(),
       BENCH_OWN_DICTIONARIES, kelto::runtime::system_dictionary_directories()},
      languages);
}

// The dictionaries of the shell's spelling languages read by the engine in
// this process, as the shell's UI process reads them: how long the main
// thread waits for them and the memory they keep. Once per process: the
// engine's spell checker is one for the whole program.
void time_dictionaries(const std::vector<std::string>& languages, const fs::path& scratch) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  // Enchant's own files go to the scratch directory, not the user's.
  lay_out_shell_dictionaries(scratch / "enchant-probe", languages);
  g_setenv("ENCHANT_CONFIG_DIR", (scratch / "enchant-probe").c_str(), TRUE);
  WebKitWebContext* context = webkit_web_context_new();
  std::vector<const char*> names;
  std::string listed;
  for (const auto& name : languages) {
    names.push_back(name.c_str());
    listed += " " + name;
  }
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  const long before_kb = own_anonymous_kb();
  const auto start = std::chrono::steady_clock::now();
  webkit_web_context_set_spell_checking_languages(context, names.data());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long after_kb = own_anonymous_kb();
  std::string loaded;
  for (const gchar* const* name = webkit_web_context_get_spell_checking_languages(context); name && *name; ++name) {
    loaded += std::string(" ") + *name;
  }
  std::printf("spelling dictionaries (%s; loaded:%s): read in %.1f ms on the main thread, +%.1f MiB anonymous\n",
              listed.c_str() + 1, loaded.empty() ? " none" : loaded.c_str(), ms,
              static_cast<double>(after_kb - before_kb) / 1024.0);
  g_object_unref(context);
  g_unsetenv("ENCHANT_CONFIG_DIR");
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  const std::string pages = argc > 2 ? argv[2] : "both";
  if (pages != "both" && pages != "light" && pages != "heavy") {
    std::fprintf(stderr, "usage: bench_startup [runs-per-program] [both|light|heavy]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  char scratch_template[] = "/tmp/kelto-bench-startup-XXXXXX";
  if (!mkdtemp(scratch_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch(scratch_template);
  const std::string light_file = (scratch / "page.html").string();
  const std::string heavy_file = (scratch / "heavy.html").string();
  std::ofstream(light_file) << page_html(false);
  std::ofstream(heavy_file) << page_html(true);
  auto config = kelto::config::materialise();
  const std::vector<std::string> languages =
      config ? config.value().spelling_languages : std::vector<std::string>{"fa_IR", "en_US"};
  // The bare program's enchant files stay in the scratch directory, and it
  // reads the shell's dictionaries.
  lay_out_shell_dictionaries(scratch / "enchant-minimal", languages);
  const std::string minimal_enchant = "ENCHANT_CONFIG_DIR=" + (scratch / "enchant-minimal").string();
  const std::string minimal_spelling = "KELTO_BENCH_SPELLING=" + joined(languages);

  std::vector<Program> programs{
      {"shell", BENCH_SHELL_EXECUTABLE, light_file, {}},
      {"minimal", BENCH_MINIMAL_EXECUTABLE, light_file, {minimal_enchant}},
      {"shell-nosb", BENCH_SHELL_EXECUTABLE, light_file, {kNoSandbox}},
      {"minimal-nosb", BENCH_MINIMAL_EXECUTABLE, light_file, {kNoSandbox, minimal_enchant}},
      {"heavy-shell", BENCH_SHELL_EXECUTABLE, heavy_file, {}},
      {"heavy-min", BENCH_MINIMAL_EXECUTABLE, heavy_file, {minimal_enchant}},
      {"heavy-min-sp", BENCH_MINIMAL_EXECUTABLE, heavy_file, {minimal_enchant, minimal_spelling}}};
  std::erase_if(programs, [&](const Program& program) {
    return pages != "both" && (program.html_file == heavy_file) != (pages == "heavy");
  });
  time_probe();
  time_dictionaries(languages, scratch);
  std::map<std::string, Series> series;
  // One unmeasured run each first: it starts the session's accessibility bus
  // and fills the page cache, which would otherwise land on the first run.
  for (const auto& program : programs) (void)run_once(program, scratch);
  std::printf("start-up benchmark: %d runs each, interleaved; pages under %s; heavy page: %zu bytes of prose\n",
              runs, kBaseUri, kHeavyTextBytes);
  std::printf("%-12s %4s %10s %10s %10s %10s %10s %10s %10s\n", "program", "run", "ready ms", "nav ms", "Date ms",
              "onload ms", "layout ms", "PSS MiB", "anon MiB");
  for (int i = 0; i < runs; ++i) {
    for (const auto& program : programs) {
      const RunResult run = run_once(program, scratch);
      if (!run.ok) {
        ++series[program.label].failures;
        std::printf("%-12s %4d failed: %s\n", program.label.c_str(), i + 1, run.failure.c_str());
        continue;
      }
      add(series[program.label], run);
      std::printf("%-12s %4d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", program.label.c_str(), i + 1,
                  run.startup_ms, run.to_time_origin_ms, run.wall_check_ms, run.load_event_ms, run.layout_ms,
                  static_cast<double>(run.memory.total.total) / 1024.0,
                  static_cast<double>(run.memory.total.own) / 1024.0);
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  std::printf("\n");
  for (const auto& program : programs) print_summary(program.label, series[program.label]);
  const Series& shell = series["shell"];
  const Series& minimal = series["minimal"];
  int failures = 0;
  for (const auto& program : programs) {
    std::printf("\nprocesses seen (%s): ", program.label.c_str());
    for (const auto& name : series[program.label].process_names) std::printf("%s ", name.c_str());
    failures += series[program.label].failures;
  }
  std::printf("\n\nratios of medians\n");
  print_ratio("shell/minimal, both sandboxed:", shell, minimal);
  print_ratio("shell/minimal, both unsandboxed:", series["shell-nosb"], series["minimal-nosb"]);
  print_ratio("shell sandboxed/unsandboxed:", shell, series["shell-nosb"]);
  print_ratio("minimal sandboxed/unsandboxed:", minimal, series["minimal-nosb"]);
  print_ratio("heavy: shell/minimal with spelling:", series["heavy-shell"], series["heavy-min-sp"]);
  print_ratio("heavy: shell/minimal without spelling:", series["heavy-shell"], series["heavy-min"]);
  print_ratio("heavy: minimal with/without spelling:", series["heavy-min-sp"], series["heavy-min"]);
  std::printf("goals: light page shell/minimal within 1.05 (start-up and PSS); heavy page shell/minimal with "
              "spelling within 1.05\n");
  return failures > 0 ? 1 : 0;
}
