// The realtime speech-to-text client: one websocket session per recording that
// streams the microphone's 16 kHz audio while the user speaks, sends the end of
// audio when the recording's stream closes, and assembles the transcript from the
// server's final and provisional tokens. Its transcript is the outcome only when
// the server gave its final answer to the end of audio; a session that ends sooner
// (the connection reset or closed, the server finishing early, no answer within the
// settling cap) fails, whatever text it holds, so that no part of a clip is lost.
//
// Threads: `spawn_soniox_session` starts the detached thread "voxkite-soniox-rt",
// which owns the connection and the audio receiver. The holder of the returned
// `LiveSession` talks to it only through the handle's members: `cancel` (written by
// the holder), `done` and `live_text` (written by the session thread; live_text
// under its mutex) and the one-value `results` channel. No lock is held while the
// connection is used. Nothing here touches a window or a registered state.
//
// The websocket itself (TCP, TLS with certificate and host-name verification, SNI,
// the websocket handshake) lives behind `RtConnection`; `connect_soniox` builds the
// real one. Plain ws:// is accepted only to a loopback host (tests).
#pragma once

#include "base/channel.hpp"
#include "src/speech/zerin_api.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxkite::soniox {

using api::ApiFailure;
using api::ErrorActions;

using Chunk = std::vector<std::int16_t>;
using ChunkReceiver = channel::Receiver<Chunk>;
using Outcome = std::expected<std::string, ApiFailure>;

inline constexpr std::string_view kDefaultModel = "stt-rt-v5";
inline constexpr std::size_t kSilenceSamples = 3'200;  // 200 ms of closing silence
inline constexpr std::string_view kFinalizeMessage = R"({"type":"finalize"})";

// Where the service is: parsed from the build-time URL (wss://host[:port]/path).
struct Endpoint {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;
  std::string target = "/transcribe-websocket";
};
// Fails on another scheme, a missing host, or ws:// to a host that is not loopback.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);
// The build-time endpoint (VOXKITE_REALTIME_STT_URL).
const Endpoint& default_endpoint();

// Every time limit of a session; tests shorten them.
struct Timings {
  std::chrono::milliseconds tcp_connect{4'000};     // each address
  std::chrono::milliseconds handshake{5'000};       // TLS + websocket
  std::chrono::milliseconds write{8'000};           // one frame
  std::chrono::milliseconds read_wait{15};          // one read turn
  std::chrono::milliseconds audio_wait{15};         // one wait for a chunk after an idle read
  std::chrono::milliseconds close_wait{250};        // the Close frame on cancel / time limit
  std::chrono::milliseconds session_limit{600'000}; // from the start of streaming
  std::chrono::milliseconds settle_cap{1'200};      // after the end of audio
  std::chrono::milliseconds progress_every{1'000};  // streaming progress lines
};

struct Options {
  Endpoint endpoint = default_endpoint();
  Timings timings{};
};

// ---------------------------------------------------------------------------
// The connection

struct ReadText {
  std::string data;
  bool binary = false;
};
struct ReadClosed {};   // a close frame from the server, or the connection closed
struct ReadIdle {};     // nothing within the wait
struct ReadError {
  std::string text;
};
using ReadResult = std::variant<ReadText, ReadClosed, ReadIdle, ReadError>;

// One open websocket. A read left unfinished by its wait stays pending and is
// continued by the next call, so frames are never torn.
class RtConnection {
 public:
  virtual ~RtConnection() = default;
  virtual std::expected<void, std::string> send_text(std::string_view text) = 0;
  virtual std::expected<void, std::string> send_binary(std::span<const unsigned char> bytes) = 0;
  virtual ReadResult read(std::chrono::milliseconds wait) = 0;
  // A Close frame without a status code; failures ignored.
  virtual void send_close() = 0;
  // Drops TLS and the socket without a closing handshake.
  virtual void shutdown() = 0;
};

// TCP connect (each address limited), socket options, TLS and websocket handshakes
// under their limits; every failure is logged and becomes the connection failure.
std::expected<std::unique_ptr<RtConnection>, ApiFailure> connect_soniox(const Endpoint& endpoint,
                                                                        const Timings& timings);

// ---------------------------------------------------------------------------
// Messages and the transcript

struct Progress {
  std::uint64_t final_audio_proc_ms = 0;
  std::uint64_t total_audio_proc_ms = 0;
  bool fin_seen = false;
};

// What the transcript needs of a server token: its text and whether it is final.
// Nothing else of the token is kept, so a message's shape never reaches the session.
struct Token {
  std::string text;  // empty when the server's was missing or not a text
  bool is_final = false;
  bool operator==(const Token&) const = default;
};
using Tokens = std::vector<Token>;

// The largest message the service is read for: its messages carry the tokens of a
// few seconds of speech. A larger one fails the read.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

struct Transcript {
  Tokens final_tokens;
  Tokens provisional_tokens;
  Progress progress;
};

enum class Step { Continue, End };

// The configuration object, keys sorted byte-wise.
nlohmann::json soniox_start_config(std::string_view token, std::string_view stt_model, std::string_view language);
std::optional<std::vector<std::string>> soniox_language_hints(std::string_view language);
// One server message applied to the session's tokens and progress. Containers
// nested inside a token are dropped while the message is read; a message nested
// deeper than 64 levels is not read at all (it counts as an unreadable one).
std::expected<Step, ApiFailure> parse_soniox_message(std::string_view text, Transcript& state);
std::string soniox_transcript_text(const Tokens& final_tokens, const Tokens& provisional_tokens);

// ---------------------------------------------------------------------------
// The session

struct LiveText {
  std::mutex mutex;
  std::string text;
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

struct LiveSession {
  channel::Receiver<Outcome> results;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveText> live_text = std::make_shared<LiveText>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Opens a connection through `connect` (the real one unless a test supplies its
// own) and runs the session to its outcome. Runs on the session thread.
using Connector = std::function<std::expected<std::unique_ptr<RtConnection>, ApiFailure>()>;
Outcome run_soniox_session(std::string_view token, std::string_view stt_model, std::string_view language,
                           ChunkReceiver& audio, const std::atomic<bool>& cancel, LiveText& live_text,
                           const Options& options = {}, const Connector& connect = {});

// Starts "voxkite-soniox-rt" and returns at once.
LiveSession spawn_soniox_session(std::string token, std::string stt_model, std::string language, ChunkReceiver audio,
                                 Options options = {});

}  // namespace voxkite::soniox
