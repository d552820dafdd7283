// Start-up of the built program (its loopback build) with the user's session saved,
// against each kind of desktop keyring on the account's own bus:
//   - none: no secret store on the bus at all;
//   - locked, no login keyring: the service runs without a login keyring and the
//     desktop's prompter is there to ask for one (the session is in the file);
//   - locked login keyring: an earlier run kept the session in the unlocked keyring,
//     which is locked by this start, with the prompter there to ask for it.
// Nobody answers the prompter. Measured: process start to the tray item registered
// with the panel, and to the settings window on the screen (three starts each).
// Run it on a display of its own with a window manager:
//   scripts/test-session scripts/private-network scripts/private-display build/bench/bench_keyring_start
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Whether a window of `pid` titled "VoxKite" is on the screen (the settings window;
// the small windows stay hidden at start).
bool settings_window_shown(pid_t pid) {
  std::string command = fmt::format("xdotool search --all --onlyvisible --pid {} --name '^VoxKite$' 2>/dev/null", pid);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  char buffer[64];
  bool found = std::fgets(buffer, sizeof buffer, p) != nullptr;
  ::pclose(p);
  return found;
}

struct Figures {
  std::vector<double> tray, window;
};

// One start: the tray and the settings window, each from the process start.
bool measure_start(UserAccount& account, Figures& into, std::string* log) {
  TrayWatcher tray;
  if (!tray.owns_name()) return false;
  ProgramRun run(account);
  std::optional<std::chrono::steady_clock::time_point> window_at;
  bool up = pump_until(
      [&] {
        if (!window_at && settings_window_shown(run.pid())) window_at = std::chrono::steady_clock::now();
        return tray.first_registered().has_value() && window_at.has_value();
      },
      60s);
  *log = run.log();
  if (!up) return false;
  into.tray.push_back(ms_between(run.started_at(), *tray.first_registered()));
  into.window.push_back(ms_between(run.started_at(), *window_at));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
#ifdef VOXKITE_LOOPBACK_PROGRAM_PATH
  setenv("VOXKITE_LOOPBACK_PROGRAM", VOXKITE_LOOPBACK_PROGRAM_PATH, 0);
#endif
  LoopbackServices services;
  FakeUser user = services.add_user();

  struct Scenario {
    const char* name;
    PrivateKeyring::Keyring keyring;
    // Run before the measured starts: leaves the keyring as the scenario needs it.
    std::function<std::optional<std::string>(UserAccount&)> prepare;
  };
  const std::vector<Scenario> scenarios = {
      {"no secret store", PrivateKeyring::Keyring::None, nullptr},
      {"locked: no login keyring, prompter waiting", PrivateKeyring::Keyring::LockedWithPrompter, nullptr},
      {"locked login keyring holding the session, prompter waiting", PrivateKeyring::Keyring::Unlocked,
       [&](UserAccount& account) -> std::optional<std::string> {
         Figures ignored;
         std::string log;
         if (!measure_start(account, ignored, &log)) return "the first run did not come up\n" + log;
         if (!pump_until([&] { return std::filesystem::exists(account.app_data() / "supabase_refresh_token.in-secret-store"); }, 20s))
           return "the first run did not keep the session in the keyring\n" + log;
         if (auto p = account.keyring().lock_default_keyring()) return p;
         return account.keyring().start_prompter();
       }},
  };
  int failures = 0;
  for (const auto& s : scenarios) {
    Figures figures;
    for (int i = 0; i < 3; ++i) {
      UserAccount account(s.keyring);
      if (account.problem()) {
        fmt::print(stderr, "{}: cannot set up the account: {}\n", s.name, *account.problem());
        return 1;
      }
      services.save_session(account.app_data(), user);
      if (s.prepare)
        if (auto problem = s.prepare(account)) {
          fmt::print(stderr, "{}: {}\n", s.name, *problem);
          return 1;
        }
      std::string log;
      if (!measure_start(account, figures, &log)) {
        fmt::print(stderr, "{}: the program did not come up within a minute\n{}\n", s.name, log);
        ++failures;
      }
    }
    if (figures.tray.empty()) continue;
    fmt::print("{}: start to tray median {:.0f} ms (max {:.0f}); to settings window median {:.0f} ms (max {:.0f})\n",
               s.name, median(figures.tray), *std::max_element(figures.tray.begin(), figures.tray.end()),
               median(figures.window), *std::max_element(figures.window.begin(), figures.window.end()));
  }
  return failures == 0 ? 0 : 1;
}
