// VoxKite's entry point: crash reporting first, then the program built once, handed
// to the shell, and the event loop.
#include "app/command_launch.hpp"
#include "app/program.hpp"
#include "base/log.hpp"
#include "base/process_end.hpp"
#include "base/threads.hpp"
#include "src/program/app_context.hpp"
#include "src/crash/crash_reporting.hpp"
#include "src/dictation/desktop_commands.hpp"
#include "src/program/tray_and_windows.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

using namespace voxkite;

namespace {
// The loopback build (the program the app tests drive, never installed) can be made
// to fail at one point of its start, so that the tests see each fatal end reported.
// The installed program has no such switch.
bool start_failure(std::string_view where) {
#ifdef VOXKITE_LOOPBACK_BUILD
  const char* asked = std::getenv("VOXKITE_TEST_START_FAILURE");
  return asked && where == asked;
#else
  (void)where;
  return false;
#endif
}

// Never registered: its strict lookup is the start failure "state".
struct UnregisteredState {
  static constexpr std::string_view kStateName = "voxkite::UnregisteredState";
};

// The tray's items of the later subsystems, as the setup gives them to the tray.
TrayActions tray_actions(const app::Program& program) {
  TrayActions tray;
  for (const auto& w : program.wirings) {
    if (w.tray.toggle_recording) tray.toggle_recording = w.tray.toggle_recording;
    if (w.tray.check_for_updates) tray.check_for_updates = w.tray.check_for_updates;
  }
  return tray;
}

// A desktop command from a later launch: a tray item runs as the tray runs it (on the
// main thread); a dictation command goes to the push-to-talk worker.
shell::CommandAction desktop_command(shell::App& app, const std::shared_ptr<const app::Program>& program,
                                     const std::string& flag) {
  auto command = desktop_commands::from_flag(flag);
  if (!command) {
    log::err("[voxkite] an unknown desktop command was dropped");
    return std::unexpected("VoxKite does not know the command " + flag + ".");
  }
  const std::string item(desktop_commands::tray_item(*command));
  if (!item.empty())
    return [&app, program, item, c = *command] {
      log::out("[voxkite] desktop command {}", desktop_commands::flag(c));
      auto posted = app.run_on_main_thread([&app, program, item] { on_tray_menu_event(app, tray_actions(*program), item); });
      if (!posted) log::err("[voxkite] desktop command {} could not reach the main thread: {}", item, posted.error());
    };
  if (!program->shared->desktop_command) return std::unexpected(std::string("VoxKite is still starting; try again in a moment."));
  return program->shared->desktop_command(*command);
}
}  // namespace

int main(int argc, char** argv) {
  // Started directly, not through the launcher: a command is handed over all the same.
  // A command that starts the program (none ran) is run once the program is set up.
  std::optional<desktop_commands::DesktopCommand> start_with;
  if (auto status = app::hand_over_desktop_command(argc, argv, &start_with)) return *status;
  // Each dictation runs on a dozen short-lived threads, several at once. glibc gives
  // a thread that finds every arena taken a new one (up to eight per core) and keeps
  // what each arena once held, so the resident size grew by ~40 KiB a dictation
  // (+8 MB over 200) with the live heap flat. Nothing here allocates fast enough on
  // several threads to need more than two arenas. Set before the first thread
  // starts; a limit given in the environment is left to glibc.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (!std::getenv("MALLOC_ARENA_MAX") && !(tunables && std::strstr(tunables, "glibc.malloc.arena_max")))
    mallopt(M_ARENA_MAX, 2);
  auto paths = platform::system_paths();
  // Also makes its fatal path the one of every layer below, so that each fatal end
  // of the process is reported.
  crash_reporting::init_crash_reporting(*paths);

  auto program = std::make_shared<const app::Program>(app::build_program(app::system_facilities(std::move(paths))));
  auto table = std::make_shared<commands::CommandTable>();
  table->add(program->commands());

  shell::Builder builder;
  builder.single_instance(static_cast<void (*)(shell::App&, const std::vector<std::string>&, const std::string&)>(
                              on_second_instance))
      .opener(true)
      .desktop_commands([program](shell::App& app, const std::string& flag) { return desktop_command(app, program, flag); })
      .process()
      .dialogs()
      .deep_link()
      .setup([program, start_with](shell::App& app) {
        if (start_failure("state")) (void)app.state<UnregisteredState>();
        app::setup(app, *program);
        // The settings window is on screen from every start; the other items run now.
        if (start_with && *start_with != desktop_commands::DesktopCommand::ShowSettings) {
          const std::string item(desktop_commands::tray_item(*start_with));
          if (!item.empty()) on_tray_menu_event(app, tray_actions(*program), item);
        }
      })
      .on_window_event(on_main_window_event)
      .invoke_handler(commands::invoke_handler(table, commands::thread_per_call_executor("voxkite-command")));

  // The context is built on a thread of its own with a large stack.
  std::optional<shell::Context> context;
  bool failed = false;
  auto thread = threads::spawn(
      "voxkite-app-context",
      [&] {
        try {
          if (start_failure("context")) throw std::runtime_error("the start failure asked for");
          context = build_app_context(embedded_page_resolver());
        } catch (...) {
          failed = true;
        }
      },
      // A stack size the system refuses is the start failure "thread".
      {.stack_size = start_failure("thread") ? std::size_t{1} : std::size_t{8} * 1024u * 1024u});
  if (!thread) crash_reporting::fatal_error("unable to create thread with 8MiB stack: " + thread.error());
  thread->join();
  if (failed || !context) crash_reporting::fatal_error("the generated application context failed during its creation");
  // Two windows with one label: the shell cannot create the second (start failure "setup").
  if (start_failure("setup")) context->windows.push_back(context->windows.front());

  auto application = builder.build(std::move(*context));
  if (!application && application.error().starts_with(shell::kNoDisplayError)) {
    // Nothing crashed: the session has no display for us. The sentence and the
    // start-up's exit code, and no crash report.
    log::err_line(application.error());
    process_end::before_exit();
    std::_Exit(101);
  }
  if (!application) crash_reporting::fatal_error("error while building the application: " + application.error());
  (*application)->run();
}
