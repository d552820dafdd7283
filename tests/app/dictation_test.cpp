// Dictation in the built program, driven only from outside: a signed-in user (the
// session restored from the stand-in) with a GTK entry in front holds right Alt (or
// presses the toggle shortcut), speaks into the virtual microphone and lets go; the
// polished text from the maker's API stand-in appears in the entry, the clipboard
// holds what it held before, history.json has the entry and standard output the
// timing summary, on whichever road the service picks (its own endpoint, the
// realtime stream or the direct upload). Escape during the hold sends nothing; a
// window switch before the result leaves the text on the clipboard with a notice; the
// polish shortcut replaces a selection in a text view with its polished form. On a
// German layout the physical right Alt key (AltGr there) dictates the same way.
// display: private
// lock: loopback-ports
#include "tests/support/app_session.hpp"
#include "tests/support/dictation_helpers.hpp"
#include "tests/support/loopback_services.hpp"
#include "tests/support/physical_keyboard.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using namespace voxkite::test;

namespace {

const bool target_mode = run_target_if_asked();

constexpr const char* kSummaryEnd = "[voxkite] ---\n";  // a dictation summary's last line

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
    if (!program->wait_log("[zerin] overlay compositor primed", 60s)) {
      skipped_ = "the dictation setup is not wired into the program (no \"[zerin] overlay compositor primed\")";
      return false;
    }
    EXPECT_TRUE(wait_shortcuts_registered(*program, 60s)) << program->log();
    return true;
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
  // Starts the recording, plays the speech once the microphone is recording (on a busy
  // machine it opens late, and speech played before would be lost), stops it.
  void (*speak)(Dictation&, const std::filesystem::path&);
};

const Road kRoads[] = {
    {"push to talk (right Alt held)",
     [](Dictation& d, const std::filesystem::path& wav) {
       d.keys.press(key::kAltRight);
       EXPECT_TRUE(d.tray->offers("Stop Recording")) << d.program->log();
       play_into_microphone(wav);
       d.keys.release(key::kAltRight);
     }},
    {"toggle shortcut (Ctrl+Shift+Space twice)",
     [](Dictation& d, const std::filesystem::path& wav) {
       d.keys.chord({key::kControlLeft, key::kShiftLeft, key::kSpace});
       EXPECT_TRUE(d.tray->offers("Stop Recording")) << d.program->log();
       play_into_microphone(wav);
       d.keys.chord({key::kControlLeft, key::kShiftLeft, key::kSpace});
     }},
};

TEST_F(Dictation, ThePolishedTextLandsInTheEntryAndTheClipboardComesBack) {
  START_OR_SKIP();
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    entry->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return entry->text().value_or("") == ""; }, 5s));
    services.api.clear_log();
    services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
    set_clipboard(kUsersClipboard);
    const std::size_t summaries = program->count("[voxkite] --- this dictation ---");
    const std::size_t summary_ends = program->count(kSummaryEnd);

    road.speak(*this, wav);

    ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
        << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
    ASSERT_EQ(services.api.count("POST", "/v1/dictate"), 1u);
    auto upload = services.api.requests_to("POST", "/v1/dictate").front();
    ASSERT_NE(upload.part("audio"), nullptr);
    EXPECT_TRUE(upload.part("audio")->content.starts_with("RIFF")) << "the clip goes up as WAV";
    EXPECT_TRUE(upload.header("Authorization").starts_with("Bearer "));

    EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s))
        << "clipboard: '" << clipboard_text().value_or("<none>") << "'";
    // This dictation's summary, to its last line (the last dictation's lines are there
    // already: waiting for one of them could return before this summary was written).
    EXPECT_TRUE(program->wait_log_count(kSummaryEnd, summary_ends + 1, 10s)) << program->out();
    EXPECT_EQ(program->count("[voxkite] After you released the hotkey, the paste keys were sent in "), summaries + 1)
        << program->out();
    EXPECT_EQ(program->count("[voxkite] --- this dictation ---"), summaries + 1) << program->out();
    EXPECT_TRUE(program->logged("[voxkite] Speech-to-text: ")) << program->out();
    EXPECT_TRUE(program->logged("[voxkite] Request id: req_dictate_1.")) << program->out();
  }
  ASSERT_TRUE(pump_until([&] { return history().is_array() || history().is_object(); }, 10s));
  EXPECT_NE(history().dump().find(kPolished), std::string::npos) << history().dump();
}

