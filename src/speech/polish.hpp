// The guard that keeps a polished result from echoing its instructions, and the
// language names it rests on. Pure text processing; the only shared state is the
// word set, built once on first use and read-only afterwards.
//
// A word is a maximal run of ASCII letters; every other character separates words.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace voxkite::polish {

// English name of a language code ("zh-TW" -> "Chinese (Traditional)", "auto" ->
// "the source language"); any other text comes back unchanged.
std::string language_name(std::string_view code);

// The words of a text, lower-cased, in order, duplicates kept, each of 3 letters or more.
std::vector<std::string> language_words(std::string_view text);

// The words longer than 4 letters that are not in the set, in order.
std::vector<std::string> keep_significant_words(const std::vector<std::string>& words,
                                                 const std::unordered_set<std::string>& set);

// The instruction words plus the words of every language name.
const std::unordered_set<std::string>& language_word_set();

// True when the polished output repeats a significant word of the instructions that
// the user did not say: twice, as the whole of a one- or two-word output, or as a
// heading at its start.
bool echoes_instruction_words(std::string_view output, std::string_view instructions, std::string_view transcript);

// The notice shown when the guard pasted the transcript instead.
std::string language_unavailable_message(std::string_view instructions);

}  // namespace voxkite::polish
