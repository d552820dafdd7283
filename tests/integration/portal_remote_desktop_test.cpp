// bus: private
// The paste keys through the desktop portal's remote desktop, against a stand-in on
// the test session's bus that speaks the portal's interface: the consent given once
// is kept (its restore token in a private file, handed back at the next start), the
// keys arrive as evdev codes, and a refused or unanswered consent fails a dictation's
// key session at once, with the settings page's report saying how to allow it.
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "platform/portal/portal_remote_desktop.hpp"
#include "platform/session_facilities.hpp"
#include "tests/support/portal_stand_in.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

enum class Answer { Allow, Refuse, Never };

// Owns the portal's name on a connection of its own, served by a thread of its own.
struct StandInRemoteDesktop {
  Answer answer;
  std::string next_token;
  guint32 device_types = 3;  // keyboard and pointer
  guint32 version = 2;       // GNOME 43's and KDE 5.27's portals are version 1
  const std::string session = "/org/freedesktop/portal/desktop/session/standin/rd1";

  std::mutex mutex;
  std::string restore_token_asked;  // what SelectDevices was given
  guint32 persist_mode = 0;
  std::vector<std::pair<int, guint32>> keys;  // evdev code, state
  bool start_closed = false;                   // the unanswered dialog was taken down
  int starts = 0;                              // Start calls: dialogs shown
  int sessions = 0;                            // CreateSession calls

  // Last: it calls into the members above from its own thread.
  test::PortalStandIn portal{
      kXml,
      [this](GDBusConnection* c, const gchar* sender, const gchar* method, GVariant* params,
             GDBusMethodInvocation* call) { on_call(c, sender, method, params, call); },
      [this](const gchar* name) -> GVariant* {
        return g_variant_new_uint32(std::string(name) == "version" ? version : device_types);
      }};

  StandInRemoteDesktop(Answer a, std::string token, guint32 types = 3)
      : answer(a), next_token(std::move(token)), device_types(types) {}

