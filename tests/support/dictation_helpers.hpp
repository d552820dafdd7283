// What the app tests of dictation share: the maker's reply to a recording, a focused
// GTK entry to dictate into, and the espeak-ng speech that the stand-in's reply
// pretends to have heard.
#pragma once

#include "tests/support/app_session.hpp"
#include "tests/fakes/maker_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace voxkite::test {

inline constexpr const char* kSpokenWords = "polished words from the stand in";
// The polished text the stand-in answers with, and what the user had on the clipboard.
inline constexpr const char* kPolished = "Polished words from the stand-in.";
inline constexpr const char* kUsersClipboard = "what the user had copied";

// The maker's reply to the recording: a transcript and its rewritten form.
inline CannedReply dictate_reply(const std::string& polished, const std::string& request_id = "req_dictate_1") {
  return {200, nlohmann::json{{"transcript_native", kSpokenWords},
                              {"transcript_english_raw", kSpokenWords},
                              {"polished_english", polished},
                              {"detected_language", "en"},
                              {"request_id", request_id},
                              {"timings_ms", {{"stt", 120}, {"polish", 80}}}}
                  .dump()};
}

// A GTK entry window of the test's own, once it has the keyboard focus.
inline std::unique_ptr<Process> start_focused_entry() {
  auto entry = start_target("entry");
  EXPECT_TRUE(pump_until([&] { return entry->ready(); }, std::chrono::seconds(20)))
      << "the target entry did not get the focus";
  return entry;
}

// Whether the program's toggle and polish shortcuts are grabbed (its default ones).
// They are registered once the first window has mapped, which a loaded machine can
// put after the capsule's priming: a chord pressed before reaches the focused window.
inline bool wait_shortcuts_registered(ProgramRun& program, std::chrono::milliseconds limit) {
  return program.wait_log("[zerin] registered global hotkey \"Ctrl+Shift+Space\" (toggle)", limit) &&
         program.wait_log("[zerin] registered global hotkey \"Ctrl+Shift+KeyE\" (polish selection)", limit);
}

// The spoken words as a WAV file in `folder` (made once).
inline std::filesystem::path spoken_words(const std::filesystem::path& folder) {
  auto file = speech_file(folder, kSpokenWords);
  EXPECT_TRUE(file) << "espeak-ng could not make speech";
  return file.value_or("");
}

}  // namespace voxkite::test
