/*
 * Checks the guard that notices when a polished text echoes the user's instructions, as when a
 * request for an unknown language returns that language's name in place of a translation.
 * Instructions, output and transcript are cut into lower-case words, and words found in a shared
 * set of instruction words and language names are ignored. What remains of the instructions is
 * then sought in the output, unless the user said it. The last test covers the notice that names
 * the unavailable language.
 */
#include "src/speech/polish.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

using namespace voxkite::polish;

// Matching is by the whole code and its case. There is no fallback from a region to its language:
// pt-BR comes back as it is, and en-IN has a name only because it is listed itself.
TEST(LanguageNames, CodesAreMatchedExactly) {
  struct Case {
    const char* code;
    const char* name;
  };
  const Case cases[] = {
      {"auto", "the source language"},
      {"zh", "Chinese (Mandarin)"},
      {"zh-CN", "Chinese (Mandarin)"},
      {"zh-TW", "Chinese (Traditional)"},
      {"en-IN", "English"},
      {"en-US", "English"},
      {"en", "English"},
      {"mi", "M\xC4\x81ori"},
      {"nso", "Northern Sotho"},
      {"af", "Afrikaans"},
      {"zu", "Zulu"},
      {"hi", "Hindi"},
      {"hi-IN", "Hindi"},
      {"kea", "Kabuverdianu"},
      // Not in the table: returned unchanged.
      {"EN", "EN"},
      {"pt-BR", "pt-BR"},
      {"xx", "xx"},
      {"", ""},
      {"Auto", "Auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_name(c.code), c.name) << c.code;
}

TEST(LanguageWords, AsciiLetterRunsOfThreeOrMoreLowerCased) {
  using V = std::vector<std::string>;
  EXPECT_EQ(language_words("don't"), (V{"don"}));
  EXPECT_EQ(language_words("mp3 player"), (V{"player"}));
  EXPECT_EQ(language_words("Translate INTO spanish, please!"), (V{"translate", "into", "spanish", "please"}));
  EXPECT_EQ(language_words("M\xC4\x81ori"), (V{"ori"}));
  EXPECT_EQ(language_words("caf\xC3\xA9 au lait lait"), (V{"caf", "lait", "lait"}));
  EXPECT_EQ(language_words(""), V{});
}

TEST(LanguageWords, SetHoldsInstructionWordsAndLanguageNameWords) {
  const auto& set = language_word_set();
  for (const char* w : {"translate", "hinglish", "indian", "the", "but", "afrikaans", "zulu", "chinese", "mandarin",
                        "traditional", "northern", "sotho", "source", "language", "ori", "kabuverdianu", "luo",
                        "lao"})
    EXPECT_TRUE(set.contains(w)) << w;
  // "Spanish" is absent because the set holds lower case only, so callers must look up lowered
  // words. "maori" is absent because the name is spelt with a letter outside ASCII.
  for (const char* w : {"klingon", "m", "maori", "pirate", "Spanish", "tamil-in"}) EXPECT_FALSE(set.contains(w)) << w;
  // 100 instruction words; the 113 names add their distinct words beyond those.
  EXPECT_EQ(&set, &language_word_set());
}

TEST(LanguageWords, SetIsBuiltOnceAcrossThreads) {
  std::vector<std::future<const void*>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [] { return static_cast<const void*>(&language_word_set()); }));
  const void* first = calls[0].get();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
}

TEST(LanguageWords, SignificantWordsAreLongAndUnknown) {
  using V = std::vector<std::string>;
  auto words = language_words("Translate everything into Klingon with pirate flair and elvish");
  // "translate" and "everything" go because the set knows them. Five letters are enough to stay,
  // as "flair" shows, while a case of the echo guard shows that four are not.
  EXPECT_EQ(keep_significant_words(words, language_word_set()), (V{"klingon", "pirate", "flair", "elvish"}));
}

