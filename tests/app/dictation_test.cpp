// Dictation in the built program, driven only from outside: a signed-in user (the
// session restored from the stand-in) with a GTK entry in front holds right Alt (or
// presses the toggle shortcut), speaks into the virtual microphone and lets go; the
// polished text from the maker's API stand-in appears in the entry, the clipboard
// holds what it held before, history.json has the entry and standard output the
// timing summary. Escape during the hold sends nothing; a window switch before the
// result leaves the text on the clipboard with a notice.
// display: private
// lock: loopback-ports
#include "tests/support/app_session.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

const bool target_mode = run_target_if_asked();

constexpr const char* kPolished = "Polished words from the stand-in.";
constexpr const char* kUsersClipboard = "what the user had copied";

// The maker's reply to the recording: a transcript and its rewritten form.
CannedReply dictate_reply(const std::string& polished) {
  return {200, nlohmann::json{{"transcript_native", "polished words from the stand in"},
                              {"transcript_english_raw", "polished words from the stand in"},
                              {"polished_english", polished},
                              {"detected_language", "en"},
                              {"request_id", "req_dictate_1"},
                              {"timings_ms", {{"stt", 120}, {"polish", 80}}}}
                  .dump()};
}

struct Dictation : ::testing::Test {
  UserAccount account;  // first: its bus daemon must not inherit the stand-ins' sockets
  LoopbackServices services;
  std::unique_ptr<TrayWatcher> tray;
  Keyboard keys;
  FakeUser user = services.add_user();
  std::unique_ptr<ProgramRun> program;

  void SetUp() override {
    ASSERT_FALSE(account.problem()) << *account.problem();
    ASSERT_TRUE(keys.ok());
    tray = std::make_unique<TrayWatcher>();
  }

  // Starts the signed-in program; false (with a skip) when this build has no dictation.
  bool start_signed_in() {
    // The same build answers the same way for every test of this program.
    if (skipped_) return false;
    services.save_session(account.app_data(), user);
    program = std::make_unique<ProgramRun>(account);
    EXPECT_TRUE(pump_until([&] { return tray->first_registered().has_value(); }, 60s)) << program->log();
    // The dictation setup primes the capsule once its windows and keys are in place.
    if (!program->wait_log("[zerin] overlay compositor primed", 20s)) {
      skipped_ = "the dictation setup is not wired into the program (no \"[zerin] overlay compositor primed\")";
      return false;
    }
    return true;
  }

  std::unique_ptr<Process> focused_entry() {
    auto entry = start_target("entry");
    EXPECT_TRUE(pump_until([&] { return entry->ready(); }, 20s)) << "the target entry did not get the focus";
    return entry;
  }

  std::filesystem::path speech() {
    auto file = speech_file(account.dir.path(), "polished words from the stand in");
    EXPECT_TRUE(file) << "espeak-ng could not make speech";
    return file.value_or("");
  }

  nlohmann::json history() const {
    auto text = voxkite::fs::read_file(account.user_folder(user.id) / "history.json");
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  static inline std::optional<std::string> skipped_;
};

#define START_OR_SKIP()                                \
  do {                                                 \
    if (!start_signed_in()) GTEST_SKIP() << *skipped_; \
  } while (0)

struct Road {
  const char* name;
  // Starts the recording, plays the speech, stops it.
  void (*speak)(Keyboard&, const std::filesystem::path&);
};

const Road kRoads[] = {
    {"push to talk (right Alt held)",
     [](Keyboard& k, const std::filesystem::path& wav) {
       k.press(key::kAltRight);
       play_into_microphone(wav);
       k.release(key::kAltRight);
     }},
    {"toggle shortcut (Ctrl+Shift+Space twice)",
     [](Keyboard& k, const std::filesystem::path& wav) {
       k.chord({key::kControlLeft, key::kShiftLeft, key::kSpace});
       play_into_microphone(wav);
       k.chord({key::kControlLeft, key::kShiftLeft, key::kSpace});
     }},
};

TEST_F(Dictation, ThePolishedTextLandsInTheEntryAndTheClipboardComesBack) {
  START_OR_SKIP();
  auto entry = focused_entry();
  const auto wav = speech();
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    entry->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return entry->text().value_or("") == ""; }, 5s));
    services.api.clear_log();
    services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
    set_clipboard(kUsersClipboard);
    const std::size_t summaries = program->count("[voxkite] --- this dictation ---");

    road.speak(keys, wav);

    ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
        << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
    ASSERT_EQ(services.api.count("POST", "/v1/dictate"), 1u);
    auto upload = services.api.requests_to("POST", "/v1/dictate").front();
    ASSERT_NE(upload.part("audio"), nullptr);
    EXPECT_TRUE(upload.part("audio")->content.starts_with("RIFF")) << "the clip goes up as WAV";
    EXPECT_TRUE(upload.header("Authorization").starts_with("Bearer "));

    EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s))
        << "clipboard: '" << clipboard_text().value_or("<none>") << "'";
    EXPECT_TRUE(program->wait_log("[voxkite] After you released the hotkey, the text was pasted in ", 10s));
    EXPECT_EQ(program->count("[voxkite] --- this dictation ---"), summaries + 1) << program->out();
    EXPECT_TRUE(program->logged("[voxkite] Speech-to-text: ")) << program->out();
    EXPECT_TRUE(program->logged("[voxkite] Request id: req_dictate_1.")) << program->out();
  }
  ASSERT_TRUE(pump_until([&] { return history().is_array() || history().is_object(); }, 10s));
  EXPECT_NE(history().dump().find(kPolished), std::string::npos) << history().dump();
}

// Escape while right Alt is held cancels; it must not reach the window manager as
// Alt+Escape (openbox's default binding lowers the window and takes the focus away),
// so the next dictation still finds its window and pastes.
TEST_F(Dictation, EscapeDuringTheHoldInsertsNothingAndSendsNothing) {
  START_OR_SKIP();
  auto entry = focused_entry();
  const auto wav = speech();
  set_clipboard(kUsersClipboard);
  keys.press(key::kAltRight);
  ASSERT_TRUE(program->wait_log(" (hotkey press).", 10s)) << program->log();
  play_into_microphone(wav);
  keys.tap(key::kEscape);
  keys.release(key::kAltRight);
  // A later dictation goes through, so the first one is over by then and sent nothing.
  services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
  kRoads[0].speak(keys, wav);
  ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
      << program->log();
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 1u) << "the cancelled recording was sent";
  EXPECT_EQ(program->count("[voxkite] --- this dictation ---"), 1u);
}

TEST_F(Dictation, AWindowSwitchBeforeTheResultLeavesTheTextOnTheClipboard) {
  START_OR_SKIP();
  auto entry = focused_entry();
  const auto wav = speech();
  services.api.hold("/v1/dictate");
  services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
  kRoads[0].speak(keys, wav);
  ASSERT_TRUE(services.api.wait_for("POST", "/v1/dictate", 1, 30s)) << program->log();
  // Another window takes the focus while the service is still working.
  auto other = focused_entry();
  services.api.release("/v1/dictate");
  ASSERT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kPolished); }, 30s))
      << program->log();
  EXPECT_TRUE(program->wait_log("[zerin] toast:show \"", 10s)) << program->out();
  EXPECT_EQ(entry->text().value_or(""), "");
  EXPECT_EQ(other->text().value_or(""), "") << "the text went to a window the user did not dictate into";
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
