/*
 * Turns a recording's queued 16-bit samples into websocket frames and the server's JSON replies
 * into one transcript. The session loop runs in two phases: while streaming it sends queued chunks
 * between short reads, and after the end of audio it just reads until the answer is complete or
 * the settling cap passes. Each reply is folded into one Transcript, whose text is then copied
 * into LiveText for the holder to watch. The configuration has to be the first frame, before
 * audio, and the spawned thread owns what the loop refers to.
 */
#include "src/speech/soniox_rt.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "build_config.hpp"

#include <array>
#include <utility>

namespace voxkite::soniox {

namespace {

using api::connection_failure;
using api::kAudioTooLong;
using api::kRateLimited;
using api::server_failure;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Lookup is an exact match against a lower-cased code, so entries must be lower case. The size
// must equal the number of entries: a larger size would leave empty entries at the end, and those
// would match an empty code.
constexpr std::array<std::string_view, 60> kHintCodes = {
    "af", "sq", "ar", "az", "eu", "be", "bn", "bs", "bg", "ca", "zh", "hr", "cs", "da", "nl",
    "en", "et", "fi", "fr", "gl", "de", "el", "gu", "he", "hi", "hu", "id", "it", "ja", "kn",
    "kk", "ko", "lv", "lt", "mk", "ms", "ml", "mr", "no", "fa", "pl", "pt", "pa", "ro", "ru",
    "sr", "sk", "sl", "es", "sw", "sv", "tl", "ta", "te", "th", "tr", "uk", "ur", "vi", "cy"};

// These two texts go out only when the language is automatic, where no hint tells the server which
// script to use for Hindustani speech.
constexpr std::string_view kContextLanguage = "Hindi written in Devanagari script, not Urdu in Perso-Arabic script";
constexpr std::string_view kContextInstructions =
    "Hindi and Urdu are the same spoken language. Transcribe Hindustani speech as Hindi in Devanagari script, "
    "never as Urdu in Perso-Arabic script. Transcribe every other language exactly as spoken.";

// Blank text and "auto" in any letter case count as automatic, so " Auto " does too. A start
// configuration gets either hints or context from this answer, not both.
bool is_automatic(std::string_view language) {
  const std::string_view t = text::trim(language);
  return t.empty() || text::ascii_lower(t) == "auto";
}

// Only the token is lower-cased and trimmed, so the marker passed in must already be lower case
// and without spaces.
bool is_marker(std::string_view token_text, std::string_view marker) {
  return text::ascii_lower(text::trim(token_text)) == marker;
}

// Checks the type at each step because get<std::string>() throws on another type. A token that is
// no object, or has no text string, yields an empty string and adds nothing to the transcript.
std::string token_text(const Json& token) {
  if (!token.is_object()) return {};
  auto it = token.find("text");
  return it != token.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The message, its token list and the tokens are the only containers read; one
// nested deeper (inside a token) is dropped while parsing, so a message of any shape
// leaves a tree at most three levels deep.
constexpr int kKeptDepth = 3;

// Nesting deeper than any message of the service has: such a text is not read at all
// (building its tree alone would cost more than every real message of a session).
constexpr std::size_t kMaxNesting = 64;

// Counts open brackets in one pass without recursion or allocation, so the cost stays linear
// before any tree is built. With a limit of 64, the 65th bracket open at once gives true. Bracket
// kinds are not matched against each other; malformed text is left to the parser.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string and brackets after
      // it still count as text.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter
      // to a huge value.
      --depth;
    }
  }
  return false;
}

