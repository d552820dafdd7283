// The figures a user feels, measured on the built program (its loopback build)
// against the stand-ins of every outside service, which answer at once:
//   startup    from the process start to the settings window on the screen (mapped) and
//              to the tray item registered with the panel, for a
//              fresh account and a second start of it; with where the main thread spent
//              that time (on a processor, waiting for one, blocked) and the program's
//              processor time, which depend less on the machine's load than the wall time;
//              `--against PROGRAM` alternates starts with another build (an older
//              commit's loopback program) and gives the ratios;
//   rest       processor time, wake-ups (context switches) and thread starts over a
//              stretch with the program signed in and at rest, per thread, with the
//              helper processes of the web view apart, next to the program's own timers;
//              the processes and their proportional memory (PSS, and its anonymous
//              part); with `--against PROGRAM` both builds in turn (`--rounds N`), with
//              the ratios;
//   dictation  key release to the text in a GTK entry of another process, over a series
//              of push-to-talk dictations (the stand-ins answer at once), split into the
//              fixed pauses of insertion and the program's own share; processor time
//              per dictation, and resident memory at
//              rest, after the first ten and after the whole series.
// Each figure line ends with the load average, since the machine may be shared.
// Run it on a display of its own with a window manager, in a loopback network of its
// own (the stand-ins listen on fixed ports):
//   scripts/test-session scripts/private-network scripts/private-display
//     build/bench/bench_app_figures [all|startup|rest|dictation] [--starts N]
//     [--against PROGRAM] [--seconds N] [--rounds N] [--hide-settings] [--dictations N]
// (one command line). `perf` on the path adds the wake-ups of short-lived threads.
// MALLOC_ARENA_MAX=64 in the environment gives the program glibc's own arena limit
// (eight per core here) in place of its two, to compare the resident growth.
#include "bench/window_watch.hpp"
#include "src/dictation/insertion.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"
#include "tests/support/x_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

