// The direct upload against the loopback stand-in of the batch speech-to-text
// service: the exact request, the reading of the answer, and every failure.
#include "src/speech/direct_stt.hpp"

#include "src/audio/wav.hpp"
#include "tests/fakes/direct_stt.hpp"
#include "tests/fakes/speech_clip.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

direct::DirectTarget target_of(const test::DirectStt& fake) {
  direct::DirectTarget t;
  t.origin = fake.origin();
  t.timeout = 5s;
  return t;
}

// The other profile fields keep their defaults, so the language is the one setting these tests
// vary.
Profile with_language(std::string language) {
  Profile p;
  p.language = std::move(language);
  return p;
}

// The header is given the data length in bytes, two for each 16-bit sample, so 4'410 samples
// announce 8'820 bytes. With two channels the samples count as interleaved: 2'000 of them are
// 1'000 frames.
std::vector<unsigned char> wav_of(const std::vector<std::int16_t>& samples, audio::WavSpec spec = {}) {
  auto wav = audio::wav_header(spec, static_cast<std::uint32_t>(samples.size() * 2));
  for (std::int16_t s : samples) {
    // WAV stores the low byte first. Going through uint16_t splits negative samples by their bit
    // pattern: -2 is 0xFFFE and is written as FE, then FF.
    wav.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(s) & 0xFF));
    wav.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(s) >> 8));
  }
  return wav;
}

TEST(DirectUpload, SendsASpokenClipAsRawPcmWithTheSingleUseToken) {
  const auto clip = test::make_speech_clip("Send this clip straight to the service");
  // Without speech the later comparisons would fail for a reason that has nothing to do with the
  // upload, so the test stops here.
  ASSERT_FALSE(clip.samples.empty()) << "espeak-ng or sox made no speech";
  test::DirectStt fake;
  fake.set_transcript("Send this clip straight");
  const std::string token = fake.issue_token();
  test::LogCapture logs;

  auto result = direct::transcribe_with_scribe(clip.wav, with_language("en-US"), token, "scribe_v2", target_of(fake));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->transcript, "Send this clip straight");
  EXPECT_EQ(result->sample_count, clip.samples.size());
  // The duration follows the word ends in the answer, not the length of the clip that was sent.
  EXPECT_EQ(result->audio_duration_seconds, 2.0);  // four words of 0.5 s

  ASSERT_EQ(fake.count(), 1u);
  const auto req = fake.requests()[0];
  EXPECT_EQ(req.path, "/v1/speech-to-text");
  // The decoded token must equal the issued one, while the raw target below shows its escapes. An
  // unescaped & would end the parameter early, and a + could be read as a space.
  EXPECT_EQ(req.query_token, token);
  EXPECT_EQ(req.target, "/v1/speech-to-text?token=sut_1%2B%2F%3D%26");  // encoded by us
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_THAT(req.part_names(), ElementsAre("file", "model_id", "file_format", "language_code"));
  const auto* file = req.part("file");
  EXPECT_EQ(file->filename, "clip.pcm");
  EXPECT_EQ(file->content_type, "application/octet-stream");
  // The 44 header bytes are cut off, because file_format announces bare 16-bit samples and a
  // header would be taken for sound.
  EXPECT_EQ(file->content, std::string(clip.wav.begin() + 44, clip.wav.end()));
  EXPECT_EQ(req.part("model_id")->content, "scribe_v2");
  EXPECT_EQ(req.part("file_format")->content, "pcm_s16le_16");
  EXPECT_EQ(req.part("language_code")->content, "en");
  EXPECT_TRUE(logs.lines().empty());

  // The token is spent: a second upload with it is refused.
  auto again = direct::transcribe_with_scribe(clip.wav, with_language("en"), token, "scribe_v2", target_of(fake));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), api::server_failure());
  // Both streams are searched for the token's prefix, so neither the accepted nor the refused
  // upload may write the token to the log.
  for (const auto& [stderr_line, line] : logs.lines()) EXPECT_EQ(line.find("sut_"), std::string::npos) << line;
}

TEST(DirectUpload, AClipThatDoesNotConvertIsSentAsWav) {
  struct Case {
    const char* name;
    std::vector<unsigned char> wav;
    std::uint32_t sample_count;
  };
  // The expected count for this clip is 2'000, so samples are counted over both channels and not
  // as 1'000 frames.
  const auto stereo = wav_of(std::vector<std::int16_t>(2'000, 7), audio::WavSpec{2, 16'000, 16});
  const auto cd_rate = wav_of(std::vector<std::int16_t>(4'410, 3), audio::WavSpec{1, 44'100, 16});
  // 30 bytes are fewer than the 44 of a WAV header, yet the clip is still sent unchanged and its
  // sample count is reported as 1, not 0.
  const std::vector<unsigned char> damaged(30, 0xAB);
  const Case cases[] = {
      {"44.1 kHz", cd_rate, 4'410},
      {"two channels", stereo, 2'000},
      {"30 bytes that are no WAV", damaged, 1},
  };
  test::DirectStt fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = direct::transcribe_with_scribe(c.wav, with_language("auto"), fake.issue_token(), "scribe_v2",
                                                 target_of(fake));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->sample_count, c.sample_count);
    const auto req = fake.requests().back();
    // No file_format part goes along, since the bytes are a WAV and not bare samples, and "auto"
    // adds no language_code.
    EXPECT_THAT(req.part_names(), ElementsAre("file", "model_id"));
    EXPECT_EQ(req.part("file")->filename, "clip.wav");
    EXPECT_EQ(req.part("file")->content_type, "audio/wav");
    EXPECT_EQ(req.part("file")->content, std::string(c.wav.begin(), c.wav.end()));
  }
}