// Text that is too deep, malformed or not an object becomes an empty object. The caller then finds
// no keys, leaves the transcript as it was and continues the session.
Json parse_message(std::string_view text) {
  if (nested_deeper_than(text, kMaxNesting)) return Json::object();
  // The parser reports the root at depth 0, the token list at 1 and a token at 2, so a container
  // inside a token arrives at 3 and is rejected. Scalars pass at that depth, which keeps a token's
  // text and is_final.
  const Json::parser_callback_t keep_shallow = [](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    return !(opens && depth >= kKeptDepth);
  };
  // The last argument turns exceptions off: a syntax error gives a discarded value, which fails
  // the is_object test below.
  Json msg = Json::parse(text, keep_shallow, false);
  return msg.is_object() ? msg : Json::object();
}

// Invalid UTF-8 sequences become U+FFFD, so a binary frame reads as text.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = text::utf8_sequence_length(bytes, i);
    // Advancing by one byte after a bad one lets decoding pick up again at the next valid
    // sequence.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Compact output. The replace handler matters because the default one throws on invalid UTF-8,
// which a caller's strings could contain.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::uint64_t ms_since(SteadyClock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - from).count());
}

// Writes samples as little-endian pairs whatever the host's byte order: -2 is 0xFFFE and goes out
// as FE, FF. An empty chunk sends no frame and counts as success.
std::expected<void, std::string> send_pcm(RtConnection& ws, const Chunk& samples, std::uint64_t& bytes_sent) {
  if (samples.empty()) return {};
  std::vector<unsigned char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
  }
  // Counted before the send, so the total includes a frame whose send fails.
  bytes_sent += bytes.size();
  return ws.send_binary(bytes);
}

std::expected<void, ApiFailure> send_soniox_audio(RtConnection& ws, const Chunk& samples, std::uint64_t& bytes_sent) {
  if (auto sent = send_pcm(ws, samples, bytes_sent); !sent) {
    // The user is told only "No connection"; the cause goes here.
    log::err("[zerin] Soniox live send failed: {}", sent.error());
    return std::unexpected(connection_failure());
  }
  return {};
}

// The result is dropped on purpose of the flow: if the closing frames do not arrive, the loop
// still ends through a read result or the settling cap.
void send_soniox_silence(RtConnection& ws, std::uint64_t& bytes_sent) {
  (void)send_pcm(ws, Chunk(kSilenceSamples, 0), bytes_sent);
}

void send_soniox_finalize(RtConnection& ws) {
  (void)ws.send_text(kFinalizeMessage);
  (void)ws.send_text("");
}

std::uint64_t finish_soniox_audio(RtConnection& ws, std::uint64_t& bytes_sent) {
  // Taken before the silence is added, because the session compares this length with what the
  // server reports as processed. 64,000 bytes are 32,000 samples, or 2,000 ms; counting the 200 ms
  // of silence would make the session wait for 2,200. Multiplying before dividing keeps the part
  // below a second.
  const std::uint64_t audio_ms = (bytes_sent / 2) * 1000 / 16000;
  send_soniox_silence(ws, bytes_sent);
  send_soniox_finalize(ws);
  log::out("[voxkite] Soniox live sent {} bytes ({}ms), finalizing", bytes_sent, audio_ms);
  return audio_ms;
}