  // A request object of the stand-in's own, so that Close reaches it.
  static void on_request_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant*, GDBusMethodInvocation* call, gpointer self) {
    auto* me = static_cast<StandInRemoteDesktop*>(self);
    if (std::string(method) == "Close") {
      std::lock_guard lock(me->mutex);
      me->start_closed = true;
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  void respond(GDBusConnection* c, const gchar* sender, const std::string& request, guint32 code,
               GVariant* results) {
    g_dbus_connection_emit_signal(c, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  void on_call(GDBusConnection* c, const gchar* sender, const std::string& method, GVariant* params,
               GDBusMethodInvocation* call) {
    if (method == "NotifyKeyboardKeycode") {
      gint32 code = 0;
      guint32 state = 0;
      g_variant_get(params, "(&o@a{sv}iu)", nullptr, nullptr, &code, &state);
      {
        std::lock_guard lock(mutex);
        keys.emplace_back(code, state);
      }
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string who = sender + 1;
    for (char& ch : who)
      if (ch == '.') ch = '_';
    const std::string request = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (method == "CreateSession") {
      {
        std::lock_guard lock(mutex);
        ++sessions;
      }
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    } else if (method == "SelectDevices") {
      std::lock_guard lock(mutex);
      const gchar* kept = nullptr;
      if (g_variant_lookup(options, "restore_token", "&s", &kept)) restore_token_asked = kept;
      g_variant_lookup(options, "persist_mode", "u", &persist_mode);
    }
    g_variant_unref(options);
    if (method == "Start") {
      {
        std::lock_guard lock(mutex);
        ++starts;
      }
      static const GDBusInterfaceVTable request_vtable = {on_request_call, nullptr, nullptr, {}};
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>", nullptr);
      g_dbus_connection_register_object(c, request.c_str(), info->interfaces[0], &request_vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    if (method != "Start") return respond(c, sender, request, 0, g_variant_builder_end(&results));
    Answer now;
    {
      std::lock_guard lock(mutex);
      now = answer;
    }
    switch (now) {
      case Answer::Allow:
        g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
        g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(next_token.c_str()));
        return respond(c, sender, request, 0, g_variant_builder_end(&results));
      case Answer::Refuse: return respond(c, sender, request, 1, g_variant_builder_end(&results));
      case Answer::Never: g_variant_builder_clear(&results); return;
    }
  }

  std::vector<std::pair<int, guint32>> keys_seen() {
    std::lock_guard lock(mutex);
    return keys;
  }
};

struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("voxkite-rd-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempFolder() { std::filesystem::remove_all(path); }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

constexpr int kShift = 42, kCtrl = 29, kV = 47;

TEST(PortalRemoteDesktop, TheConsentIsKeptForTheNextStartAndKeysGoAsKeycodes) {
  TempFolder folder;
  const auto token_file = folder.path / "remote-desktop-token";
  {
    StandInRemoteDesktop portal(Answer::Allow, "first-token");
    auto road = portal_remote_desktop_synth(token_file);
    ASSERT_TRUE(road) << road.error();
    ASSERT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::Ready);
    EXPECT_FALSE((*road)->limits_now());
    {
      std::lock_guard lock(portal.mutex);
      EXPECT_EQ(portal.restore_token_asked, "");  // nothing kept yet: the desktop asks
      EXPECT_EQ(portal.persist_mode, 2u);         // kept until the user revokes it
    }
    auto session = (*road)->open_session();
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->press(Key::Control));
    ASSERT_TRUE((*session)->click_character(U'V'));  // Shift+v in the keymap
    session->reset();                                // releases the Control still held
    // A lone Shift first: mutter loses a fresh session's first key.
    EXPECT_EQ(portal.keys_seen(), (std::vector<std::pair<int, guint32>>{{kShift, 1},
                                                                        {kShift, 0},
                                                                        {kCtrl, 1},
                                                                        {kShift, 1},
                                                                        {kV, 1},
                                                                        {kV, 0},
                                                                        {kShift, 0},
                                                                        {kCtrl, 0}}));
  }
  EXPECT_EQ(fs::read_file(token_file).value_or(""), "first-token\n");
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it lets the program send keys without asking

  // The next start hands the kept token back, and keeps the new one the portal gives.
  StandInRemoteDesktop portal(Answer::Allow, "second-token");
  auto road = portal_remote_desktop_synth(token_file);
  ASSERT_TRUE(road) << road.error();
  ASSERT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::Ready);
  {
    std::lock_guard lock(portal.mutex);
    EXPECT_EQ(portal.restore_token_asked, "first-token");
  }
  EXPECT_EQ(fs::read_file(token_file).value_or(""), "second-token\n");
}

// A portal that keeps no consent (version 1): GNOME's shows its dialog again at each
// start, which the report says; KDE's answers without one, so it says nothing.
TEST(PortalRemoteDesktop, AConsentNotKeptIsReportedOnlyWhereTheDesktopAsksAgain) {
  for (bool asks : {true, false}) {
    StandInRemoteDesktop portal(Answer::Allow, "");
    portal.version = 1;
    auto road = portal_remote_desktop_synth({}, RemoteDesktopLimits{.asks_at_each_start = asks});
    ASSERT_TRUE(road) << road.error();
    ASSERT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::Ready);
    auto now = (*road)->limits_now();
    EXPECT_EQ(now.has_value(), asks);
    if (now) EXPECT_NE(now->note.find("asks again at each start"), std::string::npos) << now->note;
  }
}

TEST(PortalRemoteDesktop, ARefusedConsentFailsTheKeySessionAndTheReportSaysHowToAllowIt) {
  TempFolder folder;
  const auto token_file = folder.path / "remote-desktop-token";
  StandInRemoteDesktop portal(Answer::Refuse, "unused");
  auto road = portal_remote_desktop_synth(token_file);
  ASSERT_TRUE(road) << road.error();
  ASSERT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::Refused);
  auto started = std::chrono::steady_clock::now();
  auto session = (*road)->open_session();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "the user did not allow VoxKite to send keys through the desktop portal");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);  // no wait once answered
  auto now = (*road)->limits_now();
  ASSERT_TRUE(now);
  EXPECT_NE(now->note.find("left on the clipboard"), std::string::npos) << now->note;
  EXPECT_NE(now->remedy.find("\"Allow remote interaction\""), std::string::npos) << now->remedy;
  EXPECT_FALSE(std::filesystem::exists(token_file));
  EXPECT_TRUE(portal.keys_seen().empty());
}

