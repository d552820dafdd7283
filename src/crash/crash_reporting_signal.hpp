// The fatal-signal side of crash reporting. Everything a signal handler needs is
// prepared in advance; the handler itself only formats into fixed buffers and
// makes async-signal-safe calls (open, write, rename, backtrace after a warm-up)
// to leave one envelope in the crash-report cache folder, then hands the signal
// on to the previous disposition. The next start sends the file.
#pragma once

#include <cstdint>
#include <string>

namespace voxkite::crash_reporting::signal {

struct Prepared {
  std::uint64_t client_id = 0;
  std::string cache_dir;
  std::string envelope_dsn;  // the DSN as a JSON string literal
  std::string fixed_fields;  // event members written as they are: release, environment, contexts, ...
};

// Installs the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, once.
void install(Prepared prepared);
bool is_bound(std::uint64_t client_id);

// The tags a crash report carries: the calling thread's, or the start-up thread's
// for threads that have none of their own. Texts are JSON objects.
void publish_origin_tags(const std::string& tags_json);
void publish_thread_tags(const std::string& tags_json);

// One fatal report at a time: false when another one is already being written.
bool claim_fatal();
void release_fatal();

// Writes the crash file as the handler would (tests of the file format).
void write_crash_file_for_test(int signal_number);

}  // namespace voxkite::crash_reporting::signal