// The text is joined before the lock is taken, so a reader of LiveText waits no longer than a
// string move.
void publish_live_text(LiveText& live_text, const Transcript& state) {
  std::string text = soniox_transcript_text(state.final_tokens, state.provisional_tokens);
  std::lock_guard lock(live_text.mutex);
  live_text.text = std::move(text);
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  Endpoint e;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    e.tls = false;
    e.port = 80;
    rest = url.substr(5);
  } else {
    return std::unexpected(std::string("realtime URL must be wss:// (or ws:// to this machine)"));
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A URL without a path gets "/", not the default target of Endpoint.
  e.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // An IPv6 address contains colons, so it must be in brackets to be told from the port.
  // "[::1]:8080" gives host "::1" and leaves ":8080" for the port step.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("realtime URL has a bad host"));
    e.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
  } else {
    const auto colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    // Leaves either nothing or the colon with the port, the same form the bracket branch leaves.
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (authority.starts_with(':')) {
    const std::string_view digits = authority.substr(1);
    unsigned port = 0;
    // Five digits at most keeps the sum at 99,999 or less, so it cannot overflow before the range
    // test below rejects values such as 65536.
    if (digits.empty() || digits.size() > 5) return std::unexpected(std::string("realtime URL has a bad port"));
    for (char c : digits) {
      if (c < '0' || c > '9') return std::unexpected(std::string("realtime URL has a bad port"));
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::unexpected(std::string("realtime URL has a bad port"));
    e.port = static_cast<std::uint16_t>(port);
  } else if (!authority.empty()) {
    // Reached when text other than a port follows the closing bracket, as in "[::1]x".
    return std::unexpected(std::string("realtime URL has a bad host"));
  }
  if (e.host.empty()) return std::unexpected(std::string("realtime URL has no host"));
  // Refuses spaces, control characters and user information before the host. The unsigned type
  // keeps bytes of 0x80 and above from comparing as negative.
  for (unsigned char c : e.host)
    if (c <= ' ' || c == '/' || c == '@' || c == 0x7F) return std::unexpected(std::string("realtime URL has a bad host"));
  if (!e.tls && !(e.host == "localhost" || e.host == "::1" || e.host.starts_with("127.")))
    return std::unexpected(std::string("plain ws:// is allowed only to this machine"));
  return e;
}

const Endpoint& default_endpoint() {
  // A local static is initialised once, even with several threads calling, so an unusable URL is
  // logged once and the reference stays valid until the program exits.
  static const Endpoint endpoint = [] {
    auto parsed = parse_endpoint(build::kRealtimeSttUrl);
    if (parsed) return *parsed;
    log::err("[voxkite] realtime speech-to-text URL unusable: {}", parsed.error());
    // Names under .invalid are reserved and do not resolve, so a bad URL shows up as a failed
    // connection when a session starts.
    return Endpoint{true, "invalid.invalid", 443, "/transcribe-websocket"};
  }();
  return endpoint;
}

// Reduces a code to its part before the first "_" or "-": "pt_BR" gives "pt" and "fil-PH" becomes
// "tl", the form in the list. An unlisted language returns no hints and, not being automatic, gets
// no context either.
std::optional<std::vector<std::string>> soniox_language_hints(std::string_view language) {
  if (is_automatic(language)) return std::nullopt;
  const auto cut = language.find_first_of("_-");
  std::string code = text::ascii_lower(language.substr(0, cut));
  if (code == "fil") code = "tl";
  for (std::string_view known : kHintCodes)
    if (code == known) return std::vector<std::string>{code};
  return std::nullopt;
}

nlohmann::json soniox_start_config(std::string_view token, std::string_view stt_model, std::string_view language) {
  // nlohmann::json keeps object keys sorted byte-wise, which is the order the
  // service is sent them in.
  Json config = Json::object();
  config["api_key"] = std::string(token);
  config["model"] = text::is_blank(stt_model) ? std::string(kDefaultModel) : std::string(stt_model);
  config["audio_format"] = "pcm_s16le";
  config["sample_rate"] = 16000;
  config["num_channels"] = 1;
  if (auto hints = soniox_language_hints(language)) {
    config["language_hints"] = *hints;
    config["language_hints_strict"] = true;
  }
  if (is_automatic(language)) {
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so the
    // outer braces make {"general": [...]}.
    config["context"] = {{"general",
                          Json::array({Json{{"key", "language"}, {"value", kContextLanguage}},
                                       Json{{"key", "instructions"}, {"value", kContextInstructions}}})}};
  }
  return config;
}

// Applies an error first and returns before touching the transcript, then progress, then tokens,
// then the end flag. Tokens in the message that carries the end flag are therefore kept.
std::expected<Step, ApiFailure> parse_soniox_message(std::string_view text, Transcript& state) {
  const Json msg = parse_message(text);

  if (auto it = msg.find("error_code"); it != msg.end()) {
    // A code that is not an unsigned number, such as the string "429", counts as 502 and so ends
    // as a general server failure.
    const std::uint64_t code = it->is_number_unsigned() ? it->get<std::uint64_t>() : 502;
    auto m = msg.find("error_message");
    const std::string message = m != msg.end() && m->is_string() ? m->get<std::string>() : "unknown";
    log::err("[zerin] Soniox realtime error: {}", message);
    if (code == 413) return std::unexpected(ApiFailure{std::string(kAudioTooLong), std::nullopt, ErrorActions::Ok});
    if (code == 429) return std::unexpected(ApiFailure{std::string(kRateLimited), std::nullopt, ErrorActions::Ok});
    return std::unexpected(server_failure());
  }

  // A missing, negative or fractional value leaves the earlier progress in place.
  if (auto it = msg.find("final_audio_proc_ms"); it != msg.end() && it->is_number_unsigned())
    state.progress.final_audio_proc_ms = it->get<std::uint64_t>();
  if (auto it = msg.find("total_audio_proc_ms"); it != msg.end() && it->is_number_unsigned())
    state.progress.total_audio_proc_ms = it->get<std::uint64_t>();

  if (auto it = msg.find("tokens"); it != msg.end() && it->is_array()) {
    // Final tokens are appended for good, while provisional ones are replaced by each new list. If
    // "Hel" arrives as provisional, then "Hello" as final with " wor" as provisional, the text
    // reads "Hello wor". An empty list clears the provisional part; a message without a list keeps
    // it.
    Tokens provisional;
    for (const Json& token : *it) {
      Token kept{token_text(token), false};
      // Noted whether or not the token is final, and not cleared later in the session.
      if (is_marker(kept.text, "<fin>")) state.progress.fin_seen = true;
      if (token.is_object())
        if (auto f = token.find("is_final"); f != token.end() && f->is_boolean()) kept.is_final = f->get<bool>();
      (kept.is_final ? state.final_tokens : provisional).push_back(std::move(kept));
    }
    state.provisional_tokens = std::move(provisional);
  }

  auto finished = msg.find("finished");
  if (finished != msg.end() && finished->is_boolean() && finished->get<bool>()) return Step::End;
  return Step::Continue;
}

// Removes markers in two steps. Tokens that are nothing but a marker are skipped whole, with their
// surrounding spaces; the joined text is then scanned for markers inside a token or split over
// two, such as "<f" and "in>".
std::string soniox_transcript_text(const Tokens& final_tokens, const Tokens& provisional_tokens) {
  std::string joined;
  for (const Tokens* list : {&final_tokens, &provisional_tokens}) {
    for (const Token& token : *list) {
      if (is_marker(token.text, "<fin>") || is_marker(token.text, "<end>")) continue;
      joined += token.text;
    }
  }
  std::string cleaned;
  cleaned.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    // Both markers are five characters long, and the length test keeps the slice within the text.
    if (joined[i] == '<' && i + 5 <= joined.size()) {
      const std::string five = text::ascii_lower(std::string_view(joined).substr(i, 5));
      if (five == "<end>" || five == "<fin>") {
        i += 5;
        continue;
      }
    }
    cleaned += joined[i++];
  }
  return std::string(text::trim(cleaned));
}

