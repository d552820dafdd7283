// The figures a user feels, measured on the built program (its loopback build)
// against the stand-ins of every outside service, which answer at once:
//   - start-up: from the process start to the tray item registered with the panel
//     (a fresh account, then a second start of the same account);
//   - rest: CPU time and thread wake-ups (context switches of all threads) over a
//     stretch with the program at rest, and its resident memory;
//   - dictation: key release to the text in a GTK entry of another process, over a
//     series of push-to-talk dictations (the program's own share, since the
//     stand-ins answer at once), and the resident memory after them.
// Run it on a display of its own with a window manager:
//   scripts/test-session scripts/private-network scripts/private-display \
//     build/bench/bench_app_figures [REST_SECONDS] [DICTATIONS]
// (the private network keeps its fixed ports apart from any other run on the machine).
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

const bool target_mode = run_target_if_asked();

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// utime + stime of the process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

// A field ("VmRSS", "voluntary_ctxt_switches") of a status file, as a number.
long long status_field(const std::filesystem::path& file, const std::string& name) {
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

long long rss_kib(pid_t pid) { return status_field("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }

// Context switches of every thread: each is a wake-up of that thread.
long long wakeups(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    total += status_field(t.path() / "status", "voluntary_ctxt_switches") +
             status_field(t.path() / "status", "nonvoluntary_ctxt_switches");
  return total;
}

int threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) ++n;
  return n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// From the start to the tray item; none when it did not come up within a minute.
std::optional<double> start_to_tray(UserAccount& account, TrayWatcher& tray, std::unique_ptr<ProgramRun>& run) {
  run = std::make_unique<ProgramRun>(account);
  if (!pump_until([&] { return tray.first_registered().has_value(); }, 60s)) return std::nullopt;
  return ms_between(run->started_at(), *tray.first_registered());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int rest_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int dictations = argc > 2 ? std::atoi(argv[2]) : 50;
#ifdef VOXKITE_LOOPBACK_PROGRAM_PATH
  setenv("VOXKITE_LOOPBACK_PROGRAM", VOXKITE_LOOPBACK_PROGRAM_PATH, 0);
#endif
  LoopbackServices services;
  FakeUser user = services.add_user();

  // Start-up, five fresh accounts and a second start of each.
  std::vector<double> first, second;
  for (int i = 0; i < 5; ++i) {
    UserAccount account;
    if (account.problem()) {
      fmt::print(stderr, "cannot set up an account: {}\n", *account.problem());
      return 1;
    }
    for (auto* into : {&first, &second}) {
      TrayWatcher tray;
      std::unique_ptr<ProgramRun> run;
      auto ms = start_to_tray(account, tray, run);
      if (!ms) {
        fmt::print(stderr, "the tray did not come up\n{}\n", run->log());
        return 1;
      }
      into->push_back(*ms);
      run->stop();
    }
  }
  fmt::print("start-up to tray ready: first start median {:.0f} ms (min {:.0f}, max {:.0f}); "
             "second start median {:.0f} ms\n",
             median(first), *std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()),
             median(second));

  // At rest: signed in, settled, nothing happening.
  UserAccount account;
  TrayWatcher tray;
  services.save_session(account.app_data(), user);
  std::unique_ptr<ProgramRun> run;
  if (!start_to_tray(account, tray, run)) return 1;
  const bool dictation = run->wait_log("[zerin] overlay compositor primed", 20s);
  pump_until([] { return false; }, 5s);  // the start-up work settles
  const pid_t pid = run->pid();
  const long long rss_rest = rss_kib(pid);
  const long long ticks0 = cpu_ticks(pid), wake0 = wakeups(pid);
  const auto t0 = std::chrono::steady_clock::now();
  // Sleep without running our own loop: nothing of ours talks to the program meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(rest_seconds));
  const double secs = ms_between(t0, std::chrono::steady_clock::now()) / 1000.0;
  const long long ticks = cpu_ticks(pid) - ticks0, wakes = wakeups(pid) - wake0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  fmt::print("at rest over {:.0f} s: CPU {:.3f} % ({} ticks), {} wake-ups ({:.2f}/s) over {} threads, "
             "resident {} KiB\n",
             secs, 100.0 * static_cast<double>(ticks) / tick / secs, ticks, wakes, static_cast<double>(wakes) / secs,
             threads(pid), rss_rest);

  if (!dictation) {
    fmt::print("dictation: not measured, the dictation setup is not wired into this build "
               "(no \"[zerin] overlay compositor primed\")\n");
    return 0;
  }
  auto entry = start_target("entry");
  if (!pump_until([&] { return entry->ready(); }, 20s)) return 1;
  Keyboard keys;
  auto wav = speech_file(account.dir.path(), "one two three four");
  if (!wav) return 1;
  std::vector<double> release_to_text;
  for (int i = 0; i < dictations; ++i) {
    const std::string text = fmt::format("Dictation number {}.", i + 1);
    entry->command("CLEAR");
    pump_until([&] { return entry->text().value_or("") == ""; }, 5s);
    services.api.set_transcript(text);
    keys.press(key::kAltRight);
    play_into_microphone(*wav);
    const auto released = std::chrono::steady_clock::now();
    keys.release(key::kAltRight);
    if (!pump_until([&] { return entry->text() == std::optional<std::string>(text); }, 30s)) {
      fmt::print(stderr, "dictation {} did not arrive\n{}\n", i + 1, run->log());
      return 1;
    }
    release_to_text.push_back(ms_between(released, std::chrono::steady_clock::now()));
  }
  fmt::print("key release to text in the entry over {} dictations: median {:.0f} ms, p90 {:.0f} ms, max {:.0f} ms\n",
             dictations, median(release_to_text), percentile(release_to_text, 0.9),
             percentile(release_to_text, 1.0));
  pump_until([] { return false; }, 3s);
  fmt::print("resident after {} dictations: {} KiB (at rest before: {} KiB)\n", dictations, rss_kib(pid), rss_rest);
  return 0;
}
