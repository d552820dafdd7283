// The dictation endpoints (/v1/dictate, /v1/dictate/complete) and the polish
// endpoint (/v1/polish) of the maker's API.
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/speech/zerin_api.hpp"

#include <cmath>

namespace voxkite::api {

using json::Node;

namespace {

using FieldResult = std::expected<void, json::Error>;

// Builds the timings from a nested object; a member the object leaves out keeps its default of 0,
// and a value that is not a u64 fails the whole reply through the caller.
std::expected<DictateTimingsMs, json::Error> read_timings(const Node& node) {
  DictateTimingsMs t;
  auto r = json::read_object(node, "struct DictateTimingsMs", {"stt", "polish"},
                             [&](std::string_view key, const Node& v) -> FieldResult {
                               auto n = json::read_unsigned(v, UINT64_MAX, "u64");
                               if (!n) return std::unexpected(n.error());
                               (key == "stt" ? t.stt : t.polish) = *n;
                               return {};
                             });
  if (!r) return std::unexpected(r.error());
  return t;
}

}  // namespace

// Parses the whole body, then lets the callback below route each known member into `d`. Syntax and
// type errors come back as plain text, which the callers turn into an ApiFailure through
// `parse_failure`.
std::expected<DictateResponse, std::string> read_dictate_response(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(root.error().message);
  DictateResponse d;
  bool has_transcript = false;
  auto r = json::read_object(
      *root, "struct DictateResponse",
      {"transcript_native", "transcript_english_raw", "polished_english", "duration_seconds", "request_id",
       "stt_request_id", "polish_request_id", "timings_ms", "stt_provider", "stt_model", "llm_provider", "llm_model",
       "unknown_language_fallback"},
      [&](std::string_view key, const Node& v) -> FieldResult {
        if (key == "transcript_native") {
          // Records that the member was present, not that it holds text, so an empty transcript is
          // still accepted.
          has_transcript = true;
          return json::read_string_into(v, d.transcript_native);
        }
        if (key == "duration_seconds") {
          auto n = json::read_number(v, "f64");
          if (!n) return std::unexpected(n.error());
          d.duration_seconds = *n;
          return {};
        }
        if (key == "timings_ms") {
          // A null counts as no timings, so `timings_ms` stays unset and the outcome later carries
          // no durations instead of zeros.
          if (v.is_null()) return {};
          auto t = read_timings(v);
          if (!t) return std::unexpected(t.error());
          d.timings_ms = *t;
          return {};
        }
        if (key == "unknown_language_fallback") {
          return json::read_bool_into(v, d.unknown_language_fallback);
        }
        // The remaining members are all strings, so one chain picks the destination. The last
        // branch takes whatever name is left: a string added to the list above without its own
        // test here would overwrite `llm_model`.
        std::string* target = key == "transcript_english_raw" ? &d.transcript_english_raw
                              : key == "polished_english"     ? &d.polished_english
                              : key == "request_id"           ? &d.request_id
                              : key == "stt_request_id"       ? &d.stt_request_id
                              : key == "polish_request_id"    ? &d.polish_request_id
                              : key == "stt_provider"         ? &d.stt_provider
                              : key == "stt_model"            ? &d.stt_model
                              : key == "llm_provider"         ? &d.llm_provider
                                                              : &d.llm_model;
        return json::read_string_into(v, *target);
      });
  if (!r) return std::unexpected(r.error().message);
  // Presence is checked only after the object was read without error, so a transcript of the wrong
  // type is reported as a type error and not as a missing field.
  if (!has_transcript) return std::unexpected(json::missing_field("transcript_native").message);
  return d;
}

namespace {

// One body serves both JSON types so that the two payloads cannot drift apart. The order of the
// assignments matters for `ordered_json`, which writes members as inserted; `nlohmann::json` sorts
// its keys regardless.
template <typename Json>
Json build_profile_payload(const Profile& p) {
  Json o;
  // The speech provider and model are constants and not read from the profile, so they are also
  // sent for a live transcript that `complete_live_dictation` afterwards labels as soniox.
  o["stt_provider"] = "elevenlabs";
  o["stt_model"] = "scribe_v2";
  o["language"] = p.language;
  o["output_mode"] = p.output_mode;
  o["llm_provider"] = p.llm_provider;
  o["llm_model"] = p.llm_model;
  // JSON has no notation for NaN or infinity, so such a temperature is written as an explicit null
  // and the key is present in either case.
  if (std::isfinite(p.temperature))
    o["temperature"] = p.temperature;
  else
    o["temperature"] = nullptr;
  o["max_tokens"] = p.max_tokens;
  o["prompt_template"] = p.prompt_template;
  o["tone"] = p.tone;
  o["kind"] = p.kind;
  o["catalog_slug"] = p.catalog_slug;
  return o;
}

// Indent -1 gives a single line. The `replace` handler swaps invalid UTF-8 for U+FFFD; with the
// default handler, `dump` would throw on a transcript or prompt holding a broken byte sequence.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

json::ordered_json profile_payload(const Profile& profile) { return build_profile_payload<json::ordered_json>(profile); }
nlohmann::json profile_payload_value(const Profile& profile) { return build_profile_payload<nlohmann::json>(profile); }

// Trims first, so a text of blanks counts as missing: "  " with fallback "?" gives "?", while "
// abc " gives "abc". The fallback itself is returned untrimmed.
std::string or_default_text(std::string_view text, std::string_view fallback) {
  std::string_view t = text::trim(text);
  return std::string(t.empty() ? fallback : t);
}

// Turns the wire reply into the outcome for the pipeline. `reply` is taken by value so its strings
// can be moved out. The speech time comes from the caller, because only the proxy route takes it
// from the reply; `convert_ms` is left unset here.
DictateOutcome tag_dictate_route(DictateResponse reply, std::optional<std::uint64_t> stt_ms, std::string_view route,
                                 std::string_view stt_provider_default, std::string_view stt_model_default) {
  DictateOutcome o;
  o.stt_ms = stt_ms;
  // Without timings the polish time stays unset, which keeps "not reported" apart from a reported
  // 0.
  if (reply.timings_ms) o.polish_ms = reply.timings_ms->polish;
  o.transcript_native = std::move(reply.transcript_native);
  o.transcript_english_raw = std::move(reply.transcript_english_raw);
  o.polished_english = std::move(reply.polished_english);
  o.request_id = std::move(reply.request_id);
  o.stt_request_id = std::move(reply.stt_request_id);
  o.polish_request_id = std::move(reply.polish_request_id);
  o.stt_provider = or_default_text(reply.stt_provider, stt_provider_default);
  o.stt_model = or_default_text(reply.stt_model, stt_model_default);
  o.llm_provider = or_default_text(reply.llm_provider, "?");
  o.llm_model = or_default_text(reply.llm_model, "?");
  o.route = std::string(route);
  o.unknown_language_fallback = reply.unknown_language_fallback;
  return o;
}

// Builds the parts anew on each call, since `send_multipart` consumes them. The audio bytes are
// copied into the part, so a repeat by the exchange starts again from the untouched `wav` span.
ApiResult<HttpReply> send_dictate_request(std::string_view token, const std::string& url,
                                          std::span<const unsigned char> wav, const Profile& profile,
                                          bool prefer_fallback) {
  std::vector<http::MultipartPart> parts;
  parts.push_back(http::MultipartPart::file("audio", std::string(wav.begin(), wav.end()), "clip.wav", "audio/wav"));
  parts.push_back(http::MultipartPart::text("profile", json::dump_compact(profile_payload(profile))));
  if (prefer_fallback) parts.push_back(http::MultipartPart::text("prefer_fallback", "true"));
  return send_multipart(token, url, std::move(parts));
}

ApiResult<DictateOutcome> dictate_via_proxy(const ApiApp& app, std::span<const unsigned char> wav,
                                            const Profile& profile, bool prefer_fallback) {
  const std::string url = app.url("/v1/dictate");
  // `send_multipart` makes a single attempt, so the exchange is given a transport retry line to
  // have it repeat a lost upload. That repeat and the status retry share one flag, so a call gets
  // one or the other, not both.
  ExchangeRules rules{.status_retry = true,
                      .retry_label = "dictate",
                      .transport_retry_line = "[voxkite] dictate transport error \u2014 retrying once"};
  // The token is a parameter because the exchange may call the sender again with a different one.
  // Capturing by reference is fine as the exchange finishes before this function returns.
  auto reply = authorised_exchange(app, rules, [&](const std::string& token) {
    return send_dictate_request(token, url, wav, profile, prefer_fallback);
  });
  if (!reply) return std::unexpected(reply.error());
  // A body that could not be read whole arrives empty, fails to parse here and ends as the server
  // failure despite its 2xx status.
  auto parsed = read_dictate_response(reply->body);
  if (!parsed) return std::unexpected(parse_failure("dictate response", parsed.error(), reply->body.size()));
  // Copied out before `parsed` is moved into `tag_dictate_route`. With timings of stt 800 and
  // polish 300 the outcome has `stt_ms` 800 and `polish_ms` 300; without timings both stay unset.
  std::optional<std::uint64_t> stt_ms;
  if (parsed->timings_ms) stt_ms = parsed->timings_ms->stt;
  return tag_dictate_route(std::move(*parsed), stt_ms, "proxy", "", "");
}

// Puts an already made transcript and the profile into one object. Both `audio_duration_seconds`
// and the other keys are present in every body, whatever the arguments.
std::string complete_request_body(const Profile& profile, const std::string& transcript, std::uint32_t sample_count,
                                  std::optional<double> audio_duration_seconds, bool skip_polish) {
  nlohmann::json body;
  body["transcript_native"] = transcript;
  body["transcript_english_raw"] = "";
  body["sample_count"] = sample_count;
  // An absent duration and a non-finite one both become null.
  if (audio_duration_seconds && std::isfinite(*audio_duration_seconds))
    body["audio_duration_seconds"] = *audio_duration_seconds;
  else
    body["audio_duration_seconds"] = nullptr;
  body["profile"] = profile_payload_value(profile);
  body["skip_polish"] = skip_polish;
  return compact(body);
}

// Transcription is already done when this runs, so the body is small JSON and `stt_ms` is the
// caller's own figure; an stt timing in the reply is ignored, while its polish timing is used.
ApiResult<DictateOutcome> complete_dictation(const ApiApp& app, const Profile& profile, const std::string& transcript,
                                             std::uint32_t sample_count, std::optional<double> audio_duration_seconds,
                                             std::uint64_t stt_ms, const std::string& stt_model, bool skip_polish) {
  const std::string url = app.url("/v1/dictate/complete");
  const std::string body = complete_request_body(profile, transcript, sample_count, audio_duration_seconds, skip_polish);
  // No transport retry line is set, because `send_json` already repeats once after a transport
  // failure.
  ExchangeRules rules{.status_retry = true, .retry_label = "dictate/complete"};
  auto reply = authorised_exchange(app, rules, [&](const std::string& token) {
    // `send_json` takes the body by value, so each attempt gets its own copy and `body` stays
    // intact for the next.
    return send_json(token, url, http::Method::Post, body);
  });
  if (!reply) return std::unexpected(reply.error());
  auto parsed = read_dictate_response(reply->body);
  if (!parsed) return std::unexpected(parse_failure("dictate/complete", parsed.error(), reply->body.size()));
  // The provider and model given here are only defaults: names sent by the service win over them.
  return tag_dictate_route(std::move(*parsed), stt_ms, "direct", "elevenlabs", stt_model);
}

// Runs the direct completion and then relabels its result. A sample count of 0 is sent as 1;
// larger counts pass unchanged.
ApiResult<DictateOutcome> complete_live_dictation(const ApiApp& app, const Profile& profile,
                                                  const std::string& transcript, std::uint32_t sample_count,
                                                  double audio_duration_seconds, const std::string& stt_model,
                                                  std::uint64_t stt_ms, bool skip_polish) {
  auto outcome = complete_dictation(app, profile, transcript, std::max<std::uint32_t>(sample_count, 1),
                                    audio_duration_seconds, stt_ms, stt_model, skip_polish);
  if (!outcome) return outcome;
  outcome->route = "soniox_rt";
  // Overwrites provider and model even when the reply named them, unlike the direct route. A blank
  // `stt_model` becomes "stt-rt-v5".
  outcome->stt_provider = "soniox";
  outcome->stt_model = or_default_text(stt_model, "stt-rt-v5");
  return outcome;
}

// ---------------------------------------------------------------------------
// Polish

std::expected<PolishResponse, std::string> read_polish_response(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(root.error().message);
  PolishResponse p;
  // Only the polished text is required; a reply without `request_id` leaves that string empty.
  bool has_polished = false;
  auto r = json::read_object(*root, "struct PolishResponse", {"polished_english", "request_id"},
                             [&](std::string_view key, const Node& v) -> FieldResult {
                               if (key == "polished_english") {
                                 has_polished = true;
                                 return json::read_string_into(v, p.polished_english);
                               }
                               return json::read_string_into(v, p.request_id);
                             });
  if (!r) return std::unexpected(r.error().message);
  if (!has_polished) return std::unexpected(json::missing_field("polished_english").message);
  return p;
}

// The selected text travels in the transcript field, and `source` set to "written" marks it as not
// dictated.
std::string polish_request_body(const Profile& profile, const std::string& text) {
  nlohmann::json body;
  body["profile"] = profile_payload_value(profile);
  body["source"] = "written";
  body["transcript_english_raw"] = "";
  body["transcript_native"] = text;
  return compact(body);
}

// Follows the same path as `complete_dictation`: the body is built once, sent through the
// exchange, then parsed.
ApiResult<PolishResponse> polish_written_text(const ApiApp& app, const Profile& profile, const std::string& text) {
  const std::string url = app.url("/v1/polish");
  const std::string body = polish_request_body(profile, text);
  ExchangeRules rules{.status_retry = true, .retry_label = "/v1/polish"};
  auto reply = authorised_exchange(app, rules, [&](const std::string& token) {
    return send_json(token, url, http::Method::Post, body);
  });
  if (!reply) return std::unexpected(reply.error());
  auto parsed = read_polish_response(reply->body);
  if (!parsed) return std::unexpected(parse_failure("/v1/polish", parsed.error(), reply->body.size()));
  // The parser's error type is a string and this function's is ApiFailure, so the value is moved
  // out and wrapped anew instead of returning `parsed` itself.
  return std::move(*parsed);
}

}  // namespace voxkite::api
