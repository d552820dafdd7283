/*
 * Tests whether a rewritten text repeats words of its instructions that the speaker did not say,
 * and words the notice for a language that isn't available. Both work from one set of known words,
 * built on first use from the instruction words and the language names, and treat longer words
 * outside it as telling. The echo test looks for such words in the output and the transcript; the
 * notice names the first one. Words are runs of ASCII letters, so other bytes end a word.
 */
#include "src/speech/polish.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace voxkite::polish {
namespace {

// Language codes and their English names, in the order the set is built from.
constexpr std::array<std::pair<std::string_view, std::string_view>, 113> kLanguages = {{
    {"af", "Afrikaans"},
    {"am", "Amharic"},
    {"ar", "Arabic"},
    {"hy", "Armenian"},
    {"as", "Assamese"},
    {"ast", "Asturian"},
    {"az", "Azerbaijani"},
    {"be", "Belarusian"},
    {"bn-IN", "Bengali"},
    {"bs", "Bosnian"},
    {"bg", "Bulgarian"},
    {"my", "Burmese"},
    {"yue", "Cantonese"},
    {"ca", "Catalan"},
    {"ceb", "Cebuano"},
    {"ny", "Chichewa"},
    {"zh-CN", "Chinese (Mandarin)"},
    {"hr", "Croatian"},
    {"cs", "Czech"},
    {"da", "Danish"},
    {"nl", "Dutch"},
    {"en-US", "English"},
    {"et", "Estonian"},
    {"fil", "Filipino"},
    {"fi", "Finnish"},
    {"fr-FR", "French"},
    {"ff", "Fulah"},
    {"gl", "Galician"},
    {"lg", "Ganda"},
    {"ka", "Georgian"},
    {"de-DE", "German"},
    {"el", "Greek"},
    {"gu-IN", "Gujarati"},
    {"ha", "Hausa"},
    {"he", "Hebrew"},
    {"hi-IN", "Hindi"},
    {"hu", "Hungarian"},
    {"is", "Icelandic"},
    {"ig", "Igbo"},
    {"id", "Indonesian"},
    {"ga", "Irish"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"jv", "Javanese"},
    {"kea", "Kabuverdianu"},
    {"kn", "Kannada"},
    {"kk", "Kazakh"},
    {"km", "Khmer"},
    {"ko", "Korean"},
    {"ku", "Kurdish"},
    {"ky", "Kyrgyz"},
    {"lo", "Lao"},
    {"lv", "Latvian"},
    {"ln", "Lingala"},
    {"lt", "Lithuanian"},
    {"luo", "Luo"},
    {"lb", "Luxembourgish"},
    {"mk", "Macedonian"},
    {"ms", "Malay"},
    {"ml-IN", "Malayalam"},
    {"mt", "Maltese"},
    {"mr", "Marathi"},
    {"mn", "Mongolian"},
    {"mi", "M\xC4\x81""ori"},
    {"ne", "Nepali"},
    {"nso", "Northern Sotho"},
    {"no", "Norwegian"},
    {"oc", "Occitan"},
    {"or", "Odia"},
    {"ps", "Pashto"},
    {"fa", "Persian"},
    {"pl", "Polish"},
    {"pt", "Portuguese"},
    {"pa", "Punjabi"},
    {"ro", "Romanian"},
    {"ru", "Russian"},
    {"sr", "Serbian"},
    {"sn", "Shona"},
    {"sd", "Sindhi"},
    {"sk", "Slovak"},
    {"sl", "Slovenian"},
    {"so", "Somali"},
    {"es", "Spanish"},
    {"sw", "Swahili"},
    {"sv", "Swedish"},
    {"tg", "Tajik"},
    {"ta-IN", "Tamil"},
    {"te-IN", "Telugu"},
    {"th", "Thai"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"umb", "Umbundu"},
    {"ur", "Urdu"},
    {"uz", "Uzbek"},
    {"vi", "Vietnamese"},
    {"cy", "Welsh"},
    {"wo", "Wolof"},
    {"xh", "Xhosa"},
    {"yo", "Yoruba"},
    {"zu", "Zulu"},
    {"hi", "Hindi"},
    {"gu", "Gujarati"},
    {"ta", "Tamil"},
    {"te", "Telugu"},
    {"ml", "Malayalam"},
    {"bn", "Bengali"},
    {"en", "English"},
    {"en-IN", "English"},
    {"fr", "French"},
    {"de", "German"},
    {"zh", "Chinese (Mandarin)"},
    {"zh-TW", "Chinese (Traditional)"},
    {"auto", "the source language"},
}};

// Words too ordinary in instructions to prove an echo. They enter the set as written and are
// looked up in lower case, so new entries must be lower-case ASCII letters, with the array size
// raised to match.
constexpr std::array<std::string_view, 100> kInstructionWords = {
    "translate", "translation", "translating", "translated", "rewrite", "rewriting", "rewritten", "rewrites",
    "polish", "polishing", "polished", "cleanup", "clean", "format", "reformat", "reformatting", "output",
    "language", "languages", "transcript", "transcription", "message", "text", "into", "from", "only", "keep",
    "source", "same", "original", "grammar", "punctuation", "wording", "filler", "words", "please", "make",
    "write", "written", "professional", "casual", "concise", "email", "slack", "dictation", "speaker",
    "spoken", "voice", "native", "paragraph", "paragraphs", "sentence", "sentences", "everything", "fluent",
    "natural", "clear", "simple", "this", "that", "with", "your", "their", "what", "when", "below", "above",
    "always", "never", "just", "like", "using", "use", "used", "mode", "instructions", "instruction",
    "custom", "style", "tone", "formal", "informal", "friendly", "brief", "direct", "client", "team", "chat",
    "reply", "the", "and", "for", "not", "but", "hinglish", "tanglish", "farsi", "british", "american",
    "indian",
};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Every maximal run of ASCII letters, as written.
std::vector<std::string_view> raw_words(std::string_view text) {
  // The results point into the caller's text, which must outlive them. A non-ASCII letter splits a
  // word: Māori gives M and ori.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_ascii_letter(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_ascii_letter(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Skips, in any mix, leading white space and the markers a heading may carry.
std::string_view strip_heading_markers(std::string_view s) {
  for (;;) {
    std::string_view trimmed = text::trim(s);  // a view into s
    if (trimmed.empty()) return {};
    // Only the front is cut; trim's shortened end is not taken over. Each pass then removes one
    // marker, so the loop ends at other text or at nothing.
    s.remove_prefix(static_cast<std::size_t>(trimmed.data() - s.data()));
    char c = s.front();
    if (c != '"' && c != '#' && c != '\'' && c != '*' && c != '_' && c != '`') return s;
    s.remove_prefix(1);
  }
}

bool starts_with_delimiter(std::string_view s, std::size_t& len) {
  if (s.empty()) return false;
  if (s[0] == ':' || s[0] == '-' || s[0] == '|' || s[0] == '\n') {
    len = 1;
    return true;
  }
  // en dash U+2013 and em dash U+2014
  if (s.starts_with("\xE2\x80\x93") || s.starts_with("\xE2\x80\x94")) {
    // Each dash is three bytes in UTF-8, and the caller must skip the whole of it.
    len = 3;
    return true;
  }
  return false;
}

// The output opens with `word` (ignoring ASCII case) followed by optional spaces or
// tabs, a delimiter and some text: a heading made of an instruction word.
bool opens_as_heading(std::string_view output, std::string_view word) {
  // For the word pirate, **Pirate:** ahoy loses its stars, matches, meets the colon and has text
  // after it, so it counts. Pirates: ahoy fails, because an s stands where a delimiter must be.
  std::string_view s = strip_heading_markers(output);
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(word[i])) return false;
  s.remove_prefix(word.size());
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::size_t len = 0;
  if (!starts_with_delimiter(s, len)) return false;
  // A heading with nothing after it does not count.
  return !text::is_blank(s.substr(len));
}

}  // namespace

