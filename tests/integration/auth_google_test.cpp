// Google sign-in over a real loopback socket, the hand-off exchange and the web
// hand-off against the maker's session stand-in.
#include "src/account/auth.hpp"
#include "tests/fakes/auth_service.hpp"
#include "tests/fakes/session_api.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace voxkite;
using voxkite::test::AuthHarness;
using voxkite::test::AuthService;
using voxkite::test::CannedReply;
using voxkite::test::LogCapture;
using voxkite::test::SessionApi;
using ::testing::StartsWith;

namespace {

// A browser stand-in: connects, optionally sends bytes, reads the whole reply until
// the listener closes (bounded).
class Browser {
 public:
  // A failed connect is recorded in connected_ and not raised, because port_released reads a
  // refused connection as its success. Tests that need a live connection check connected() first.
  explicit Browser(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Browser() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // The result is dropped on purpose: callers judge the exchange by what read_all gives back, so a
  // request that did not arrive shows up there as a wrong or missing reply.
  void send(std::string_view bytes) { (void)::write(fd_, bytes.data(), bytes.size()); }
  // Everything until the peer closes; none when it stays open past the limit.
  std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // The time left is worked out again on every pass, so the limit bounds the whole read. A
      // peer that trickles bytes cannot stretch it by restarting the clock with each chunk.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Zero means the time ran out and a negative value means poll failed; both count as "did not
      // close in time".
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[1024];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // End of stream and a read error, such as a reset, both count as the peer closing. An empty
      // string therefore means "closed without a reply", which the tests tell apart from none,
      // "still open at the limit".
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// True once nothing accepts connections on the port any more (bounded).
bool port_released(std::uint16_t port) {
  // A probe that succeeds is a real connection to the listener, dropped at the end of the pass.
  // Call this only after a wait, a cancel or a restart has ended the sign-in, or the probe could
  // be taken for its browser.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    Browser probe(port);
    if (!probe.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The order of the members matters: api is built from auth, so auth must be declared before it,
// and it is also destroyed after it.
struct GoogleFixture : ::testing::Test {
  AuthService auth;
  SessionApi api{auth};
  AuthHarness h;
  LogCapture logs;

  GoogleFixture() {
    auth.add_user({"user-1", "ada@example.com", "pw", true});
    h.auth_state.set_auth_url(auth.url());
    h.auth_state.set_anon_key(auth.anon_key());
    h.app.api_origin = api.origin();
    // The two limits are kept far apart so that a test can tell which one ended a sign-in: 300 ms
    // for a connected browser to send its request, 10 s for the whole wait.
    h.app.timeouts.loopback_read = std::chrono::milliseconds(300);
    h.app.timeouts.loopback_wait = std::chrono::seconds(10);
  }

  // Uses EXPECT because ASSERT needs a function returning void. A failed start is thus reported
  // but the test goes on, with 0 standing for "no port".
  std::uint16_t start() {
    auto port = auth_start_google_loopback(h.app);
    EXPECT_TRUE(port) << port.error();
    return port ? port->port : 0;
  }
};

TEST_F(GoogleFixture, BrowserWithAUsableCodeGetsTheExactPage) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(LoopbackPort{port}.serialize().dump(), "{\"port\":" + std::to_string(port) + "}");
  Browser browser(port);
  ASSERT_TRUE(browser.connected());
  browser.send("GET /callback?code=abcdefghijklmnop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto reply = browser.read_all();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, loopback_reply());
  // The browser has already had its whole reply before this call, so the listener answers by
  // itself and keeps the code until the wait collects it.
  auto code = auth_wait_google_loopback(h.app);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "abcdefghijklmnop");
  // One browser request per start: a second wait has nothing to wait for.
  EXPECT_EQ(auth_wait_google_loopback(h.app).error(), kGoogleNotStarted);
  EXPECT_TRUE(port_released(port));
}

TEST_F(GoogleFixture, ReplyBytes) {
  std::string_view reply = loopback_reply();
  auto split = reply.find("\r\n\r\n");
  ASSERT_NE(split, std::string_view::npos);
  std::string_view body = reply.substr(split + 4);
  // The size is tied to the Content-Length checked below: a change to the page's text has to
  // change both numbers, or a browser would cut the page short or wait for more.
  EXPECT_EQ(body.size(), 321u);
  EXPECT_EQ(reply.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 321\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(std::string(body), StartsWith("<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><title>VoxKite</title>"));
  EXPECT_TRUE(body.ends_with("<p style=\"margin:0;color:#555\">You can close this tab and return to VoxKite.</p></body></html>"));
}

// What the browser sends decides between the code (with the page) and no reply at all.
TEST_F(GoogleFixture, RequestsOverTheSocket) {
  struct Case {
    std::string name;
    std::string request;
    std::optional<std::string> code;  // none: browser-not-finished, no reply
  };
  // The code is measured after decoding, with 16 bytes as the least accepted. In "decoding", +
  // becomes a space, %2B a plus and %41 an A, while the malformed %zz stays as it is, which makes
  // 18 bytes. In the U+FFFD case the replacement takes 3 bytes and the digits 13: just 16 bytes,
  // though only 14 characters.
  const std::vector<Case> cases = {
      {"16 bytes", "GET /callback?code=abcdefghijklmnop HTTP/1.1\r\n\r\n", "abcdefghijklmnop"},
      {"15 bytes", "GET /callback?code=abcdefghijklmno HTTP/1.1\r\n\r\n", std::nullopt},
      {"decoding", "GET /cb?state=x&code=a+b%2Bc%41%zz123456789 HTTP/1.1\r\n\r\n", "a b+cA%zz123456789"},
      {"invalid UTF-8 counts as U+FFFD", "GET /cb?code=%FF1234567890123 HTTP/1.1\r\n\r\n",
       "\xEF\xBF\xBD" "1234567890123"},
      {"not HTTP at all", "hello", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own start, since a listener serves one browser request and its result
    // is taken by one wait.
    std::uint16_t port = start();
    Browser browser(port);
    ASSERT_TRUE(browser.connected());
    browser.send(c.request);
    auto reply = browser.read_all();
    ASSERT_TRUE(reply) << "the listener kept the connection open";
    auto code = auth_wait_google_loopback(h.app);
    if (c.code) {
      EXPECT_EQ(*reply, loopback_reply());
      ASSERT_TRUE(code) << code.error();
      EXPECT_EQ(*code, *c.code);
    } else {
      // Closed with no bytes at all: the browser is not shown the "return to VoxKite" page for a
      // sign-in that failed.
      EXPECT_EQ(*reply, "");
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error(), kBrowserNotFinished);
    }
  }
}

TEST_F(GoogleFixture, SilentConnectionEndsTheSignIn) {
  std::uint16_t port = start();
  Browser browser(port);
  ASSERT_TRUE(browser.connected());
  auto started = std::chrono::steady_clock::now();
  auto code = auth_wait_google_loopback(h.app);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), kBrowserNotFinished);
  // The bounds show that the 300 ms read limit ended the sign-in: 250 ms leaves some slack below
  // it, and 5 s is well under the 10 s limit of the whole wait.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(browser.read_all(), std::string());
}

TEST_F(GoogleFixture, WaitWithoutStart) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(auth_wait_google_loopback(h.app).error(), kGoogleNotStarted);
  // The error must come at once; running into the 10 s wait limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auth_cancel_google_loopback(h.app);  // nothing pending: nothing happens
}

TEST_F(GoogleFixture, CancelAndRestartReleaseTheListener) {
  std::uint16_t first = start();
  // Starting again while a sign-in is pending replaces it, so the first port must stop accepting
  // while the second one works.
  std::uint16_t second = start();
  EXPECT_NE(first, second);
  EXPECT_TRUE(port_released(first));

  // The new listener serves the browser.
  Browser browser(second);
  browser.send("GET /cb?code=0123456789abcdef HTTP/1.1\r\n\r\n");
  EXPECT_EQ(browser.read_all(), std::string(loopback_reply()));
  EXPECT_EQ(auth_wait_google_loopback(h.app).value_or("?"), "0123456789abcdef");

  std::uint16_t third = start();
  auth_cancel_google_loopback(h.app);
  EXPECT_TRUE(port_released(third));
  EXPECT_EQ(auth_wait_google_loopback(h.app).error(), kGoogleNotStarted);
}

TEST_F(GoogleFixture, WaitTimesOutAndReleasesTheListener) {
  // Nobody connects in this test, so the limit on the whole wait ends it and the error is
  // kGoogleTimedOut. A browser that connects but stays silent gives kBrowserNotFinished instead.
  h.app.timeouts.loopback_wait = std::chrono::milliseconds(200);
  std::uint16_t port = start();
  auto code = auth_wait_google_loopback(h.app);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), kGoogleTimedOut);
  EXPECT_TRUE(port_released(port));
}