// What the road said through its events, in order. The road outlives its test (its
// thread keeps it) and may still speak when a later test's stand-in takes the bus
// name: what it says goes to a record it shares, never to a destroyed test's frame.
struct Heard {
  struct Record {
    std::mutex mutex;
    std::vector<std::string> said;
    void add(std::string s) {
      std::lock_guard lock(mutex);
      said.push_back(std::move(s));
    }
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<RoadEvents> events = std::make_shared<RoadEvents>();
  Heard() {
    events->on_changed([r = record](Facility f) { r->add("changed " + std::string(facility_key(f))); });
    events->on_about_to_ask([r = record](Facility f) { r->add("asking " + std::string(facility_key(f))); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(record->mutex);
    return record->said;
  }
};

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(PortalRemoteDesktop, AConsentNotYetGivenHoldsADictationBackOnlyBriefly) {
  StandInRemoteDesktop portal(Answer::Never, "unused");
  Heard heard;
  auto road = portal_remote_desktop_synth({}, RemoteDesktopLimits{.call = 2s, .consent = 1500ms, .session_wait = 100ms},
                                          heard.events);
  ASSERT_TRUE(road) << road.error();
  auto started = std::chrono::steady_clock::now();
  auto session = (*road)->open_session();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "the desktop is still asking whether VoxKite may send keys");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE((*road)->limits_now());
  EXPECT_NE((*road)->limits_now()->remedy.find("press Share"), std::string::npos);
  // The dialog nobody answers is given up on, and taken down; the report says so at once.
  EXPECT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::TimedOut);
  EXPECT_TRUE(within(2s, [&] {
    std::lock_guard lock(portal.mutex);
    return portal.start_closed;
  }));
  ASSERT_TRUE((*road)->limits_now());
  EXPECT_NE((*road)->limits_now()->note.find("asked again at your next dictation"), std::string::npos);
  const std::vector<std::string> first{"asking paste_keys", "changed paste_keys"};
  EXPECT_TRUE(within(2s, [&] { return heard.all() == first; })) << ::testing::PrintToString(heard.all());

  // Never silently lost: the next dictation that needs the keys asks again (and does
  // not wait for the answer).
  started = std::chrono::steady_clock::now();
  session = (*road)->open_session();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "the desktop is still asking whether VoxKite may send keys");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(within(5s, [&] {
    std::lock_guard lock(portal.mutex);
    return portal.starts == 2;
  }));
  EXPECT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::TimedOut);
  const std::vector<std::string> again{"asking paste_keys", "changed paste_keys", "changed paste_keys",
                                       "asking paste_keys", "changed paste_keys"};
  EXPECT_TRUE(within(2s, [&] { return heard.all() == again; })) << ::testing::PrintToString(heard.all());
}

