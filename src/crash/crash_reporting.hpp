// Crash reports and per-dictation performance traces, sent to a service that
// speaks the Sentry envelope protocol.
//
// `init_crash_reporting` runs first thing at start-up: an empty DSN leaves
// reporting off for the life of the process, and every operation below is then
// harmless. Events and transactions are handed to a background sender with a
// bounded queue (dropped when full); no operation waits for the network.
// Each thread has its own scope of tags, begun as a copy of the start-up thread's
// scope the first time the thread touches crash reporting.
//
// Fatal errors are captured on every thread: `fatal_error` (the program's own
// fatal path), uncaught exceptions (terminate handler) and fatal signals. A fatal
// report is first written to the crash-report cache folder and deleted once sent;
// a signal handler only writes the file (with async-signal-safe calls), and the
// next start sends whatever is left there.
//
// Before anything leaves, texts are scrubbed of bearer tokens, Authorization
// values, password/token/key parameters and JWT-shaped strings.
#pragma once

#include "platform/paths.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::crash_reporting {

struct Options {
  std::string dsn;  // surrounding white space is ignored; empty: reporting off
  std::string environment = "production";
  std::string traces_sample_rate = "1.0";  // a text that does not read as a number gives 1.0
  double sample_rate = 1.0;                // of error events
  std::filesystem::path cache_dir;         // fatal reports wait here; empty: a folder in the system's temp
  std::filesystem::path executable;        // the program's own file, named in the list of loaded images
  std::size_t queue_capacity = 64;         // events waiting to be sent; more are dropped
};

// A parsed DSN: {scheme}://{public_key}@{host}[:{port}]/{path}{project_id}.
// The https scheme, or http to a loopback host.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;
  std::optional<int> port;
  std::string path;  // between the host and the project id, "/" at least
  std::string project_id;
  std::string text;  // the DSN as given (trimmed)

  static std::expected<Dsn, std::string> parse(std::string_view text);
  std::string envelope_url() const;  // where envelopes are posted
};

// "voxkite@<version>", computed once.
const std::string& crash_release_name();
// The rate a text reads as, or 1.0; and its shortest decimal form (1.0 is "1").
double read_sample_rate(std::string_view text);
std::string format_sample_rate(double rate);
// The text with secrets replaced by "[Filtered]".
std::string scrub(std::string_view text);

class Client;
struct TransactionState;
struct SpanState;

// A child span, finished explicitly; only finished spans are sent. An empty span
// (of no transaction) ignores every call.
class Span {
 public:
  Span() = default;
  void finish();
  bool active() const { return state_ != nullptr; }

 private:
  friend class Transaction;
  std::shared_ptr<SpanState> state_;
};

// A performance transaction, finished explicitly. Copies are handles to one
// transaction; finishing it a second time does nothing.
class Transaction {
 public:
  Transaction() = default;
  void set_data(std::string key, std::string value);
  Span start_child(std::string op, std::string description);
  void finish();
  bool sampled() const;
  std::optional<std::string> data(std::string_view key) const;

 private:
  friend class Client;
  std::shared_ptr<TransactionState> state_;
};

enum class Level { Error, Fatal };

// One crash-report client. The program has one, bound at start-up; tests make their own.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // An empty DSN gives a disabled client; a DSN that does not parse is an error.
  static std::expected<std::shared_ptr<Client>, std::string> create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool enabled() const;
  const Options& options() const;
  double traces_sample_rate() const;

  // The calling thread's scope.
  void set_tag(std::string key, std::string value);
  std::optional<std::string> tag(std::string_view key) const;
  std::map<std::string, std::string> tags() const;

  // An event with the calling thread's tags and stack trace.
  void capture_message(std::string_view message, Level level = Level::Error);
  // Sampled by the traces sample rate; never sent while disabled.
  Transaction start_transaction(std::string name, std::string op);

  // Waits until everything queued has been sent (or given up); false at the limit.
  bool flush(std::chrono::milliseconds timeout);
  // Events dropped because the queue was full.
  std::size_t dropped() const;

  struct Impl;
  Impl& impl() const { return *impl_; }  // this module's own code

 private:
  Client();
  std::unique_ptr<Impl> impl_;
};

// ---- the process-wide set-up and the dictation trace ----

// Set-up from the build-time DSN, with the user's cache folder and the program's
// file taken from `paths`; writes the enabled or disabled line. It also makes
// `fatal_error` the fatal path of the layers below (process_end, the shared HTTP
// client) and, while reporting is on, gives reports still queued at most 2 s to leave
// when the process ends normally (Quit, a relaunch).
void init_crash_reporting(const platform::Paths& paths);
// The same with explicit settings (tests, and builds that point at a loopback endpoint).
void init_crash_reporting(const Options& options);
// The bound client, or a disabled one while reporting is off.
std::shared_ptr<Client> bound_client();

void set_request_id_tag(std::string_view request_id);
void begin_dictation_trace(std::string_view client_request_id);
void set_server_request_id(std::string_view server_request_id);
void end_dictation_trace();
void report_paste_failure(std::string_view message);

// The paste step: a child span of the current dictation's transaction (an empty
// span when there is none). The caller finishes it.
Span start_dictation_span(std::string_view op, std::string_view description);

// What the dictation trace slot holds (tests and diagnostics).
struct DictationTraceView {
  std::string client_request_id;
  std::string server_request_id;
  Transaction transaction;
};
std::optional<DictationTraceView> current_dictation_trace();

// The program's own fatal path: writes the message to standard error, records it
// as a crash (waiting at most 2 s for it to be sent), then ends the process with
// exit code 101 on the main thread and stops the calling thread elsewhere.
[[noreturn]] void fatal_error(std::string_view message);

namespace testing {
// Marks the dictation trace slot's lock as broken, as a thread failing while
// holding it would.
void break_dictation_trace_lock();
}  // namespace testing

}  // namespace voxkite::crash_reporting
