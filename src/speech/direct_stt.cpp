/*
 * Uploads one finished WAV clip in a single form request and turns the JSON answer into a
 * transcript, a clip length and timings. The clip is converted first, because the outcome decides
 * the form's parts and how the samples are counted. The answer then goes through the strict
 * reader, and its word ends are reduced to one duration. Failures come back as two kinds: a
 * connection failure for transport errors, and a server failure for a refused form, a bad status
 * or an unreadable body.
 */
#include "src/speech/direct_stt.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "build_config.hpp"
#include "src/audio/audio.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace voxkite::direct {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Unicode lower case, character by character (the C library's case tables).
std::string unicode_lower(std::string_view s) {
  // Made once, on the first call, and kept for the life of the process. If the locale can't be
  // made the pointer is null, and characters outside ASCII then pass through unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = text::utf8_sequence_length(s, i);
    // Zero means no sequence can be read at this byte, so it is copied as it stands; stepping one
    // byte on keeps the loop moving.
    if (n == 0) {
      out += s[i++];
      continue;
    }
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // The lead byte gives its low bits and each following byte six more: C3 89 becomes (3 << 6) |
    // 9 = U+00C9, whose lower case U+00E9 is written back below as C3 A9.
    char32_t c = n == 1 ? b(0)
                 : n == 2 ? ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)
                 : n == 3 ? ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)
                          : ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (c < 0x80)
      c = static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    else if (utf8)
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    // The length is chosen from the lowered value, not from n, because case can change it: the
    // Kelvin sign U+212A takes three bytes, its lower case k only one.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    i += n;
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a space (0x20) becomes
  // %20.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<ScribeWord, json::Error> read_word(const json::Node& node) {
  ScribeWord word;
  auto read = json::read_object(node, "struct ScribeWord", {"end"}, [&](std::string_view, const json::Node& v)
                                                                         -> std::expected<void, json::Error> {
    // A null end is accepted and leaves the field empty, while a value of another type fails the
    // word and with it the whole body.
    if (v.is_null()) return {};
    auto end = json::read_number(v, "f64");
    if (!end) return std::unexpected(end.error());
    word.end = *end;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return word;
}

}  // namespace

std::expected<ScribeBody, std::string> read_scribe_body(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().message);
  ScribeBody body;
  auto read = json::read_object(*node, "struct ScribeBody", {"text", "words"},
                                [&](std::string_view key, const json::Node& v) -> std::expected<void, json::Error> {
                                  if (key == "text") return json::read_string_into(v, body.text);
                                  if (!v.is_array())
                                    return std::unexpected(json::Error{json::at(json::invalid_type(v, "a sequence"), v.pos)});
                                  for (const json::Node& item : v.items) {
                                    auto word = read_word(item);
                                    if (!word) return std::unexpected(word.error());
                                    body.words.push_back(*word);
                                  }
                                  return {};
                                });
  if (!read) return std::unexpected(read.error().message);
  return body;
}

DirectTarget default_direct_target() {
  DirectTarget t;
  t.origin = std::string(build::kDirectSttOrigin);
  return t;
}

std::optional<std::string> scribe_language_code(std::string_view language) {
  if (text::is_blank(language)) return std::nullopt;
  if (language.size() == 4 && text::ascii_lower(language) == "auto") return std::nullopt;
  // Without a separator find_first_of gives npos and the whole string is kept: de stays de, pt-BR
  // becomes pt.
  return unicode_lower(language.substr(0, language.find_first_of("_-")));
}

api::ApiResult<ScribeResult> transcribe_with_scribe(std::span<const unsigned char> wav, const Profile& profile,
                                                    const std::string& token, const std::string& stt_model,
                                                    const DirectTarget& target) {
  ScribeResult result;
  const auto convert_start = SteadyClock::now();
  std::optional<std::vector<unsigned char>> pcm = audio::wav_to_pcm16(wav);
  const auto request_start = SteadyClock::now();
  result.convert_ms = ms_between(convert_start, request_start);

  // Two bytes make a sample. An unconverted WAV is estimated by taking off 44 bytes, the size of a
  // plain header: 32,044 bytes give 16,000 samples. The length test keeps the unsigned subtraction
  // from wrapping on shorter input.
  const std::size_t samples = pcm ? pcm->size() / 2 : (wav.size() < 44 ? 0 : (wav.size() - 44) / 2);
  // The upper limit is applied before the narrowing cast, so a huge count saturates instead of
  // wrapping.
  result.sample_count = static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(samples, UINT32_MAX)));

  http::HttpRequest request;
  request.method = http::Method::Post;
  request.url = target.origin + "/v1/speech-to-text?token=" + url_encode(token);
  request.timeout = target.timeout;
  if (pcm) {
    request.multipart.push_back(http::MultipartPart::file(
        "file", std::string(pcm->begin(), pcm->end()), "clip.pcm", "application/octet-stream"));
  } else {
    request.multipart.push_back(
        http::MultipartPart::file("file", std::string(wav.begin(), wav.end()), "clip.wav", "audio/wav"));
  }
  request.multipart.push_back(http::MultipartPart::text("model_id", stt_model));
  // Raw PCM has no header to describe itself, so its format is named in the form; the WAV carries
  // its own.
  if (pcm) request.multipart.push_back(http::MultipartPart::text("file_format", "pcm_s16le_16"));
  if (auto code = scribe_language_code(profile.language))
    request.multipart.push_back(http::MultipartPart::text("language_code", *code));
  // The form holds its own copy of the samples, so this one is freed before the blocking send.
  pcm.reset();

  const http::HttpClient client = target.client ? *target.client : http::shared_http_client();
  auto reply = client.send(request);
  if (!reply) {
    // A form the client refuses to build is our fault, not the network's.
    if (reply.error().kind == http::HttpError::Kind::InvalidRequest) return std::unexpected(api::server_failure());
    log::err("[voxkite] Scribe transport error: {}", reply.error().message);
    return std::unexpected(api::connection_failure());
  }
  const std::string& body = reply->body;  // empty when it could not be read whole
  if (!reply->success()) {
    log::err("[voxkite] Scribe status={} body_len={}", reply->status, body.size());
    return std::unexpected(api::server_failure());
  }
  auto parsed = read_scribe_body(body);
  if (!parsed) return std::unexpected(api::server_failure());
  // Takes the largest end, so the words need not be in time order: ends 0.8, none, 2.4 and 1.9
  // give 2.4.
  for (const ScribeWord& w : parsed->words)
    if (w.end && (!result.audio_duration_seconds || *w.end > *result.audio_duration_seconds))
      result.audio_duration_seconds = w.end;
  result.transcript = std::move(parsed->text);
  result.request_ms = ms_between(request_start, SteadyClock::now());
  return result;
}

}  // namespace voxkite::direct