// On a German layout right Alt is AltGr (ISO_Level3_Shift). Held on the physical key
// (keycode 108) it records as right Alt does on a US layout, and nothing of it reaches
// the entry: a letter typed during the hold arrives as typed ("q", not AltGr's "@"),
// and the dictation's text follows it, nothing else.
TEST_F(Dictation, OnAGermanLayoutThePhysicalRightAltKeyDictates) {
  // A load of a layout can fail when a server of another test session with the same
  // display number compiles one at the same moment (the servers share the compiled
  // file's name): it is tried again.
  struct Layout {
    static bool set(const char* name) {
      for (int attempt = 0; attempt < 5; ++attempt)
        if (run_command({"setxkbmap", "-layout", name}) == 0) return true;
      return false;
    }
    Layout() { ok = set("de"); }
    ~Layout() { set("us"); }
    bool ok = false;
  } layout;
  ASSERT_TRUE(layout.ok);
  START_OR_SKIP();
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
  PhysicalKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  constexpr unsigned kRightAltKey = 108;
  keyboard.press(kRightAltKey);
  EXPECT_TRUE(tray->offers("Stop Recording")) << program->log();
  constexpr unsigned kKeyQ = 24;
  keyboard.press(kKeyQ);
  keyboard.release(kKeyQ);
  ASSERT_TRUE(pump_until([&] { return !entry->text().value_or("").empty(); }, 10s)) << program->log();
  play_into_microphone(wav);
  keyboard.release(kRightAltKey);
  const std::string expected = std::string("q") + kPolished;
  ASSERT_TRUE(pump_until([&] { return entry->text() == expected; }, 30s))
      << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
  ASSERT_TRUE(program->wait_log("[voxkite] After you released the hotkey, the paste keys were sent in ", 10s));
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 1u);
  // Once the program says the paste is done, the entry still holds exactly that.
  EXPECT_EQ(entry->text(), expected);
}

// The paste keys on the layouts users set, one after the other while the program runs
// ("ru" alone has no key that types "v"; the program starts on it): each dictation
// lands once, the clipboard comes back, and the keyboard then types that layout's
// letters.
TEST_F(Dictation, OnEveryLayoutTheDictationLandsAndTheKeysTypeTheLayoutsLetters) {
  struct Layout {
    const char* name;
    std::vector<std::string> setxkbmap;
    const char* probe;  // what the key right of the home row's middle (US "y") types
  };
  const Layout layouts[] = {
      {"ru alone", {"setxkbmap", "-layout", "ru", "-variant", ""}, "\xd0\xbd"},  // н
      {"de", {"setxkbmap", "-layout", "de", "-variant", ""}, "z"},
      {"us(dvorak)", {"setxkbmap", "-layout", "us", "-variant", "dvorak"}, "f"},
  };
  // A load of a layout can fail when a server of another test session with the same
  // display number compiles one at the same moment: it is tried again.
  struct Back {
    static bool set(const std::vector<std::string>& command) {
      for (int attempt = 0; attempt < 5; ++attempt)
        if (run_command(command) == 0) return true;
      return false;
    }
    ~Back() { set({"setxkbmap", "-layout", "us", "-variant", ""}); }
  } back;
  auto set = &Back::set;
  // The program starts on the first layout, "ru" alone, where no key carries the
  // polish shortcut's letter: the shortcut is the key at the letter's US place, bound
  // without a word about another program.
  ASSERT_TRUE(set(layouts[0].setxkbmap));
  START_OR_SKIP();
  EXPECT_FALSE(program->logged("Hotkey already in use")) << program->log();
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  PhysicalKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  constexpr unsigned kRightAltKey = 108, kProbeKey = 29;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_TRUE(set(layout.setxkbmap));
    entry->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return entry->text().value_or("") == ""; }, 5s));
    services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
    set_clipboard(kUsersClipboard);
    keyboard.press(kRightAltKey);
    EXPECT_TRUE(tray->offers("Stop Recording")) << program->log();
    play_into_microphone(wav);
    keyboard.release(kRightAltKey);
    ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
        << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s))
        << "clipboard: '" << clipboard_text().value_or("<none>") << "'";
    keyboard.press(kProbeKey);
    keyboard.release(kProbeKey);
    EXPECT_TRUE(pump_until([&] { return entry->text() == std::string(kPolished) + layout.probe; }, 10s))
        << "entry: '" << entry->text().value_or("") << "'";
  }
  EXPECT_FALSE(program->logged("paste failed")) << program->log();
}

