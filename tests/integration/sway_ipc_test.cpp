// sway's IPC protocol read strictly, against a socket of the test's that answers out
// of protocol, stays silent or closes, and command replies of every shape.
#include <gtest/gtest.h>

#include "platform/sway/sway_config.hpp"
#include "platform/sway/sway_ipc.hpp"
#include "platform/sway/sway_keys.hpp"
#include "tests/support/temp_dir.hpp"

#include <sys/socket.h>
#include <xkbcommon/xkbcommon.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace voxkite::platform::sway {
namespace {

using namespace std::chrono_literals;

std::string frame(std::string_view magic, std::uint32_t type, std::string_view payload) {
  std::string out(magic);
  auto length = static_cast<std::uint32_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  out.append(payload);
  return out;
}

// Listens on a socket; each client gets `answer` (bytes) after its first request,
// then the connection stays open (or closes, when `close_after`).
struct ScriptedServer {
  test::TempDir dir;
  std::string path = (dir.path() / "ipc.sock").string();
  int listener = -1;
  std::thread thread;
  ScriptedServer(std::string answer, bool close_after) {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::listen(listener, 4);
    thread = std::thread([this, answer, close_after] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char header[14];
      if (::recv(c, header, sizeof(header), MSG_WAITALL) == 14 && !answer.empty())
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (!close_after) {
        char byte;
        (void)::recv(c, &byte, 1, 0);  // until the client goes
      }
      ::close(c);
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
};

TEST(SwayIpc, RepliesOutOfProtocolAreErrors) {
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
    std::string error;
  };
  const Case cases[] = {
      {"wrong magic", frame("i4-ipc", kGetVersion, "{}"), false, "malformed sway IPC reply: no i3-ipc magic"},
      {"reply of another type", frame("i3-ipc", kRunCommand, "[]"), false,
       "malformed sway IPC reply: type 0 to a request of type 7"},
      {"an absurd length", frame("i3-ipc", kGetVersion, "").substr(0, 6) + std::string("\xff\xff\xff\x7f\x07\0\0\0", 8),
       false, "malformed sway IPC reply: a payload of 2147483647 bytes"},
      {"closed mid-reply", frame("i3-ipc", kGetVersion, "{\"major\":1}").substr(0, 17), true,
       "sway closed its IPC connection"},
      {"silence", "", false, "sway did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer, c.close_after);
    auto conn = Connection::open(server.path, 500ms);
    ASSERT_TRUE(conn) << conn.error();
    auto started = std::chrono::steady_clock::now();
    auto reply = conn->request(kGetVersion, "", 300ms);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_TRUE(conn->broken());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST(SwayIpc, CommandResultsAreReadStrictly) {
  struct Case {
    const char* payload;
    std::optional<std::string> error;  // none: success
  };
  const Case cases[] = {
      {R"([{"success":true}])", std::nullopt},
      {R"([{"success":true},{"success":true}])", std::nullopt},
      {R"([{"success":false,"parse_error":true,"error":"Unknown key or button 'Foo'"}])", "Unknown key or button 'Foo'"},
      {R"([{"success":false}])", "sway refused the command"},
      {R"({"success":true})", "malformed sway IPC reply: not a list of results"},
      {R"([])", "malformed sway IPC reply: not a list of results"},
      {R"([{"success":"yes"}])", "malformed sway IPC reply: a result without success"},
      {R"([1])", "malformed sway IPC reply: a result without success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = command_result(c.payload);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  auto trailing = command_result(R"([{"success":true}] x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().rfind("malformed sway IPC reply: ", 0), 0u) << trailing.error();
}

TEST(SwayIpc, NoCompositorBehindTheSocketIsSaidSo) {
  test::TempDir dir;
  auto missing = make_sway_keys((dir.path() / "none.sock").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("refused the connection"), std::string::npos) << missing.error();
  // A peer that is not sway (answers nothing) is given up on in bounded time.
  ScriptedServer silent("", false);
  auto started = std::chrono::steady_clock::now();
  auto keys = make_sway_keys(silent.path);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "sway did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The user's own bindings as sway's loaded configuration gives them: variables put in,
// blocks of bindings, other modes and sway's other kinds of binding left out, and the
// same binding found whatever the order and case of its names.
TEST(SwayConfig, TheUsersBindingsOfTheDefaultModeAreFoundByTheKeysTheyTake) {
  const std::string config =
      "set $mod Mod4\n"
      "set $modifier Ctrl\n"
      "# bindsym Ctrl+Shift+space nop commented\n"
      "bindsym $mod+Return exec foot\n"
      "bindsym --no-warn $modifier+Shift+Space nop toggle; nop second\n"
      "bindsym --release Alt_R nop released\n"
      "bindsym {\n"
      "  Escape nop escape\n"
      "  --release Print exec grim\n"
      "}\n"
      "mode \"resize\" {\n"
      "  bindsym Alt_R nop in-another-mode\n"
      "}\n"
      "bindsym --locked XF86AudioMute exec mute\n"
      "bindsym --to-code Ctrl+k nop by-code\n"
      "input * {\n"
      "  xkb_layout us\n"
      "}\n"
      "bindsym Mod1+Escape \\\n"
      "    nop continued\n";
  auto found = user_bindings(config);
  struct Case {
    const char* combo;
    bool release;
    const char* command;  // nullptr: not the user's
  } cases[] = {
      {"Mod4+Return", false, "exec foot"},
      {"Shift+Ctrl+space", false, "nop toggle; nop second"},  // order and case of the names
      {"Ctrl+Shift+Space", true, nullptr},                     // the release flag is another binding
      {"Alt_R", true, "nop released"},
      {"Alt_R", false, nullptr},  // only in another mode
      {"Escape", false, "nop escape"},
      {"Print", true, "exec grim"},
      {"XF86AudioMute", false, nullptr},
      {"Ctrl+k", false, nullptr},
      {"Mod1+Escape", false, "nop continued"},
  };
  for (const auto& c : cases) {
    auto it = found.find(binding_identity(c.combo, c.release));
    if (!c.command) {
      EXPECT_EQ(it, found.end()) << c.combo;
      continue;
    }
    ASSERT_NE(it, found.end()) << c.combo;
    EXPECT_EQ(it->second.command, c.command) << c.combo;
  }
  EXPECT_EQ(binding_identity("Ctrl+NoSuchKey", false), "");
  // Values that double each other grow without bound: such lines are left out (the
  // reader found by fuzzing it used up the memory).
  std::string doubling = "set $a aaaaaaaa\n";
  for (int i = 0; i < 40; ++i) doubling += "set $a $a$a\n";
  doubling += "bindsym Ctrl+$a nop big\nbindsym Ctrl+j nop small\n";
  auto big = user_bindings(doubling);
  EXPECT_EQ(big.size(), 1u);
  EXPECT_TRUE(big.count(binding_identity("Ctrl+j", false)));
  EXPECT_EQ(binding_identity("", false), "");

  // Given back through the IPC in one quoted word (sway splits at ";" and "," outside
  // quotes); a command using both kinds of quote cannot be.
  auto toggle = found.at(binding_identity("Ctrl+Shift+space", false));
  EXPECT_EQ(restore_command(toggle), "bindsym --no-warn Ctrl+Shift+Space \"nop toggle; nop second\"");
  EXPECT_EQ(restore_command(found.at(binding_identity("Alt_R", true))), "bindsym --release Alt_R \"nop released\"");
  EXPECT_EQ(restore_command(UserBinding{"", false, "Ctrl+e", "exec sh -c \"echo hi\""}),
            "bindsym Ctrl+e 'exec sh -c \"echo hi\"'");
  EXPECT_FALSE(restore_command(UserBinding{"", false, "Ctrl+e", "exec sh -c \"echo 'hi'\""}));
}

// Key names are read as sway reads them: xkbcommon's lookup without regard to case, in
// which a name that differs from another only in case means the lower-case keysym. So
// the user's Mod4+A is the key the program binds as Mod4+a, and a name written in
// any case finds the binding.
TEST(SwayConfig, KeyNamesAreReadAsSwayReadsThem) {
  struct Case {
    const char* written;
    const char* key;  // the keysym's own name
  } cases[] = {
      {"A", "a"},
      {"a", "a"},
      {"ESCAPE", "Escape"},
      {"escape", "Escape"},
      {"SPACE", "space"},
      {"page_up", "Prior"},
      {"PRIOR", "Prior"},
      {"alt_r", "Alt_R"},
      {"iso_level3_shift", "ISO_Level3_Shift"},
      {"xf86audiomute", "XF86AudioMute"},
      {"kp_enter", "KP_Enter"},
      {"f13", "F13"},
      {"Aacute", "aacute"},
      {"ODIAERESIS", "odiaeresis"},
      {"cyrillic_A", "Cyrillic_a"},
      {"Greek_SIGMA", "Greek_sigma"},
      {"0xff1b", "Escape"},
      {"U0061", "a"},
  };
  for (const auto& c : cases) {
    const xkb_keysym_t sym = xkb_keysym_from_name(c.written, XKB_KEYSYM_CASE_INSENSITIVE);
    ASSERT_EQ(sym, xkb_keysym_from_name(c.key, XKB_KEYSYM_NO_FLAGS)) << c.written;
    const std::string combo = std::string("Mod4+") + c.written;
    EXPECT_EQ(binding_identity(combo, false), "p64:" + std::to_string(sym)) << combo;
    EXPECT_EQ(binding_identity(combo, true), binding_identity(std::string("mod4+") + c.key, true)) << combo;
  }
  for (const char* refused : {"NoSuchKey", "U+0061", "F36", "button1", "Mod4"})
    EXPECT_EQ(binding_identity(std::string("Ctrl+") + refused, false), "") << refused;

  auto found = user_bindings("bindsym MOD4+SHIFT+A nop upper\nbindsym ctrl+PAGE_DOWN nop down\n");
  EXPECT_TRUE(found.count(binding_identity("Mod4+Shift+a", false)));
  EXPECT_TRUE(found.count(binding_identity("Ctrl+Next", false)));
}

}  // namespace
}  // namespace voxkite::platform::sway