TEST(DirectUpload, TheModesLanguageGivesTheLanguageCode) {
  struct Case {
    std::string language;
    std::optional<std::string> code;
  };
  // "auto" in either case and blank text give no code. Otherwise the region after - or _ is
  // dropped and the rest is lowercased, beyond ASCII too. Spaces are not trimmed before the
  // comparison with "auto", so " auto" passes through as a code.
  const Case cases[] = {
      {"auto", {}},        {"AUTO", {}},        {"", {}},          {"  ", {}},
      {" auto", " auto"},  {"en-US", "en"},     {"en_US", "en"},   {"zh-CN", "zh"},
      {"zh_CN", "zh"},     {"DE", "de"},        {"\xC3\x89S", "\xC3\xA9s"},  // ÉS -> és
  };
  test::DirectStt fake;
  for (const Case& c : cases) {
    SCOPED_TRACE("language '" + c.language + "'");
    EXPECT_EQ(direct::scribe_language_code(c.language), c.code);
  }
  // The part is present only with a code.
  for (const Case& c : {cases[0], cases[5]}) {
    // The two cases are picked by position, "auto" without a code and "en-US" with one, so a row
    // inserted before them changes what is tested here.
    auto result = direct::transcribe_with_scribe(wav_of(std::vector<std::int16_t>(16'000, 1)),
                                                 with_language(c.language), fake.issue_token(), "m", target_of(fake));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(fake.requests().back().part("language_code") != nullptr, c.code.has_value());
  }
}

TEST(DirectUpload, TheAnswerIsReadOrRefused) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> transcript;  // none: the server failure
    // Compared only when a transcript is expected; a refused answer has no result to hold a
    // duration.
    std::optional<double> duration;
    std::string logged;  // on stderr, or nothing
  };
  // The log line is matched whole, so it may give the body's length but none of its text.
  const std::string body120(120, 'x');
  // A missing field is tolerated and a wrong type is not: without "text" the transcript is empty,
  // but a null "text" or "words" refuses the whole answer. A word whose end is null or absent is
  // skipped, so 0.4, null and 1.25 give 1.25, while an end sent as a string refuses the answer.
  const Case cases[] = {
      {"largest word end", 200, R"({"text":"a b c","words":[{"end":0.4},{"end":null},{"end":1.25},{"text":"x"}]})",
       "a b c", 1.25, ""},
      {"ends in any order", 200, R"({"text":"t","words":[{"end":2.5},{"end":1.0}]})", "t", 2.5, ""},
      {"empty words", 200, R"({"text":" kept as sent ","words":[]})", " kept as sent ", std::nullopt, ""},
      {"no words", 200, R"({"text":"x","language_code":"en"})", "x", std::nullopt, ""},
      {"no text", 200, R"({"words":[{"end":1}]})", "", 1.0, ""},
      {"text null", 200, R"({"text":null})", std::nullopt, std::nullopt, ""},
      {"words null", 200, R"({"text":"x","words":null})", std::nullopt, std::nullopt, ""},
      {"end not a number", 200, R"({"text":"x","words":[{"end":"1"}]})", std::nullopt, std::nullopt, ""},
      {"not JSON", 200, "<html>", std::nullopt, std::nullopt, ""},
      {"empty body", 200, "", std::nullopt, std::nullopt, ""},
      {"401 with 120 bytes", 401, body120, std::nullopt, std::nullopt, "[voxkite] Scribe status=401 body_len=120"},
      {"503", 503, "", std::nullopt, std::nullopt, "[voxkite] Scribe status=503 body_len=0"},
  };
  test::DirectStt fake;
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.push_reply({c.status, c.body, "application/json"});
    // Created anew for each case, so that a line logged by one case is not counted in the next.
    test::LogCapture logs;
    auto result = direct::transcribe_with_scribe(wav_of(std::vector<std::int16_t>(16'000, 1)), with_language("en"),
                                                 fake.issue_token(), "scribe_v2", target_of(fake));
    if (c.transcript) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->transcript, *c.transcript);
      EXPECT_EQ(result->audio_duration_seconds, c.duration);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), api::server_failure());  // no code, Retry and Cancel
    }
    // Answers with status 200 that cannot be read are refused without a log line; only the error
    // statuses in the table write one.
    if (c.logged.empty())
      EXPECT_TRUE(logs.lines().empty());
    else
      EXPECT_THAT(logs.err(), ElementsAre(c.logged));
    EXPECT_EQ(fake.count(), ++sent);  // never repeated
  }
}

TEST(DirectUpload, NoAnswerInTimeOrNoServerIsNoConnection) {
  test::DirectStt slow;
  // The answer is held back for 1'500 ms against a limit of 300 ms, so the upload gives up well
  // before it comes.
  slow.push_reply({200, R"({"text":"late"})", "application/json", 1'500ms});
  auto target = target_of(slow);
  target.timeout = 300ms;
  test::LogCapture logs;
  const auto wav = wav_of(std::vector<std::int16_t>(16'000, 1));
  auto late = direct::transcribe_with_scribe(wav, with_language("en"), slow.issue_token(), "scribe_v2", target);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), api::connection_failure());

  std::string origin;
  {
    test::DirectStt gone;
    origin = gone.origin();
  }
  direct::DirectTarget closed;
  closed.origin = origin;
  auto refused = direct::transcribe_with_scribe(wav, with_language("en"), "tok", "scribe_v2", closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), api::connection_failure());
  // The user is told "No connection"; each failure's cause is in its own line.
  const auto lines = logs.lines();
  // One capture spans both uploads, so two lines mean one for the timeout and one for the refused
  // connection.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [is_err, l] : lines) EXPECT_TRUE(is_err && l.starts_with("[voxkite] Scribe transport error: ")) << l;
}

}  // namespace
}  // namespace voxkite