// The service picks the road of each recording with the speech-to-text token it
// hands out when the recording starts: a realtime token streams the audio to the
// realtime stand-in while the user speaks, a direct token sends the finished clip to
// the direct upload stand-in; either way the transcript is completed (polished) by
// "/v1/dictate/complete" and "/v1/dictate" is never called.
TEST_F(Dictation, TheLiveAndTheDirectRoadsAreTakenAsTheServiceChooses) {
  START_OR_SKIP();
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  constexpr const char* kDirectTranscript = "words from the direct stand in";
  struct Case {
    const char* name;
    const Road& trigger;
    bool live;
  };
  const Case cases[] = {{"live road, toggle shortcut", kRoads[1], true},
                        {"direct road, push to talk", kRoads[0], false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return entry->text().value_or("") == ""; }, 5s));
    services.api.clear_log();
    const std::size_t uploads = services.direct_stt.count();
    const std::size_t streams = services.realtime_stt.connection_count();
    std::string direct_token;
    if (c.live) {
      services.api.set_stt_token_reply({{"mode", "soniox_rt"}, {"token", "rt-token"}, {"stt_model", "stt-rt-v5"}});
    } else {
      services.direct_stt.set_transcript(kDirectTranscript);
      direct_token = services.direct_stt.issue_token();
      services.api.set_stt_token_reply({{"mode", "direct"}, {"token", direct_token}, {"stt_model", "scribe_v2"}});
    }
    services.api.push_reply("POST", "/v1/dictate/complete", dictate_reply(kPolished));
    const std::size_t summaries = program->count("[voxkite] --- this dictation ---");
    const std::size_t summary_ends = program->count(kSummaryEnd);

    c.trigger.speak(*this, wav);

    ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
        << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
    EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 0u);
    ASSERT_EQ(services.api.count("POST", "/v1/dictate/complete"), 1u);
    const auto completed = services.api.requests_to("POST", "/v1/dictate/complete").front().json();
    EXPECT_TRUE(services.api.requests_to("POST", "/v1/dictate/complete").front().header("Authorization").starts_with("Bearer "));
    // This dictation's summary, to its last line (the last dictation's lines are there
    // already: waiting for one of them could return before this summary was written).
    EXPECT_TRUE(program->wait_log_count(kSummaryEnd, summary_ends + 1, 10s)) << program->out();
    EXPECT_EQ(program->count("[voxkite] After you released the hotkey, the paste keys were sent in "), summaries + 1)
        << program->out();
    EXPECT_EQ(program->count("[voxkite] --- this dictation ---"), summaries + 1) << program->out();
    if (c.live) {
      ASSERT_EQ(services.realtime_stt.connection_count(), streams + 1) << program->log();
      const auto stream = services.realtime_stt.connections().back();
      EXPECT_TRUE(stream.config_ok) << stream.config.value_or("<no configuration>");
      EXPECT_GT(stream.audio_bytes, 16'000u) << "the speech was streamed";
      EXPECT_TRUE(stream.finalize_received);
      EXPECT_EQ(services.direct_stt.count(), uploads);
      EXPECT_NE(completed.value("transcript_native", "").find("Hello world"), std::string::npos) << completed.dump();
      EXPECT_TRUE(program->logged("Audio streamed to Soniox while you spoke.")) << program->out();
    } else {
      ASSERT_EQ(services.direct_stt.count(), uploads + 1) << program->log();
      const auto upload = services.direct_stt.requests().back();
      EXPECT_EQ(upload.query_token, direct_token);
      ASSERT_NE(upload.part("file"), nullptr);
      ASSERT_NE(upload.part("file_format"), nullptr) << "the clip goes up as raw samples";
      EXPECT_EQ(upload.part("file_format")->content, "pcm_s16le_16");
      EXPECT_GT(upload.part("file")->content.size(), 32'000u) << "at least a second of speech";
      EXPECT_EQ(services.realtime_stt.connection_count(), streams);
      EXPECT_EQ(completed.value("transcript_native", ""), kDirectTranscript) << completed.dump();
      EXPECT_TRUE(program->logged("straight to ElevenLabs.")) << program->out();
    }
  }
}