// With an unknown instruction word the user did not say, the guard fires in three situations: the
// output has at most two words, it opens with that word as a heading, or the word occurs at least
// twice. "Klingon: nuqneH jIH" has three words and one Klingon, so only the heading explains it.
// "This is Klingon for you" has four counted words, one Klingon and no heading, so it passes as
// ordinary text.
TEST(EchoGuard, Cases) {
  const std::string klingon = "Translate everything into Klingon";
  struct Case {
    const char* what;
    std::string output;
    std::string instructions;
    std::string transcript;
    bool fires;
  };
  // Most outputs have three or more counted words, which keeps the short-output rule from hiding
  // the one under test. Keep to that when adding heading or repeat cases.
  const Case cases[] = {
      {"known languages and instruction words only", "Spanish: hola amigo", "translate everything into Spanish",
       "hello friend", false},
      {"one-word output of the unknown language", "Klingon", klingon, "hello friend", true},
      {"two-word output", "Klingon text", klingon, "hello friend", true},
      {"heading with a colon", "Klingon: nuqneH jIH", klingon, "hello friend", true},
      {"once in the middle of a sentence", "This is Klingon for you", klingon, "hello friend", false},
      {"twice", "Klingon words and more Klingon words", klingon, "hello friend", true},
      {"twice, case differs", "KLINGON text and klingon again", klingon, "hello", true},
      {"the user said it", "Klingon", klingon, "say it in klingon please", false},
      {"the user said it, twice in output", "Klingon and Klingon", klingon, "I love Klingon", false},
      {"leading asterisks before the heading", "**Klingon: nuqneH jIH", klingon, "hello friend", true},
      {"markers mixed with white space", " # * _Klingon - nuqneH jIH", klingon, "hello friend", true},
      {"asterisks after the word", "Klingon**: nuqneH jIH", klingon, "hello friend", false},
      {"full stop after the word", "Klingon. nuqneH jIH tlhIngan", klingon, "hello friend", false},
      {"spaces and tab before the colon", "Klingon \t: nuqneH jIH", klingon, "hello friend", true},
      {"pipe delimiter", "Klingon | nuqneH jIH", klingon, "hello", true},
      {"line feed delimiter", "Klingon\nnuqneH jIH", klingon, "hello", true},
      {"en dash delimiter", "Klingon \xE2\x80\x93 nuqneH jIH", klingon, "hello", true},
      {"em dash delimiter", "Klingon\xE2\x80\x94nuqneH jIH", klingon, "hello", true},
      {"delimiter with only blank after it", "Klingon:   \n", klingon, "hello", true /* one word */},
      {"heading with nothing after, three words", "nuqneH jIH Klingon:", klingon, "hello", false},
      {"word glued into a longer word at start", "Klingonese: nuqneH jIH", klingon, "hello", false},
      {"blank output", "   ", klingon, "hello", false},
      {"blank instructions", "Klingon", " \n", "hello", false},
      {"output without words", "123 !!", klingon, "hello", false},
      {"digits split words", "Klingon2 Klingon3", klingon, "hello", true},
      {"short unknown words are not significant", "Vulc", "translate into Vulc", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(echoes_instruction_words(c.output, c.instructions, c.transcript), c.fires) << c.what;
}

TEST(EchoGuard, HeadingNeedsTextAfterTheDelimiter) {
  // Three or more words (of 3 letters or more), so only the heading rule could fire.
  const std::string instr = "Rewrite into Klingon";
  EXPECT_TRUE(echoes_instruction_words("Klingon: abc def", instr, ""));
  // The colon is there, but the word does not open the output, so this is no heading.
  EXPECT_FALSE(echoes_instruction_words("abc def Klingon:", instr, ""));
  EXPECT_FALSE(echoes_instruction_words("xyz abc Klingon", instr, ""));
  // Words shorter than 3 letters do not count: this output has one word, so it fires.
  EXPECT_TRUE(echoes_instruction_words("a b Klingon c", instr, ""));
}

TEST(EchoGuard, UnavailableLanguageNotice) {
  const std::string tail = " isn't available \xE2\x80\x94 pasted what you said. Check the Active mode's AI instructions.";
  // The notice takes the first unknown word of the instructions in the user's own spelling, so
  // KLINGON keeps its capitals and Vulcan, coming later, is not mentioned. If the set knows all
  // the words, or there are none, it falls back to "That language".
  EXPECT_EQ(language_unavailable_message("translate everything into Klingon"), "Klingon" + tail);
  EXPECT_EQ(language_unavailable_message("Translate into KLINGON, then Vulcan"), "KLINGON" + tail);
  EXPECT_EQ(language_unavailable_message("translate everything into Spanish"), "That language" + tail);
  EXPECT_EQ(language_unavailable_message(""), "That language" + tail);
  // 20 letters stay whole; 24 become 19 and an ellipsis.
  EXPECT_EQ(language_unavailable_message("into Abcdefghijklmnopqrst"), "Abcdefghijklmnopqrst" + tail);
  // The 19 letters and the ellipsis make 20 characters again, so the name shown never exceeds the
  // limit that the previous case just meets.
  EXPECT_EQ(language_unavailable_message("into Abcdefghijklmnopqrstuvwx"), "Abcdefghijklmnopqrs\xE2\x80\xA6" + tail);
  // Words are letter runs: "Klingon's" gives Klingon.
  EXPECT_EQ(language_unavailable_message("use Klingon's grammar"), "Klingon" + tail);
}