// The dictation that asks again is the one the user answers: it waits for that
// answer (the dialog's own bound at most), where the question the road asked at its
// start held a dictation back only briefly.
TEST(PortalRemoteDesktop, TheDictationThatAsksAgainWaitsForTheAnswer) {
  StandInRemoteDesktop portal(Answer::Never, "token");
  auto road = portal_remote_desktop_synth({}, RemoteDesktopLimits{.call = 2s, .consent = 1500ms, .session_wait = 100ms});
  ASSERT_TRUE(road) << road.error();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*road)->await_consent()) << "the start's question holds no dictation";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::TimedOut);

  // Left unanswered again: the wait ends with the dialog, not before. A second
  // dictation meanwhile does not wait beside the first.
  started = std::chrono::steady_clock::now();
  std::atomic<bool> first_waited{false};
  std::thread first([&] { first_waited = (*road)->await_consent(); });
  ASSERT_TRUE(within(2s, [&] { return (*road)->state() == RemoteDesktopKeys::State::Asking; }));
  EXPECT_FALSE((*road)->await_consent()) << "a second dictation waited too";
  first.join();
  EXPECT_TRUE(first_waited.load());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  EXPECT_EQ((*road)->state(), RemoteDesktopKeys::State::TimedOut);

  // Allowed this time: the keys open for the same dictation.
  {
    std::lock_guard lock(portal.mutex);
    portal.answer = Answer::Allow;
  }
  EXPECT_TRUE((*road)->await_consent());
  EXPECT_EQ((*road)->state(), RemoteDesktopKeys::State::Ready);
  auto session = (*road)->open_session();
  ASSERT_TRUE(session) << session.error();
  session->reset();
  EXPECT_FALSE((*road)->await_consent()) << "nothing left to ask";
  std::lock_guard lock(portal.mutex);
  EXPECT_EQ(portal.starts, 3);
}

// Sees every Close call on the test's bus, as the bus routes it: whether it lets the
// bus start the portal the call is addressed to.
class CloseMonitor {
 public:
  struct Seen {
    std::string interface;
    bool may_start = false;
  };
  CloseMonitor() {
    bus_ = test::own_session_connection();
    filter_ = g_dbus_connection_add_filter(
        bus_,
        // The calls it sees are others' (a monitor must not answer them); the reply to
        // its own call goes on.
        +[](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) -> GDBusMessage* {
          if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
          if (g_strcmp0(g_dbus_message_get_member(m), "Close") == 0) {
            auto* me = static_cast<CloseMonitor*>(self);
            std::lock_guard lock(me->mutex_);
            me->seen_.push_back({g_dbus_message_get_interface(m) ? g_dbus_message_get_interface(m) : "",
                                 !(g_dbus_message_get_flags(m) & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START)});
          }
          g_object_unref(m);
          return nullptr;
        },
        this, nullptr);
    const gchar* rules[] = {"type='method_call',member='Close'", nullptr};
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              2000, nullptr, &error);
    if (r) g_variant_unref(r);
    if (error) {
      failed_ = error->message;
      g_clear_error(&error);
    }
  }
  CloseMonitor(const CloseMonitor&) = delete;
  CloseMonitor& operator=(const CloseMonitor&) = delete;
  ~CloseMonitor() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  const std::string& failed() const { return failed_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::string failed_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The portal went away while its dialog was up: the question ends unanswered, and what
// the road closes then is closed only at the portal that asked. The bus starts no portal
// for it (one started would know nothing of the dialog, and would outlive the program's
// need of it).
TEST(PortalRemoteDesktop, AQuestionGivenUpStartsNoPortalToCloseIt) {
  CloseMonitor closes;
  ASSERT_EQ(closes.failed(), "");
  std::optional<StandInRemoteDesktop> portal(std::in_place, Answer::Never, "unused");
  auto road = portal_remote_desktop_synth({}, RemoteDesktopLimits{.call = 2s, .consent = 1500ms, .session_wait = 100ms});
  ASSERT_TRUE(road) << road.error();
  ASSERT_TRUE(within(2s, [&] {
    std::lock_guard lock(portal->mutex);
    return portal->starts == 1;
  }));
  portal.reset();
  ASSERT_TRUE(within(5s, [&] { return (*road)->state() == RemoteDesktopKeys::State::TimedOut; }));
  ASSERT_TRUE(within(2s, [&] { return closes.seen().size() == 2; })) << closes.seen().size();
  std::vector<std::string> closed;
  for (const auto& c : closes.seen()) {
    closed.push_back(c.interface);
    EXPECT_FALSE(c.may_start) << c.interface << ".Close may start a portal";
  }
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"org.freedesktop.portal.Request", "org.freedesktop.portal.Session"}));
}