// Escape cancels a recording: pressed while right Alt is held it is the hook's (it
// must not reach the window manager as Alt+Escape: openbox's default binding lowers
// the window and takes the focus away), during a toggled recording the cancel
// shortcut's. Nothing is sent or inserted, and the next dictation still finds its
// window and pastes.
TEST_F(Dictation, EscapeCancelsTheRecordingAndSendsNothing) {
  START_OR_SKIP();
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  set_clipboard(kUsersClipboard);
  struct Case {
    const char* name;
    bool hold;  // right Alt held, else the toggle shortcut
  };
  const Case cases[] = {{"during the hold of right Alt", true},
                        {"during a recording started with the toggle shortcut", false}};
  std::size_t dictations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry->command("CLEAR");
    ASSERT_TRUE(pump_until([&] { return entry->text().value_or("") == ""; }, 5s));
    if (c.hold)
      keys.press(key::kAltRight);
    else
      keys.chord({key::kControlLeft, key::kShiftLeft, key::kSpace});
    ASSERT_TRUE(tray->offers("Stop Recording")) << program->log();
    play_into_microphone(wav);
    keys.tap(key::kEscape);
    if (c.hold) keys.release(key::kAltRight);
    ASSERT_TRUE(tray->offers("Start Recording")) << "the recording was not cancelled\n" << program->log();
    // A later dictation goes through, so the cancelled one is over by then and sent nothing.
    services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
    kRoads[0].speak(*this, wav);
    ++dictations;
    ASSERT_TRUE(pump_until([&] { return entry->text() == std::optional<std::string>(kPolished); }, 30s))
        << "entry: '" << entry->text().value_or("") << "'\n" << program->log();
    EXPECT_EQ(services.api.count("POST", "/v1/dictate"), dictations) << "the cancelled recording was sent";
    EXPECT_EQ(services.direct_stt.count() + services.realtime_stt.connection_count(), 0u);
    EXPECT_TRUE(program->wait_log_count("[voxkite] --- this dictation ---", dictations, 10s));
    EXPECT_EQ(program->count("[voxkite] --- this dictation ---"), dictations);
    EXPECT_FALSE(program->logged("[zerin] toast:show \"Copied to clipboard")) << program->log();
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s));
  }
  // The cancels leave no trace in the history: only the later dictations are there.
  const auto entries = [&] {
    const nlohmann::json h = history();
    return h.is_array() ? h : h.value("entries", nlohmann::json::array());
  };
  EXPECT_TRUE(pump_until([&] { return entries().size() >= dictations; }, 10s));
  EXPECT_EQ(entries().size(), dictations) << history().dump();
  // The hook holds Escape while right Alt is held, when the cancel shortcut registers:
  // that grab is the program's own, not another program's (openbox's Alt+Escape is).
  EXPECT_FALSE(program->logged("[zerin] failed to register cancel shortcut (Escape)")) << program->err();
  EXPECT_TRUE(program->logged("[zerin] failed to register cancel shortcut (Alt+Escape): held by another program (BadAccess)"))
      << program->err();
}

TEST_F(Dictation, AWindowSwitchBeforeTheResultLeavesTheTextOnTheClipboard) {
  START_OR_SKIP();
  auto entry = start_focused_entry();
  const auto wav = spoken_words(account.dir.path());
  services.api.hold("/v1/dictate");
  services.api.push_reply("POST", "/v1/dictate", dictate_reply(kPolished));
  kRoads[0].speak(*this, wav);
  ASSERT_TRUE(services.api.wait_for("POST", "/v1/dictate", 1, 30s)) << program->log();
  // Another window takes the focus while the service is still working.
  auto other = start_focused_entry();
  services.api.release("/v1/dictate");
  ASSERT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kPolished); }, 30s))
      << program->log();
  EXPECT_TRUE(program->wait_log("[zerin] toast:show \"Copied to clipboard — click a text field and paste.\"", 10s))
      << program->log();
  EXPECT_EQ(entry->text().value_or(""), "");
  EXPECT_EQ(other->text().value_or(""), "") << "the text went to a window the user did not dictate into";
}

// The polish shortcut on text selected in another application's text view: the
// selection goes to "/v1/polish" and its polished form replaces it; the clipboard
// holds what it held before and the history has the selection entry.
TEST_F(Dictation, ThePolishShortcutReplacesTheSelectionInATextView) {
  START_OR_SKIP();
  auto view = start_target("textview");
  ASSERT_TRUE(pump_until([&] { return view->ready(); }, 20s)) << "the text view did not get the focus";
  set_clipboard(kUsersClipboard);
  constexpr const char* kPolishedSelection = "Quick and brown";
  services.api.push_reply("POST", "/v1/polish",
                          {200, nlohmann::json{{"polished_english", kPolishedSelection}, {"request_id", "req_polish_1"}}.dump()});

  keys.chord({key::kControlLeft, key::kShiftLeft, key::kLetterE});

  ASSERT_TRUE(pump_until([&] { return view->text() == std::optional<std::string>("alpha Quick and brown omega"); }, 30s))
      << "text view: '" << view->text().value_or("<unchanged>") << "'\n" << program->log();
  ASSERT_EQ(services.api.count("POST", "/v1/polish"), 1u);
  EXPECT_EQ(services.api.requests_to("POST", "/v1/polish").front().json().value("transcript_native", ""), "quick brown");
  EXPECT_EQ(services.api.count("POST", "/v1/dictate"), 0u);
  EXPECT_TRUE(pump_until([&] { return clipboard_text() == std::optional<std::string>(kUsersClipboard); }, 10s))
      << "clipboard: '" << clipboard_text().value_or("<none>") << "'";
  ASSERT_TRUE(pump_until([&] { return history().dump().find(kPolishedSelection) != std::string::npos; }, 10s))
      << history().dump();
  const nlohmann::json entries = history().is_array() ? history() : history().value("entries", nlohmann::json::array());
  ASSERT_EQ(entries.size(), 1u) << history().dump();
  EXPECT_EQ(entries[0].value("kind", ""), "selection");
  EXPECT_EQ(entries[0].value("transcript_native", ""), "quick brown");
  EXPECT_EQ(entries[0].value("polished_text", ""), kPolishedSelection);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
