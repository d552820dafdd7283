// The realtime client's configuration message, server-message reading and
// transcript assembly.
#include "src/speech/soniox_rt.hpp"

#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace voxkite {
namespace {

using namespace api;
using soniox::Step;
using soniox::Transcript;
using Json = nlohmann::json;

// The language setting leads to one of three results: a strict hint for one language, the general
// context for automatic detection, or neither when the code is unknown.
TEST(RealtimeConfig, LanguagePicksHintsOrTheAutomaticContext) {
  struct Case {
    std::string language;
    std::optional<std::string> hint;
    bool context;
  };
  // Blank text and "auto" in any capitals mean automatic, with spaces around it ignored. Otherwise
  // the region is cut off and the rest made lower case, so pt_BR and PT-br both give "pt", and fil
  // is sent as "tl". Codes are not trimmed: " en" matches nothing and gets neither hint nor
  // context, just like xx.
  const Case cases[] = {
      {"auto", {}, true},    {"AUTO", {}, true},    {"  Auto ", {}, true}, {"", {}, true},
      {"   ", {}, true},     {"pt_BR", "pt", false}, {"PT-br", "pt", false}, {"fil", "tl", false},
      {"fil_PH", "tl", false}, {"xx", {}, false},   {" en", {}, false},    {"en", "en", false},
      {"DE", "de", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("language '" + c.language + "'");
    const Json config = soniox::soniox_start_config("tok", "stt-rt-v5", c.language);
    EXPECT_EQ(config.contains("context"), c.context);
    // The hint and its strict flag belong together: both are sent or both are absent.
    if (c.hint) {
      EXPECT_EQ(config.at("language_hints"), Json::array({*c.hint}));
      EXPECT_EQ(config.at("language_hints_strict"), true);
    } else {
      EXPECT_FALSE(config.contains("language_hints"));
      EXPECT_FALSE(config.contains("language_hints_strict"));
    }
  }
}

// The whole text is compared, so an added, missing or renamed key fails. The keys come out in
// alphabetical order, as nlohmann::json sorts the members of an object by default.
TEST(RealtimeConfig, WireTextKeepsTheServiceKeyOrder) {
  // The model is given as blanks, and the message falls back to stt-rt-v5.
  const std::string text = soniox::soniox_start_config("tok", "   ", "auto").dump();
  EXPECT_EQ(text,
            R"({"api_key":"tok","audio_format":"pcm_s16le","context":{"general":[)"
            R"({"key":"language","value":"Hindi written in Devanagari script, not Urdu in Perso-Arabic script"},)"
            R"({"key":"instructions","value":"Hindi and Urdu are the same spoken language. Transcribe Hindustani )"
            R"(speech as Hindi in Devanagari script, never as Urdu in Perso-Arabic script. Transcribe every other )"
            R"(language exactly as spoken."}]},"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
  // A model that is given is passed on as it is, and with a language hint the context is left out.
  EXPECT_EQ(soniox::soniox_start_config("tok", "stt-rt-v4", "en").dump(),
            R"({"api_key":"tok","audio_format":"pcm_s16le","language_hints":["en"],"language_hints_strict":true,)"
            R"("model":"stt-rt-v4","num_channels":1,"sample_rate":16000})");
}

// Encrypted addresses may name any host; plain ws is accepted for the loopback address and refused
// for a remote one.
TEST(RealtimeEndpoint, PlainWebsocketOnlyToThisMachine) {
  auto wss = soniox::parse_endpoint("wss://stt-rt.example.com/transcribe-websocket");
  ASSERT_TRUE(wss.has_value());
  EXPECT_TRUE(wss->tls);
  EXPECT_EQ(wss->host, "stt-rt.example.com");
  // The address has no port, so 443, the default for wss, is filled in.
  EXPECT_EQ(wss->port, 443);
  EXPECT_EQ(wss->target, "/transcribe-websocket");
  auto local = soniox::parse_endpoint("ws://127.0.0.1:4567/transcribe-websocket");
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->tls);
  EXPECT_EQ(local->port, 4567);
  // In order: plain ws to a remote host, a scheme that is not a websocket, an empty host, a port
  // above 65535 and a port with a letter in it.
  for (const char* bad : {"ws://stt-rt.example.com/transcribe-websocket", "https://stt-rt.example.com/x",
                          "wss://:443/x", "wss://host:99999/x", "wss://host:12a/x"})
    EXPECT_FALSE(soniox::parse_endpoint(bad).has_value()) << bad;
}