Outcome run_soniox_session(std::string_view token, std::string_view stt_model, std::string_view language,
                           ChunkReceiver& audio, const std::atomic<bool>& cancel, LiveText& live_text,
                           const Options& options, const Connector& connect) {
  const Timings& t = options.timings;
  const std::string config = dump(soniox_start_config(token, stt_model, language));
  log::out("[voxkite] Soniox live WS connecting model={}", text::is_blank(stt_model) ? kDefaultModel : stt_model);

  auto connected = connect ? connect() : connect_soniox(options.endpoint, t);
  if (!connected) return std::unexpected(connected.error());
  // The connection stays owned by `connected`, declared before the dropper. Destruction runs in
  // reverse order, so shutdown() is called while the connection still exists.
  RtConnection& ws = **connected;
  // Whatever the outcome, the connection is dropped before returning.
  struct Dropper {
    RtConnection& ws;
    ~Dropper() { ws.shutdown(); }
  } dropper{ws};

  if (auto sent = ws.send_text(config); !sent) {
    log::err("[zerin] Soniox live send failed: {}", sent.error());
    return std::unexpected(connection_failure());
  }

  Transcript state;
  std::uint64_t bytes_sent = 0;
  std::uint64_t audio_ms = 0;
  // Goes from false to true once and selects the loop's phase; after that no more audio is taken
  // or sent.
  bool finalizing = false;
  const auto stream_start = SteadyClock::now();
  auto last_progress_log = stream_start;
  SteadyClock::time_point finalize_sent_at{};

  // A session that ends before its final answer holds only part of the clip's
  // text: it fails, so that the whole clip is transcribed another way.
  auto ended_early = [](std::string_view how) -> Outcome {
    log::err("[zerin] Soniox live session {}", how);
    return std::unexpected(server_failure());
  };
  // Runs once per session. The settling time starts after the closing frames are sent, so a slow
  // send does not use it up.
  auto finish = [&] {
    audio_ms = finish_soniox_audio(ws, bytes_sent);
    finalize_sent_at = SteadyClock::now();
    finalizing = true;
  };
  // Sends every chunk already queued; false and the failure when one cannot be sent.
  auto drain = [&]() -> std::expected<void, ApiFailure> {
    while (auto chunk = audio.try_recv())
      if (auto sent = send_soniox_audio(ws, *chunk, bytes_sent); !sent) return sent;
    return {};
  };
  // The recording has ended: take what is still queued, then the end of audio.
  auto drain_and_finish = [&]() -> std::expected<void, ApiFailure> {
    // Draining again matters: a chunk may be queued after the last drain and just before the
    // senders go. Once they are gone nothing new can arrive, so this pass takes the rest of the
    // clip.
    if (auto sent = drain(); !sent) return sent;
    finish();
    return {};
  };

  for (;;) {
    // Looked at once per turn. With the default waits an idle streaming turn lasts about 30 ms, 15
    // for the read and 15 for audio, which is the usual delay before a cancel is noticed.
    if (cancel.load()) {
      ws.send_close();
      return std::unexpected(server_failure());
    }
    // The limit counts from the start of streaming, after the connection is made, and also covers
    // the settling phase.
    if (SteadyClock::now() - stream_start > t.session_limit) {
      ws.send_close();
      return std::unexpected(ApiFailure{std::string(kAudioTooLong), std::nullopt, ErrorActions::Ok});
    }
    if (!finalizing) {
      if (auto sent = drain(); !sent) return std::unexpected(sent.error());
      if (audio.senders_gone())
        if (auto sent = drain_and_finish(); !sent) return std::unexpected(sent.error());
    }
    const auto now = SteadyClock::now();
    if (!finalizing) {
      if (now - last_progress_log >= t.progress_every && bytes_sent > 0) {
        log::out("[voxkite] Soniox live streaming ({} bytes in {}ms)", bytes_sent, ms_since(stream_start));
        last_progress_log = now;
      }
    } else {
      // Either sign is enough: the <fin> marker, or final processing that reaches the length of
      // the audio without its closing silence. With no audio sent, audio_ms is 0 and the test
      // holds at once, so an empty recording succeeds without waiting for the server.
      const bool complete = state.progress.fin_seen || state.progress.final_audio_proc_ms >= audio_ms;
      if (complete || now - finalize_sent_at >= t.settle_cap) {
        publish_live_text(live_text, state);
        std::string transcript = soniox_transcript_text(state.final_tokens, state.provisional_tokens);
        log::out("[voxkite] Soniox live settled ({} chars, final {}/{}ms, heard {}ms, fin={}{})",
                 text::char_count(transcript), state.progress.final_audio_proc_ms, audio_ms,
                 state.progress.total_audio_proc_ms, state.progress.fin_seen ? "true" : "false",
                 complete ? "" : ", CAPPED");
        // Without the final answer the text may end anywhere in the clip.
        if (!complete) return ended_early("gave no final answer to the end of audio");
        return transcript;
      }
    }

    // Reading every turn, even while audio is queued, keeps the live text up to date and shows a
    // server error during the recording.
    ReadResult read = ws.read(t.read_wait);
    if (auto* frame = std::get_if<ReadText>(&read)) {
      auto step = parse_soniox_message(frame->binary ? utf8_lossy(frame->data) : frame->data, state);
      if (!step) return std::unexpected(step.error());
      publish_live_text(live_text, state);
      if (*step == Step::End) {
        // The server's own end is its final answer only once it has the whole clip.
        if (!finalizing) return ended_early("finished before the end of audio was sent");
        // An end sent after the end of audio is accepted by itself, without the marker or the
        // processed length.
        return soniox_transcript_text(state.final_tokens, state.provisional_tokens);
      }
    } else if (std::holds_alternative<ReadClosed>(read)) {
      // A settled session has returned above: a connection that ends here ended
      // before the final answer, whatever text it left.
      publish_live_text(live_text, state);
      return ended_early(finalizing ? "closed before the final answer" : "closed before the end of audio was sent");
    } else if (auto* error = std::get_if<ReadError>(&read)) {
      log::err("[zerin] Soniox live read failed: {}", error->text);
      return std::unexpected(server_failure());
    } else if (!finalizing) {
      // Only an idle read gets here, so waiting for audio does not hold back a message that was
      // ready. In the settling phase an idle read simply starts the next turn.
      if (auto chunk = audio.recv_for(t.audio_wait)) {
        if (auto sent = send_soniox_audio(ws, *chunk, bytes_sent); !sent) return std::unexpected(sent.error());
      } else if (audio.senders_gone()) {
        // No chunk came and the senders are gone; the drain inside picks up one queued between
        // those two checks.
        if (auto sent = drain_and_finish(); !sent) return std::unexpected(sent.error());
      }
    }
  }
}