// The match is exact, case included; an unknown code comes back as its own name.
std::string language_name(std::string_view code) {
  for (auto [c, name] : kLanguages)
    if (c == code) return std::string(name);
  return std::string(code);
}

// Lower-cased words of at least three letters, in order and with repeats, which the echo test
// counts.
std::vector<std::string> language_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : raw_words(text))
    if (w.size() >= 3) out.push_back(lower(w));
  return out;
}

// Keeps words of five letters or more that are not in the set. They must already be lower case, as
// the set's entries are.
std::vector<std::string> keep_significant_words(const std::vector<std::string>& words,
                                                 const std::unordered_set<std::string>& set) {
  std::vector<std::string> out;
  for (const auto& w : words)
    if (w.size() > 4 && !set.contains(w)) out.push_back(w);
  return out;
}

const std::unordered_set<std::string>& language_word_set() {
  // Function-local statics are initialised once; other first callers wait for it.
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    for (auto w : kInstructionWords) s.emplace(w);
    // Names are split like other text: zh-CN adds chinese and mandarin, not the code itself.
    for (auto [code, name] : kLanguages)
      for (auto& w : language_words(language_name(code))) s.insert(std::move(w));
    return s;
  }();
  return set;
}

bool echoes_instruction_words(std::string_view output, std::string_view instructions, std::string_view transcript) {
  std::string_view out = text::trim(output);
  std::string_view instr = text::trim(instructions);
  if (out.empty() || instr.empty()) return false;
  auto significant = keep_significant_words(language_words(instr), language_word_set());
  // Instructions made only of known words, such as Translate to Tamil, can't give an echo.
  if (significant.empty()) return false;
  auto output_words = language_words(out);
  if (output_words.empty()) return false;
  auto spoken_list = language_words(transcript);
  std::unordered_set<std::string> spoken(spoken_list.begin(), spoken_list.end());
  for (const auto& w : significant) {
    // A word from the transcript may rightly appear in the output, so it proves nothing.
    if (spoken.contains(w)) continue;
    std::size_t n = 0;
    for (const auto& o : output_words) n += (o == w);
    if (n >= 2) return true;
    // output_words leaves out words under three letters, so Klingon it is counts as one word here.
    if (n == 1 && output_words.size() < 3) return true;
    if (n == 1 && opens_as_heading(out, w)) return true;
  }
  return false;
}

std::string language_unavailable_message(std::string_view instructions) {
  const auto& set = language_word_set();
  for (auto w : raw_words(instructions)) {
    // The same five-letter limit as in keep_significant_words, applied to the word as written so
    // that the notice keeps its capitals.
    if (w.size() < 5 || set.contains(lower(w))) continue;
    // The word holds only ASCII letters, so the cut can't split a character: 20 letters stay
    // whole, 21 become 19 and an ellipsis.
    std::string name = w.size() <= 20 ? std::string(w) : std::string(w.substr(0, 19)) + "\xE2\x80\xA6";
    return name + " isn't available \xE2\x80\x94 pasted what you said. Check the Active mode's AI instructions.";
  }
  return "That language isn't available \xE2\x80\x94 pasted what you said. Check the Active mode's AI instructions.";
}

}  // namespace voxkite::polish