soniox::Token tok(const std::string& text, bool is_final) { return soniox::Token{text, is_final}; }

// One transcript is carried through the whole test, so the messages build on each other and their
// order matters.
TEST(RealtimeMessages, ProvisionalTokensAreReplacedFinalOnesKept) {
  Transcript t;
  ASSERT_EQ(soniox::parse_soniox_message(R"({"tokens":[{"text":"Hel","is_final":false}]})", t), Step::Continue);
  ASSERT_EQ(soniox::parse_soniox_message(R"({"tokens":[{"text":"Hello","is_final":false}],"total_audio_proc_ms":40})", t),
            Step::Continue);
  // The second provisional list replaces the first. Appending would give "HelHello".
  EXPECT_EQ(soniox::soniox_transcript_text(t.final_tokens, t.provisional_tokens), "Hello");
  EXPECT_EQ(t.progress.total_audio_proc_ms, 40u);
  // No token list: both lists stay.
  ASSERT_EQ(soniox::parse_soniox_message(R"({"final_audio_proc_ms":30})", t), Step::Continue);
  EXPECT_EQ(t.provisional_tokens.size(), 1u);
  EXPECT_EQ(t.progress.final_audio_proc_ms, 30u);
  // Only final tokens: the provisional list empties.
  ASSERT_EQ(soniox::parse_soniox_message(R"({"tokens":[{"text":"Hello","is_final":true}]})", t), Step::Continue);
  EXPECT_TRUE(t.provisional_tokens.empty());
  ASSERT_EQ(soniox::parse_soniox_message(R"({"tokens":[{"text":" world","is_final":true},{"text":"<fin>","is_final":true}]})", t),
            Step::Continue);
  // The <fin> token sets the flag and is also kept in the final list; it is left out only when the
  // text is put together.
  EXPECT_TRUE(t.progress.fin_seen);
  EXPECT_EQ(soniox::soniox_transcript_text(t.final_tokens, t.provisional_tokens), "Hello world");
  // Unreadable messages change nothing; "finished" ends.
  for (const char* junk : {"not json", "[1,2]", R"({"tokens":"x","final_audio_proc_ms":-5})"})
    EXPECT_EQ(soniox::parse_soniox_message(junk, t), Step::Continue);
  // "Hello", " world" and the marker are the three. The unreadable messages added none, and the
  // negative time did not replace the 30.
  EXPECT_EQ(t.final_tokens.size(), 3u);
  EXPECT_EQ(t.progress.final_audio_proc_ms, 30u);
  EXPECT_EQ(soniox::parse_soniox_message(R"({"finished":true})", t), Step::End);
  // Only the boolean true ends the session; any other value under "finished" is passed over.
  EXPECT_EQ(soniox::parse_soniox_message(R"({"finished":"yes"})", t), Step::Continue);
}

