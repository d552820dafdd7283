// VoxKite's entry point: crash reporting first, then the program built once, handed
// to the shell, and the event loop.
#include "app/program.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "src/app_context.hpp"
#include "src/crash_reporting.hpp"
#include "src/http_client.hpp"

#include <cstdlib>
#include <optional>

using namespace voxkite;

int main() {
  auto paths = platform::system_paths();
  crash_reporting::init_crash_reporting(*paths);
  // A shared HTTP client that cannot be built ends the process through crash
  // reporting, so that the failure is reported.
  http::set_fatal_path(crash_reporting::fatal_error);

  auto program = std::make_shared<const app::Program>(app::build_program(app::system_facilities(std::move(paths))));
  auto table = std::make_shared<commands::CommandTable>();
  table->add(program->commands());

  shell::Builder builder;
  builder.single_instance(static_cast<void (*)(shell::App&, const std::vector<std::string>&, const std::string&)>(
                              on_second_instance))
      .opener(true)
      .process()
      .dialogs()
      .deep_link()
      .setup([program](shell::App& app) { app::setup(app, *program); })
      .on_window_event(on_main_window_event)
      .invoke_handler(commands::invoke_handler(table, commands::thread_per_call_executor("voxkite-command")));

  // The context is built on a thread of its own with a large stack.
  std::optional<shell::Context> context;
  bool failed = false;
  auto thread = threads::spawn(
      "voxkite-app-context",
      [&] {
        try {
          context = build_app_context(embedded_page_resolver());
        } catch (...) {
          failed = true;
        }
      },
      {.stack_size = 8u * 1024u * 1024u});
  if (!thread) {
    log::err("unable to create thread with 8MiB stack: {}", thread.error());
    std::exit(101);
  }
  thread->join();
  if (failed || !context) {
    log::err("the generated application context failed during its creation");
    std::exit(101);
  }

  auto application = builder.build(std::move(*context));
  if (!application) {
    log::err("error while building the application: {}", application.error());
    std::exit(101);
  }
  (*application)->run();
}