TEST_F(GoogleFixture, ExchangeTurnsTheCodeIntoASession) {
  std::string code = api.issue_handoff_code("user-1");
  // The padding checks the trimming: the body sent below must hold the bare code.
  auto info = auth_exchange_handoff(h.app, "  " + code + "\n");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->user_id, "user-1");
  auto sent = api.requests_to("/v1/session/handoff/exchange");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{\"code\":\"" + code + "\"}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // There is no session yet at this point, so the code itself is the only proof of who is signing
  // in.
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  // The exchange uses the code up, and the session it returns is then saved to the file and bound
  // to the account.
  EXPECT_FALSE(api.handoff_code_live(code));
  EXPECT_EQ(api.claimed_users(), std::vector<std::string>{"user-1"});
  EXPECT_TRUE(h.file_token());
  EXPECT_EQ(h.bound(), "user-1");
  for (const auto& line : logs.err()) EXPECT_EQ(line.find(code), std::string::npos) << line;
}

TEST_F(GoogleFixture, ExchangeFailures) {
  // Too short once trimmed: no request.
  EXPECT_EQ(auth_exchange_handoff(h.app, "  abcdefghijklmno  ").error(), kBrowserNotFinished);
  // With its four spaces the input is 19 characters long and would pass a minimum of 16; that it
  // is refused shows the length is taken after trimming, when 15 are left.
  EXPECT_EQ(api.count("/v1/session/handoff/exchange"), 0u);
  // 16 characters inside spaces are sent trimmed (and refused: unknown code).
  logs.clear();
  EXPECT_EQ(auth_exchange_handoff(h.app, "  abcdefghijklmnop  ").error(), kExchangeFailed);
  ASSERT_EQ(api.count("/v1/session/handoff/exchange"), 1u);
  EXPECT_EQ(api.requests_to("/v1/session/handoff/exchange")[0].body, R"({"code":"abcdefghijklmnop"})");
  EXPECT_THAT(logs.err(), ::testing::Contains(StartsWith("[voxkite] handoff exchange failed: 400 Bad Request {")));
  // Unreadable reply: exchange-failed, nothing logged.
  api.push_reply("/v1/session/handoff/exchange", CannedReply{200, R"({"access_token":"a"})"});
  // The refused exchange above logged a line, which has to go before the log can be checked for
  // being empty.
  logs.clear();
  EXPECT_EQ(auth_exchange_handoff(h.app, "abcdefghijklmnop").error(), kExchangeFailed);
  EXPECT_TRUE(logs.err().empty());
  // A reply the session hand-over refuses.
  api.push_reply("/v1/session/handoff/exchange", CannedReply{200, R"({"access_token":"a","refresh_token":"r"})"});
  // The reply parses, but "a" is not a token an account id can be read from. The message of the
  // session hand-over reaches the caller unchanged, not replaced by kExchangeFailed.
  EXPECT_EQ(auth_exchange_handoff(h.app, "abcdefghijklmnop").error(),
            "Session is missing a valid account id. Sign in again.");
  // No answer.
  h.app.api_origin = "http://127.0.0.1:1";
  EXPECT_THAT(auth_exchange_handoff(h.app, "abcdefghijklmnop").error(), StartsWith("Could not finish Google sign-in: "));
}