// Tokens are reduced to a text and a flag, and a value of the wrong type falls back to empty text
// or to not final. The message as a whole is still read.
TEST(RealtimeMessages, OnlyTheTextAndFinalFlagOfATokenAreKept) {
  struct Case {
    const char* name;
    std::string message;
    soniox::Tokens final_tokens, provisional;
  };
  // A token 100,000 levels deep: 200 KB that once had to be copied recursively.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // In the second row five elements make five tokens: the first is final with empty text, and the
  // object with a list as text, the list, the bare string and the null each become an empty
  // provisional one. In the nesting row 61 brackets plus the message, its list and the token make
  // 64 levels, which is still read. The 100 brackets inside a text are more than that but do not
  // count, and the escaped quote does not end the text.
  const Case cases[] = {
      {"extra members are dropped",
       R"({"tokens":[{"text":"a","is_final":true,"start_ms":1,"speaker":"1","translation":{"x":[1,2]}}]})",
       {tok("a", true)}, {}},
      {"text that is not a text", R"({"tokens":[{"text":5,"is_final":true},{"text":["b"]},[],"c",null]})",
       {tok("", true)}, {tok("", false), tok("", false), tok("", false), tok("", false)}},
      {"is_final that is not a boolean", R"({"tokens":[{"text":"d","is_final":"true"},{"text":"e","is_final":1}]})",
       {}, {tok("d", false), tok("e", false)}},
      {"a container inside a token", R"({"tokens":[{"text":"f","is_final":true,"x":[[[{"y":[1]}]]]}]})",
       {tok("f", true)}, {}},
      {"a token that is a list", R"({"tokens":[[[["h"]]],{"text":"g"}]})", {}, {tok("", false), tok("g", false)}},
      {"nesting as deep as a message may be",
       R"({"tokens":[{"text":"i","x":)" + std::string(61, '[') + std::string(61, ']') + "}]}", {}, {tok("i", false)}},
      // Deeper than any message of the service: not read at all, like an unreadable one.
      {"a token nested deeper", R"({"tokens":[{"text":"f","is_final":true,"x":)" + deep + "}]}", {}, {}},
      {"a token that is a deep list", R"({"tokens":[)" + deep + R"(,{"text":"g"}]})", {}, {}},
      {"brackets inside a text do not count", R"({"tokens":[{"text":")" + std::string(100, '[') + R"(\"{","is_final":true}]})",
       {tok(std::string(100, '[') + "\"{", true)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t;
    // Too deep or malformed, the answer is still to continue: one odd message does not end the
    // session.
    ASSERT_EQ(soniox::parse_soniox_message(c.message, t), Step::Continue);
    EXPECT_EQ(t.final_tokens, c.final_tokens);
    EXPECT_EQ(t.provisional_tokens, c.provisional);
  }
  // A message that is itself one deep list is no object: it changes nothing.
  Transcript t;
  EXPECT_EQ(soniox::parse_soniox_message(deep, t), Step::Continue);
  EXPECT_TRUE(t.final_tokens.empty() && t.provisional_tokens.empty());
}

// The code picks the sentence and the offered actions. The server's own text goes to the log and
// never into the message shown.
TEST(RealtimeMessages, ErrorCodesBecomeSentencesAndTheServerTextIsOnlyLogged) {
  struct Case {
    std::string message;
    std::string_view sentence;
    ErrorActions actions;
    std::string logged;
  };
  // The code must be a whole number to be recognised: "429" as text gets the general failure and
  // not the rate limit sentence. A null code still makes the message an error, because the key is
  // present. A server text that is absent or not a string is logged as "unknown".
  const Case cases[] = {
      {R"({"error_code":413,"error_message":"audio too long"})", kAudioTooLong, ErrorActions::Ok, "audio too long"},
      {R"({"error_code":429,"error_message":"rate"})", kRateLimited, ErrorActions::Ok, "rate"},
      {R"({"error_code":"429"})", kServerFailure, ErrorActions::RetryCancel, "unknown"},
      {R"({"error_code":null,"error_message":7})", kServerFailure, ErrorActions::RetryCancel, "unknown"},
      {R"({"error_code":400.0,"error_message":"x"})", kServerFailure, ErrorActions::RetryCancel, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::LogCapture logs;
    Transcript t;
    auto step = soniox::parse_soniox_message(c.message, t);
    // A server error comes back as the error of the result, which keeps it apart from the normal
    // end of a session.
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message, c.sentence);
    EXPECT_EQ(step.error().actions, c.actions);
    EXPECT_FALSE(step.error().code.has_value());
    EXPECT_EQ(logs.err(), std::vector<std::string>{"[zerin] Soniox realtime error: " + c.logged});
  }
}

TEST(RealtimeMessages, TranscriptDropsMarkersAndTrims) {
  struct Case {
    soniox::Tokens final_tokens, provisional;
    std::string expected;
  };
  // Final tokens come first, then provisional ones, and the ends are trimmed after joining.
  // Markers are found in any capitals, also in the middle of a token. In the third row the spaces
  // around <Fin> go with it: "  a" and " b " join to "a b", where keeping them would leave three
  // spaces between the letters.
  const Case cases[] = {
      {{tok("Hello", true), tok(" world", true), tok("<fin>", true)}, {}, "Hello world"},
      {{tok("ok<END>", true)}, {}, "ok"},
      {{tok("  a", true), tok(" <Fin> ", true)}, {tok(" b ", false)}, "a b"},
      {{tok("", true), tok("", true)}, {tok(" c", false)}, "c"},
      {{tok("x<fin>y<end>z", true)}, {}, "xyz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(soniox::soniox_transcript_text(c.final_tokens, c.provisional), c.expected);
}

}  // namespace
}  // namespace voxkite