LiveSession spawn_soniox_session(std::string token, std::string stt_model, std::string language, ChunkReceiver audio,
                                 Options options) {
  auto [result_tx, result_rx] = channel::make_channel<Outcome>();
  LiveSession session;
  session.results = std::move(result_rx);
  // Owns the strings and the receiver because run_soniox_session takes views and references, which
  // must outlive the detached thread's work. The flags and live text are shared with the handle,
  // so either side may go first.
  struct Job {
    std::string token, model, language;
    ChunkReceiver audio;
    Options options;
    channel::Sender<Outcome> results;
    std::shared_ptr<std::atomic<bool>> cancel, done;
    std::shared_ptr<LiveText> live_text;
  };
  // Holding the job through a shared_ptr keeps the thread's lambda copyable whatever its members
  // allow.
  auto job = std::make_shared<Job>(Job{std::move(token), std::move(stt_model), std::move(language), std::move(audio),
                                       std::move(options), std::move(result_tx), session.cancel, session.done,
                                       session.live_text});
  (void)threads::spawn_detached("voxkite-soniox-rt", [job] {
    Outcome outcome = run_soniox_session(job->token, job->model, job->language, job->audio, *job->cancel,
                                         *job->live_text, job->options);
    job->audio.close();
    // Set before the result is sent, so a holder that sees `done` may still have to wait a moment
    // on `results`.
    job->done->store(true);
    (void)job->results.send(std::move(outcome));
    job->results.reset();
  });
  return session;
}

}  // namespace voxkite::soniox