TEST_F(GoogleFixture, WebHandoff) {
  // Without a session the call fails before anything is sent, as the count of 0 confirms.
  EXPECT_EQ(auth_web_handoff(h.app).error(), "Not logged in.");
  EXPECT_EQ(api.count("/v1/session/handoff"), 0u);

  auto pair = auth.issue_session("user-1");
  h.put_file_token(pair.refresh_token);
  // With a fresh access token in memory the hand-off can send it as it is, so the Authorization
  // header below must equal this very token.
  h.auth_state.set_access_token(pair.access_token);
  auto handoff = auth_web_handoff(h.app);
  ASSERT_TRUE(handoff) << handoff.error();
  EXPECT_TRUE(api.handoff_code_live(handoff->code));
  EXPECT_EQ(handoff->serialize().dump(), "{\"code\":\"" + handoff->code + "\"}");
  auto sent = api.requests_to("/v1/session/handoff");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + pair.access_token);
  EXPECT_EQ(sent[0].body, "");
  // A live code can be exchanged for a session, so it must stay out of the log just as a token
  // must.
  for (const auto& line : logs.err()) EXPECT_EQ(line.find(handoff->code), std::string::npos) << line;

  struct Case {
    std::string name;
    CannedReply reply;
    bool logged;
  };
  // All three give the user the same error; they differ in the log. The refused status is logged,
  // while a 200 whose body has no usable code, by a missing key or a blank value, is not.
  const std::vector<Case> cases = {
      {"refused", {500, R"({"error":{"code":"X"}})"}, true},
      {"unreadable", {200, R"({"cod":"x"})"}, false},
      {"blank code", {200, R"({"code":"  "})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.push_reply("/v1/session/handoff", c.reply);
    logs.clear();
    EXPECT_EQ(auth_web_handoff(h.app).error(), kAccountNotOpened);
    bool logged = false;
    for (const auto& line : logs.err()) logged = logged || line.starts_with("[voxkite] session handoff failed: ");
    EXPECT_EQ(logged, c.logged);
  }
  h.app.api_origin = "http://127.0.0.1:1";
  // Only the start of the message is compared, since the rest is the transport's own wording. The
  // origin is changed last because it stays changed for the remainder of the test.
  EXPECT_THAT(auth_web_handoff(h.app).error(), StartsWith("Could not start browser handoff: "));
}

}  // namespace