const bool target_mode = run_target_if_asked();

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string slurp(const std::filesystem::path& file) {
  std::ifstream f(file);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// "load 3.1 4.2 5.0": the machine's load average (1, 5 and 15 minutes).
std::string load() {
  std::istringstream in(slurp("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

// The fields of a /proc stat file after the command name, numbered as in proc(5).
std::vector<std::string> stat_fields(const std::filesystem::path& file) {
  std::string all = slurp(file);
  std::vector<std::string> fields;
  auto close = all.rfind(')');
  if (close == std::string::npos) return fields;
  fields.resize(3);
  std::istringstream rest(all.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::filesystem::path proc(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Processor time of the process (every thread, also those that ended), in ms.
double cpu_ms(pid_t pid) {
  auto f = stat_fields(proc(pid) / "stat");
  if (f.size() < 16) return 0;
  return 1000.0 * static_cast<double>(std::stoll(f[14]) + std::stoll(f[15])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t parent_of(pid_t pid) {
  auto f = stat_fields(proc(pid) / "stat");
  return f.size() > 4 ? static_cast<pid_t>(std::stol(f[4])) : 0;
}

// The helper processes the program started (the web view's), still running.
std::vector<pid_t> helpers_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t child = static_cast<pid_t>(std::stol(name));
    if (parent_of(child) == pid) out.push_back(child);
  }
  return out;
}

// A field ("VmRSS", "voluntary_ctxt_switches") of a status file, as a number.
long long status_field(const std::filesystem::path& file, const std::string& name) {
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  return 0;
}

long long rss_kib(pid_t pid) { return status_field(proc(pid) / "status", "VmRSS"); }
long long helpers_rss_kib(pid_t pid) {
  long long total = 0;
  for (pid_t h : helpers_of(pid)) total += rss_kib(h);
  return total;
}

// The program and every process under it (the web view's network and web processes).
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> all{pid};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (pid_t c : helpers_of(all[i])) all.push_back(c);
  return all;
}

// Proportional memory of a process tree (shared pages counted in part), in KiB.
struct Memory {
  std::size_t processes = 0;
  long long pss_kib = 0, anon_pss_kib = 0;
};
Memory memory_of(pid_t pid) {
  Memory m;
  for (pid_t p : process_tree(pid)) {
    ++m.processes;
    m.pss_kib += status_field(proc(p) / "smaps_rollup", "Pss");
    m.anon_pss_kib += status_field(proc(p) / "smaps_rollup", "Pss_Anon");
  }
  return m;
}

// How many of them are the web view's web processes (by their command name).
std::size_t web_processes(pid_t pid) {
  std::size_t n = 0;
  for (pid_t p : process_tree(pid)) {
    std::string comm = slurp(proc(p) / "comm");
    if (comm.starts_with("WebKitWebProces")) ++n;
  }
  return n;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// What the scheduler says about one thread.
struct ThreadSample {
  std::string name;
  long long switches = 0;  // voluntary + forced context switches: each ends a stretch on a processor
  double on_cpu_ms = 0, waiting_ms = 0;
};
ThreadSample sample_thread(const std::filesystem::path& task) {
  ThreadSample s;
  s.name = trimmed(slurp(task / "comm"));
  s.switches =
      status_field(task / "status", "voluntary_ctxt_switches") + status_field(task / "status", "nonvoluntary_ctxt_switches");
  std::istringstream in(slurp(task / "schedstat"));
  double on = 0, wait = 0;
  in >> on >> wait;
  s.on_cpu_ms = on / 1e6;
  s.waiting_ms = wait / 1e6;
  return s;
}
// Every living thread of the process, by thread id.
std::map<pid_t, ThreadSample> sample_threads(pid_t pid) {
  std::map<pid_t, ThreadSample> out;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator(proc(pid) / "task", ec))
    out[static_cast<pid_t>(std::stol(t.path().filename().string()))] = sample_thread(t.path());
  return out;
}

// Counts from `perf stat` over the processes for `seconds`, threads started meanwhile
// included; none without perf. Blocks for the whole stretch.
struct PerfCounts {
  double switches = 0, task_clock_ms = 0, thread_starts = 0;
};
std::optional<PerfCounts> perf_stat(const std::vector<pid_t>& pids, int seconds) {
  if (pids.empty() || run_command({"sh", "-c", "command -v perf"}) != 0) return std::nullopt;
  std::string list;
  for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  const std::string command = fmt::format(
      "perf stat -x, -e context-switches,task-clock,sched:sched_process_fork -p {} -- sleep {} 2>&1", list, seconds);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  PerfCounts c;
  int found = 0;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe)) {
    std::vector<std::string> f;
    std::istringstream line(buf);
    for (std::string field; std::getline(line, field, ',');) f.push_back(field);
    if (f.size() < 3 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    const double v = std::stod(f[0]);
    if (f[2] == "context-switches") c.switches = v, ++found;
    if (f[2] == "task-clock") c.task_clock_ms = v, ++found;
    if (f[2] == "sched:sched_process_fork") c.thread_starts = v, ++found;
  }
  const int rc = pclose(pipe);
  if (rc != 0 || found < 2) return std::nullopt;
  return c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Options {
  std::string what = "all";
  int starts = 5;
  std::string against;
  int seconds = 60;
  int rounds = 1;
  bool hide_settings = false;
  int dictations = 50;
};

// ---- start-up ----

struct Start {
  double window_ms = 0;      // process start to the settings window mapped
  double wall_ms = 0;        // process start to the tray item registered
  double main_cpu_ms = 0;    // the main thread on a processor
  double main_wait_ms = 0;   // the main thread runnable, waiting for a processor (the machine's load)
  double blocked_ms = 0;     // the rest: the main thread asleep, waiting for something
  double process_cpu_ms = 0; // every thread of the program
};

// One start up to the tray item; none when it did not come up within a minute.
std::optional<Start> start_once(UserAccount& account, std::string* log_on_failure) {
  TrayWatcher tray;
  voxkite::bench::WindowWatch window("VoxKite", 700);  // the settings window (the small ones share its title)
  ProgramRun run(account);
  if (!pump_until([&] { return tray.first_registered().has_value() && (!window.ok() || window.first_mapped()); }, 60s)) {
    *log_on_failure = run.log();
    return std::nullopt;
  }
  // Read at once: the main thread is idle after the tray, so the moment matters little.
  const auto now = std::chrono::steady_clock::now();
  const ThreadSample main = sample_thread(proc(run.pid()) / "task" / std::to_string(run.pid()));
  Start s;
  s.window_ms = window.first_mapped() ? ms_between(run.started_at(), *window.first_mapped()) : -1;
  s.wall_ms = ms_between(run.started_at(), *tray.first_registered());
  s.main_cpu_ms = main.on_cpu_ms;
  s.main_wait_ms = main.waiting_ms;
  s.blocked_ms = std::max(0.0, ms_between(run.started_at(), now) - main.on_cpu_ms - main.waiting_ms);
  s.process_cpu_ms = cpu_ms(run.pid());
  run.stop();
  return s;
}

struct StartSeries {
  std::vector<Start> first, second;
};

std::string describe(const std::vector<Start>& v) {
  auto pick = [&](double Start::*field) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(s.*field);
    return median(x);
  };
  std::vector<double> wall;
  for (const auto& s : v) wall.push_back(s.wall_ms);
  return fmt::format("window mapped median {:.0f} ms; tray median {:.0f} ms (min {:.0f}, max {:.0f}); main thread on a processor {:.0f} ms, waiting for one "
                     "{:.0f} ms, blocked {:.0f} ms; program processor time {:.0f} ms",
                     pick(&Start::window_ms), median(wall), *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
                     pick(&Start::main_cpu_ms), pick(&Start::main_wait_ms), pick(&Start::blocked_ms),
                     pick(&Start::process_cpu_ms));
}

double median_of(const std::vector<Start>& v, double Start::*field) {
  std::vector<double> x;
  for (const auto& s : v) x.push_back(s.*field);
  return median(x);
}

int measure_startup(const Options& o) {
  std::vector<std::string> programs{std::getenv("VOXKITE_LOOPBACK_PROGRAM")};
  if (!o.against.empty()) programs.push_back(std::filesystem::absolute(o.against).string());
  std::vector<StartSeries> series(programs.size());
  LoopbackServices services;  // signed out, but the keep-alive reaches its stand-in
  const std::string load_before = load();
  // Starts of the programs alternate, so that both meet the same load.
  for (int i = 0; i < o.starts; ++i)
    for (std::size_t p = 0; p < programs.size(); ++p) {
      setenv("VOXKITE_LOOPBACK_PROGRAM", programs[p].c_str(), 1);
      UserAccount account;  // a fresh one: nothing on disk yet
      if (account.problem()) {
        fmt::print(stderr, "cannot set up an account: {}\n", *account.problem());
        return 1;
      }
      for (auto* into : {&series[p].first, &series[p].second}) {
        std::string log;
        auto s = start_once(account, &log);
        if (!s) {
          fmt::print(stderr, "{}: the tray did not come up\n{}\n", programs[p], log);
          return 1;
        }
        into->push_back(*s);
      }
    }
  setenv("VOXKITE_LOOPBACK_PROGRAM", programs[0].c_str(), 1);
  const std::string load_after = load();
  for (std::size_t p = 0; p < programs.size(); ++p) {
    fmt::print("start-up to tray ready, {} ({} starts each):\n", programs[p], o.starts);
    fmt::print("  first start:  {}\n", describe(series[p].first));
    fmt::print("  second start: {}\n", describe(series[p].second));
  }
  if (programs.size() == 2) {
    auto ratio = [&](double Start::*field) {
      double a = median_of(series[1].first, field), b = median_of(series[0].first, field);
      return a > 0 ? b / a : 0;
    };
    fmt::print("  this build / the other, first start: window mapped {:.2f}, tray {:.2f}, main thread on a processor "
               "{:.2f}, blocked {:.2f}, program processor time {:.2f}\n",
               ratio(&Start::window_ms), ratio(&Start::wall_ms), ratio(&Start::main_cpu_ms), ratio(&Start::blocked_ms), ratio(&Start::process_cpu_ms));
    auto second = [&](double Start::*field) {
      double a = median_of(series[1].second, field), b = median_of(series[0].second, field);
      return a > 0 ? b / a : 0;
    };
    fmt::print("  this build / the other, second start: window mapped {:.2f}, tray {:.2f}\n", second(&Start::window_ms),
               second(&Start::wall_ms));
  }
  fmt::print("  ({} before, {} after)\n", load_before, load_after);
  return 0;
}

// ---- at rest and dictation: one signed-in program ----

struct SignedIn {
  UserAccount account;
  LoopbackServices services;
  FakeUser user = services.add_user();
  std::unique_ptr<TrayWatcher> tray;
  std::unique_ptr<ProgramRun> run;
  std::chrono::steady_clock::time_point started;

  // Started, its tray up, its dictation set up and its start-up work over (the
  // silent update check runs 20 s after the start); with `hide_settings`, the settings
  // window closed as a user closes it (the program then sits in the tray alone).
  bool start(bool hide_settings = false) {
    if (account.problem()) {
      fmt::print(stderr, "cannot set up an account: {}\n", *account.problem());
      return false;
    }
    services.save_session(account.app_data(), user);
    tray = std::make_unique<TrayWatcher>();
    run = std::make_unique<ProgramRun>(account);
    started = run->started_at();
    if (!pump_until([&] { return tray->first_registered().has_value(); }, 60s) ||
        !run->wait_log("[zerin] overlay compositor primed", 30s)) {
      fmt::print(stderr, "the program did not come up with dictation set up\n{}\n", run->log());
      return false;
    }
    pump_until([&] { return std::chrono::steady_clock::now() - started > 25s; }, 30s);
    if (hide_settings) {
      XWindows windows;
      if (!windows.close("VoxKite", 700) || !pump_until([&] { return !windows.visible("VoxKite", 700); }, 10s)) {
        fmt::print(stderr, "the settings window could not be closed\n");
        return false;
      }
      pump_until([] { return false; }, 2s);
    }
    return true;
  }
};

// The program's own periodic work at rest, as it is meant to be.
constexpr const char* kTimers =
    "the display-layout watcher sleeps until the monitors change; the keep-alive pings every 45 s; the settings "
    "page asks for the input devices every second while it is shown (answered on the main thread); the update "
    "check runs every 6 hours; WebKit's \"PressureMonitor\" reads the system's memory every few seconds; the "
    "unnamed \"VoxKite\" threads are the web view's (JavaScriptCore's timer among them)";

// What one stretch at rest gives, for comparing two builds.
struct Rest {
  double cpu_percent = 0;  // the program and its helper processes together
  Memory memory;
};

int measure_rest(SignedIn& p, const Options& o, Rest* summary = nullptr) {
  const pid_t pid = p.run->pid();
  std::vector<pid_t> helpers = process_tree(pid);
  helpers.erase(helpers.begin());
  const std::string load_before = load();
  auto threads0 = sample_threads(pid);
  std::map<pid_t, std::map<pid_t, ThreadSample>> helper_threads0;
  for (pid_t h : helpers) helper_threads0[h] = sample_threads(h);
  const double cpu0 = cpu_ms(pid);
  double helper_cpu0 = 0;
  for (pid_t h : helpers) helper_cpu0 += cpu_ms(h);
  const auto t0 = std::chrono::steady_clock::now();
  // perf's own stretch is the measurement's; without perf, a plain sleep. Nothing of
  // ours talks to the program meanwhile.
  std::optional<PerfCounts> counts = perf_stat({pid}, o.seconds);
  if (!counts) std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const double secs = ms_between(t0, std::chrono::steady_clock::now()) / 1000.0;
  auto threads1 = sample_threads(pid);
  const double cpu = cpu_ms(pid) - cpu0;
  double helper_cpu = -helper_cpu0;
  for (pid_t h : helpers) helper_cpu += cpu_ms(h);
  const std::string load_after = load();

  // Living threads by name (several may share one).
  struct Named {
    long long switches = 0;
    double on_cpu_ms = 0;
    int count = 0;
  };
  std::map<std::string, Named> named;
  long long living = 0;
  int started = 0;
  for (auto& [tid, s] : threads1) {
    auto before = threads0.find(tid);
    if (before == threads0.end()) ++started;
    const long long d = s.switches - (before == threads0.end() ? 0 : before->second.switches);
    const double c = s.on_cpu_ms - (before == threads0.end() ? 0 : before->second.on_cpu_ms);
    auto& n = named[tid == pid ? std::string("(main thread)") : s.name];
    n.switches += d;
    n.on_cpu_ms += c;
    ++n.count;
    living += d;
  }
  int ended = 0;
  for (auto& [tid, s] : threads0) ended += threads1.contains(tid) ? 0 : 1;

  fmt::print("at rest over {:.0f} s ({} threads): processor {:.3f} % ({:.0f} ms)", secs, threads1.size(),
             100.0 * cpu / (secs * 1000.0), cpu);
  if (counts)
    fmt::print(", {:.0f} wake-ups ({:.2f}/s), {:.0f} threads started ({:.2f}/s)", counts->switches,
               counts->switches / secs, counts->thread_starts, counts->thread_starts / secs);
  fmt::print("; living threads {} wake-ups ({:.2f}/s), {} started and {} ended meanwhile\n", living,
             static_cast<double>(living) / secs, started, ended);
  std::vector<std::pair<std::string, Named>> sorted(named.begin(), named.end());
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second.switches > b.second.switches; });
  for (auto& [name, n] : sorted) {
    if (n.switches == 0) continue;
    fmt::print("  {:<24} x{:<2} {:7.2f} wake-ups/s  {:7.1f} ms on a processor\n", name, n.count,
               static_cast<double>(n.switches) / secs, n.on_cpu_ms);
  }
  long long helper_switches = 0;
  for (pid_t h : helpers)
    for (auto& [tid, s] : sample_threads(h)) {
      auto& before = helper_threads0[h];
      auto it = before.find(tid);
      helper_switches += s.switches - (it == before.end() ? 0 : it->second.switches);
    }
  fmt::print("  the web view's {} helper processes: processor {:.3f} % ({:.0f} ms), {:.2f} wake-ups/s\n", helpers.size(),
             100.0 * helper_cpu / (secs * 1000.0), helper_cpu, static_cast<double>(helper_switches) / secs);
  fmt::print("  expected: {}\n", kTimers);
  fmt::print("  resident at rest: program {} KiB, helpers {} KiB\n", rss_kib(pid), helpers_rss_kib(pid));
  const Memory memory = memory_of(pid);
  const double total_percent = 100.0 * (cpu + helper_cpu) / (secs * 1000.0);
  fmt::print("  program and helpers: processor {:.3f} %; {} processes ({} web); PSS {:.0f} MB, anonymous PSS {:.0f} MB\n",
             total_percent, memory.processes, web_processes(pid), memory.pss_kib / 1024.0, memory.anon_pss_kib / 1024.0);
  fmt::print("  ({} before, {} after)\n", load_before, load_after);
  if (summary) *summary = Rest{total_percent, memory};
  return 0;
}

// "... pasted in 0.3 seconds." / "less than 0.1 seconds" -> ms; none when absent.
std::optional<double> last_reported_paste_ms(const std::string& out) {
  const std::string marker = "[voxkite] After you released the hotkey, the text was pasted in ";
  auto at = out.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = out.substr(at + marker.size());
  if (rest.starts_with("less than 0.1")) return 50.0;
  try {
    return std::stod(rest) * 1000.0;
  } catch (...) {
    return std::nullopt;
  }
}

int measure_dictation(SignedIn& p, const Options& o) {
  const pid_t pid = p.run->pid();
  auto entry = start_target("entry");
  if (!pump_until([&] { return entry->ready(); }, 20s)) {
    fmt::print(stderr, "the target entry did not get the focus\n");
    return 1;
  }
  Keyboard keys;
  auto wav = speech_file(p.account.dir.path(), "one two three four");
  if (!wav) {
    fmt::print(stderr, "espeak-ng could not make speech\n");
    return 1;
  }
  pump_until([] { return false; }, 2s);
  const long long rss_rest = rss_kib(pid), helpers_rest = helpers_rss_kib(pid);
  long long rss_10 = 0, helpers_10 = 0;
  const std::string load_before = load();
  std::vector<double> release_to_text, reported, cpu_per;
  double helper_cpu0 = 0;
  for (pid_t h : helpers_of(pid)) helper_cpu0 += cpu_ms(h);
  const double cpu0 = cpu_ms(pid);
  int retries = 0, unheard_releases = 0;
  for (int i = 0; i < o.dictations; ++i) {
    const std::string text = fmt::format("Dictation number {}.", i + 1);
    entry->command("CLEAR");
    pump_until([&] { return entry->text().value_or("") == ""; }, 5s);
    p.services.api.set_transcript(text);
    const std::size_t summaries = p.run->count("[voxkite] --- this dictation ---");
    const double cpu_before = cpu_ms(pid);
    const std::size_t stops = p.run->count("[zerin] capture stopped");
    keys.press(key::kAltRight);
    play_into_microphone(*wav);
    const auto released = std::chrono::steady_clock::now();
    keys.release(key::kAltRight);
    // A clip too short to keep, a press the program took for too short a hold, or a
    // clip the speech did not reach in time (a loaded machine, a slow sound server).
    auto short_ones = [&] {
      return p.run->count("[zerin] FR-D-09 discarded clip") + p.run->count("[zerin] toast:show \"Hold a little longer") +
             p.run->count("[zerin] toast:show \"No voice found in recording");
    };
    const std::size_t discarded = short_ones();
    auto arrived = [&] { return entry->text() == std::optional<std::string>(text) || short_ones() > discarded; };
    bool done = pump_until(arrived, 30s);
    if (!done && p.run->count("[zerin] capture stopped") == stops) {
      // The program never heard the release (the recording still runs): the key goes
      // up again, and the figures say how often that was needed.
      ++unheard_releases;
      keys.press(key::kAltRight);
      keys.release(key::kAltRight);
      done = pump_until(arrived, 30s);
    }
    if (!done || entry->text() != std::optional<std::string>(text)) {
      // On a busy machine the speech may reach the microphone late and the clip come
      // out too short to keep: that one is said again (a few times at most).
      if (short_ones() > discarded && retries++ < 5) {
        pump_until([] { return false; }, 4s);  // the short-clip chip goes away
        --i;
        continue;
      }
      fmt::print(stderr, "dictation {} did not arrive (entry: '{}')\n{}\n", i + 1, entry->text().value_or(""),
                 p.run->log());
      // Where each thread of the program waits, for whoever mends it.
      if (run_command({"sh", "-c", "command -v gdb"}) == 0)
        if (FILE* gdb = popen(fmt::format("gdb -p {} -batch -ex 'thread apply all bt' 2>&1", pid).c_str(), "r")) {
          char buf[512];
          while (fgets(buf, sizeof buf, gdb)) fputs(buf, stderr);
          pclose(gdb);
        }
      return 1;
    }
    release_to_text.push_back(ms_between(released, std::chrono::steady_clock::now()));
    // The dictation is over once its summary is written (the clipboard is back by then).
    pump_until([&] { return p.run->count("[voxkite] --- this dictation ---") > summaries; }, 10s);
    if (auto ms = last_reported_paste_ms(p.run->out())) reported.push_back(*ms);
    cpu_per.push_back(cpu_ms(pid) - cpu_before);
    if (i + 1 == 10) {
      pump_until([] { return false; }, 1s);
      rss_10 = rss_kib(pid);
      helpers_10 = helpers_rss_kib(pid);
    }
    // Along the way too, so that a series cut short still shows the trend.
    if ((i + 1) % 10 == 0)
      fmt::print("  after {} dictations: program {} KiB, helpers {} KiB resident\n", i + 1, rss_kib(pid), helpers_rss_kib(pid));
  }
  const double cpu = cpu_ms(pid) - cpu0;
  double helper_cpu = -helper_cpu0;
  for (pid_t h : helpers_of(pid)) helper_cpu += cpu_ms(h);
  const std::string load_after = load();
  pump_until([] { return false; }, 3s);
  const long long rss_end = rss_kib(pid), helpers_end = helpers_rss_kib(pid);
  const int n = o.dictations;
  fmt::print("key release to text in the entry over {} dictations: median {:.0f} ms, p90 {:.0f} ms, max {:.0f} ms "
             "(the program's own summary: median {:.0f} ms)\n",
             n, median(release_to_text), percentile(release_to_text, 0.9), percentile(release_to_text, 1.0),
             median(reported));
  // The fixed pauses of this road (the target already has the focus, the preview panel
  // is hidden): the settle once the target is ready and the pause between setting
  // the clipboard and the paste keys. The rest is the program's own share (and the
  // target's fetch of the text).
  const voxkite::insertion::Timings pauses;
  const double fixed_ms = static_cast<double>((pauses.target_settle + pauses.paste_pause).count());
  std::vector<double> own;
  for (double ms : release_to_text) own.push_back(ms - fixed_ms);
  fmt::print("  of which fixed pauses: {:.0f} ms; the program's own share: median {:.0f} ms, p90 {:.0f} ms, max {:.0f} ms\n",
             fixed_ms, median(own), percentile(own, 0.9), percentile(own, 1.0));
  fmt::print("  processor time per dictation (press to summary, speech included): program median {:.0f} ms; "
             "over the series program {:.0f} ms and helpers {:.0f} ms per dictation\n",
             median(cpu_per), cpu / n, helper_cpu / n);
  fmt::print("  ({} before, {} after); {} dictations said again (clip too short or silent), {} key releases sent again "
             "(the program had not heard them)\n",
             load_before, load_after, retries, unheard_releases);
  auto growth = [](long long a, long long b) { return fmt::format("{:+} KiB", b - a); };
  fmt::print("resident memory: program {} KiB at rest, {} after 10 dictations, {} after {} ({} from rest, {} from "
             "the 10th, {:.1f} KiB per dictation after the 10th)\n",
             rss_rest, rss_10, rss_end, n, growth(rss_rest, rss_end), growth(rss_10, rss_end),
             n > 10 ? static_cast<double>(rss_end - rss_10) / (n - 10) : 0.0);
  fmt::print("  web view helpers {} KiB at rest, {} after 10, {} after {} ({} from the 10th)\n", helpers_rest,
             helpers_10, helpers_end, n, growth(helpers_10, helpers_end));
  return 0;
}

// Both builds at rest in turn, `rounds` times, and the medians' ratios.
int compare_rest(const Options& o) {
  const std::vector<std::string> programs{std::getenv("VOXKITE_LOOPBACK_PROGRAM"),
                                          std::filesystem::absolute(o.against).string()};
  std::vector<std::vector<Rest>> series(programs.size());
  for (int r = 0; r < o.rounds; ++r)
    for (std::size_t i = 0; i < programs.size(); ++i) {
      setenv("VOXKITE_LOOPBACK_PROGRAM", programs[i].c_str(), 1);
      fmt::print("{} (round {}):\n", programs[i], r + 1);
      SignedIn p;
      if (!p.start(o.hide_settings)) return 1;
      Rest rest;
      if (int rc = measure_rest(p, o, &rest)) return rc;
      series[i].push_back(rest);
    }
  setenv("VOXKITE_LOOPBACK_PROGRAM", programs[0].c_str(), 1);
  auto med = [](const std::vector<Rest>& v, auto pick) {
    std::vector<double> x;
    for (const auto& r : v) x.push_back(pick(r));
    return median(x);
  };
  auto cpu = [](const Rest& r) { return r.cpu_percent; };
  auto procs = [](const Rest& r) { return double(r.memory.processes); };
  auto pss = [](const Rest& r) { return r.memory.pss_kib / 1024.0; };
  auto anon = [](const Rest& r) { return r.memory.anon_pss_kib / 1024.0; };
  fmt::print("at rest{}, this build | the other | ratio (medians of {} rounds, alternated; {}):\n",
             o.hide_settings ? " with the settings window closed" : " with the settings window shown", o.rounds, load());
  auto row = [&](const char* name, auto pick, const char* unit) {
    const double a = med(series[0], pick), b = med(series[1], pick);
    fmt::print("  {:<28} {:8.2f} {} | {:8.2f} {} | {:.2f}\n", name, a, unit, b, unit, b > 0 ? a / b : 0.0);
  };
  row("processes", procs, "  ");
  row("PSS total", pss, "MB");
  row("anonymous PSS total", anon, "MB");
  row("processor (main + children)", cpu, "% ");
  return 0;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--starts") o.starts = std::max(1, std::atoi(next().c_str()));
    else if (a == "--against") o.against = next();
    else if (a == "--seconds") o.seconds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--hide-settings") o.hide_settings = true;
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--dictations") o.dictations = std::max(1, std::atoi(next().c_str()));
    else o.what = a;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures as they come, also into a file
  const Options o = parse(argc, argv);
#ifdef VOXKITE_LOOPBACK_PROGRAM_PATH
  setenv("VOXKITE_LOOPBACK_PROGRAM", VOXKITE_LOOPBACK_PROGRAM_PATH, 0);
#endif
  if (!std::getenv("VOXKITE_LOOPBACK_PROGRAM")) {
    fmt::print(stderr, "VOXKITE_LOOPBACK_PROGRAM does not name the loopback build of the program\n");
    return 1;
  }
  const bool all = o.what == "all";
  if (!all && o.what != "startup" && o.what != "rest" && o.what != "dictation") {
    fmt::print(stderr, "usage: bench_app_figures [all|startup|rest|dictation] [--starts N] [--against PROGRAM] "
                       "[--seconds N] [--rounds N] [--hide-settings] [--dictations N]\n");
    return 2;
  }
  if (all || o.what == "startup")
    if (int rc = measure_startup(o)) return rc;
  if ((all || o.what == "rest") && !o.against.empty()) {
    if (int rc = compare_rest(o)) return rc;
    if (o.what == "rest") return 0;
  }
  if (all || o.what == "rest" || o.what == "dictation") {
    SignedIn p;
    if (!p.start(o.hide_settings && o.what == "rest")) return 1;
    if ((all || o.what == "rest") && o.against.empty())
      if (int rc = measure_rest(p, o)) return rc;
    if (all || o.what == "dictation")
      if (int rc = measure_dictation(p, o)) return rc;
  }
  return 0;
}