// xdg-desktop-portal restarted: it sends no Closed for the session it forgot, but its
// name changes owner; the road notices, says so at once, and makes its session again
// when the keys are next needed (with the kept consent, so the desktop need not ask).
TEST(PortalRemoteDesktop, ASessionLostWithThePortalIsMadeAgain) {
  TempFolder folder;
  const auto token_file = folder.path / "remote-desktop-token";
  Heard heard;
  std::optional<StandInRemoteDesktop> portal;
  portal.emplace(Answer::Allow, "first-token");
  auto road = portal_remote_desktop_synth(token_file, RemoteDesktopLimits{.call = 2s}, heard.events);
  ASSERT_TRUE(road) << road.error();
  ASSERT_EQ((*road)->await_answer(5s), RemoteDesktopKeys::State::Ready);

  portal.reset();  // the portal goes away
  ASSERT_TRUE(within(5s, [&] { return (*road)->state() == RemoteDesktopKeys::State::Lost; }));
  ASSERT_TRUE((*road)->limits_now());
  EXPECT_NE((*road)->limits_now()->note.find("asks for it again"), std::string::npos);

  portal.emplace(Answer::Allow, "second-token");  // and comes back
  // The dictation that needs the keys makes the session again; it waits for it only briefly.
  (void)(*road)->open_session();
  ASSERT_TRUE(within(5s, [&] { return (*road)->state() == RemoteDesktopKeys::State::Ready; }));
  {
    std::lock_guard lock(portal->mutex);
    EXPECT_EQ(portal->sessions, 1);
    EXPECT_EQ(portal->restore_token_asked, "first-token");
  }
  EXPECT_FALSE((*road)->limits_now());
  auto session = (*road)->open_session();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->click(Key::Insert));
  session->reset();
  EXPECT_FALSE(portal->keys_seen().empty());
  // Given (asking first), lost, asking again, given: each change said as it came (the
  // last one just after the state it tells of); the dialog was announced only while no
  // consent was kept.
  auto changes = [&] {
    const auto said = heard.all();
    return std::count(said.begin(), said.end(), "changed paste_keys");
  };
  EXPECT_TRUE(within(2s, [&] { return changes() >= 4; })) << changes();
  auto said = heard.all();
  EXPECT_EQ(said.front(), "asking paste_keys");
  EXPECT_EQ(std::count(said.begin(), said.end(), "asking paste_keys"), 1);
}

TEST(PortalRemoteDesktop, ARemoteDesktopWithoutAKeyboardIsNoRoad) {
  StandInRemoteDesktop portal(Answer::Allow, "unused", 2);  // a pointer only
  auto road = portal_remote_desktop_synth({}, RemoteDesktopLimits{.call = 1s});
  ASSERT_FALSE(road);
  EXPECT_EQ(road.error(), "the desktop portal's remote desktop offers no keyboard");
}

// The settings page reads the report while the program runs: the refusal that came
// after the road was chosen shows there.
TEST(PortalRemoteDesktop, TheSessionReportFollowsTheConsent) {
  StandInRemoteDesktop portal(Answer::Refuse, "unused");
  auto f = choose_facilities(RoadContext{
      .session = Session{.server = DisplayServer::Wayland, .compositor = Compositor::Mutter}, .main_thread = {}});
  Road chosen = f.road(Facility::PasteKeys);
  EXPECT_EQ(chosen.name, "desktop portal remote desktop");
  auto road = std::dynamic_pointer_cast<RemoteDesktopKeys>(f.key_synth());
  ASSERT_TRUE(road);
  ASSERT_EQ(road->await_answer(5s), RemoteDesktopKeys::State::Refused);
  Road now = f.road(Facility::PasteKeys);
  EXPECT_EQ(now.state, Road::State::Limited);
  EXPECT_NE(now.remedy.find("\"Allow remote interaction\""), std::string::npos) << now.remedy;
}

}  // namespace
}  // namespace voxkite::platform
