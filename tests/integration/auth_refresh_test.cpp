// The session store against the auth-service stand-in: refresh replies and what each
// keeps or clears, the exact request, single-flight refreshes, start-up restore and
// the restore command.
#include "src/account/auth.hpp"
#include "src/settings/config.hpp"
#include "tests/fakes/auth_service.hpp"
#include "tests/support/auth_harness.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <thread>

using namespace voxkite;
using voxkite::test::AuthHarness;
using voxkite::test::AuthService;
using voxkite::test::CannedReply;
using voxkite::test::LogCapture;
using voxkite::platform::fake::FakeSecretStore;
using ::testing::HasSubstr;

namespace {

const std::string kUnreachable(kAuthUnreachable);

// A port nothing listens on: bound, read, closed.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct RefreshFixture : ::testing::Test {
  AuthService auth;
  AuthHarness h;
  LogCapture logs;

  RefreshFixture() {
    auth.add_user({"user-1", "ada@example.com", "correct horse", true});
    h.auth_state.set_auth_url(auth.url());
    h.auth_state.set_anon_key(auth.anon_key());
    h.app.timeouts.refresh = std::chrono::seconds(5);
  }

  // A saved session whose access token has expired (so the next bearer refreshes).
  std::string save_expired_session() {
    auth.set_access_lifetime(std::chrono::seconds(10));  // within the 30 s margin
    auto pair = auth.issue_session("user-1");
    auth.set_access_lifetime(std::chrono::seconds(3600));
    h.put_file_token(pair.refresh_token);
    h.auth_state.set_access_token(pair.access_token);
    return pair.refresh_token;
  }
};

TEST_F(RefreshFixture, RequestIsExactlyTheRefreshGrant) {
  std::string refresh = save_expired_session();
  h.auth_state.set_auth_url(auth.url() + "//");
  auto token = bearer_or_refresh(h.app);
  ASSERT_TRUE(token) << token.error();
  auto sent = auth.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent[0].header("apikey"), auth.anon_key());
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, "{\"refresh_token\":\"" + refresh + "\"}");
}

// Every reply of the refresh grant, seen through `bearer_or_refresh`: the result and
// what stays of the session afterwards.
TEST_F(RefreshFixture, RefreshStatusTable) {
  struct Case {
    std::string name;
    std::optional<CannedReply> reply;  // none: the service's own answer
    bool transport_failure = false;
    std::string error;  // empty: success
    bool file_kept;
    bool file_rotated;
    bool token_kept;  // the in-memory token afterwards is some token
    bool revoked;     // "auth:session-revoked" emitted and data unbound
  };
  const std::string user_body = R"("user":{"id":"user-1"})";
  const std::vector<Case> cases = {
      {"200 with a new refresh token", std::nullopt, false, "", true, true, true, false},
      {"200 without a refresh token",
       CannedReply{200, "{\"access_token\":\"@ACCESS@\",\"token_type\":\"bearer\"}"}, false, "", true, false, true,
       false},
      // A blank rotated token would leave nothing to refresh with: the saved one stays.
      {"200 with a blank refresh token",
       CannedReply{200, "{\"access_token\":\"@ACCESS@\",\"refresh_token\":\" \"}"}, false, "", true, false, true,
       false},
      {"200 without an access token", CannedReply{200, R"({"refresh_token":"r2","token_type":"bearer"})"}, false,
       kUnreachable + " (bad body: missing field `access_token`)", true, false, true, false},
      {"401", CannedReply{401, R"({"message":"Invalid API key"})"}, false, std::string(kSignedOutElsewhere), false,
       false, false, true},
      {"403", CannedReply{403, "{}"}, false, std::string(kSignedOutElsewhere), false, false, false, true},
      {"404", CannedReply{404, "not here", "text/plain"}, false, "Refresh failed: 404 Not Found", false, false, false,
       true},
      {"429", CannedReply{429, R"({"msg":"slow down"})"}, false, kUnreachable + " (upstream 429 Too Many Requests)",
       true, false, true, false},
      {"503", CannedReply{503, ""}, false, kUnreachable + " (upstream 503 Service Unavailable)", true, false, true,
       false},
      {"transport failure", std::nullopt, true, kUnreachable + " (transport: ", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthHarness fresh;
    fresh.auth_state.set_anon_key(auth.anon_key());
    fresh.auth_state.set_auth_url(c.transport_failure ? "http://127.0.0.1:" + std::to_string(closed_port())
                                                      : auth.url());
    fresh.app.timeouts.refresh = std::chrono::seconds(5);
    auth.set_access_lifetime(std::chrono::seconds(10));
    auto pair = auth.issue_session("user-1");
    auth.set_access_lifetime(std::chrono::seconds(3600));
    fresh.put_file_token(pair.refresh_token);
    fresh.auth_state.set_access_token(pair.access_token);
    fresh.user_state.set_bound("user-1");
    if (c.reply) {
      CannedReply reply = *c.reply;
      // A well-formed access token for the canned success.
      auto at = reply.body.find("@ACCESS@");
      if (at != std::string::npos)
        reply.body.replace(at, 8, voxkite::test::make_jwt({{"sub", "user-1"}, {"exp", 4102444800}}));
      auth.push_reply("refresh_token", reply);
    }

    auto result = bearer_or_refresh(fresh.app);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(token_account_id(*result), "user-1");
      EXPECT_EQ(fresh.access(), *result);
    } else {
      ASSERT_FALSE(result);
      if (c.transport_failure)
        EXPECT_THAT(result.error(), ::testing::StartsWith(c.error));
      else
        EXPECT_EQ(result.error(), c.error);
    }
    auto file = fresh.file_token();
    EXPECT_EQ(file.has_value(), c.file_kept);
    if (c.file_kept && file) {
      EXPECT_EQ(*file != pair.refresh_token, c.file_rotated) << *file;
      if (c.file_rotated) {
        EXPECT_TRUE(auth.refresh_token_live(*file));
      }
    }
    EXPECT_EQ(fresh.access().has_value(), c.token_kept);
    EXPECT_EQ(fresh.event_names() == std::vector<std::string>{"auth:session-revoked"}, c.revoked);
    EXPECT_EQ(!fresh.bound().has_value(), c.revoked);
  }
  // Nothing of a token reached a log line.
  for (const auto& line : logs.err()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("eyJ")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("r2")));
  }
}

TEST_F(RefreshFixture, BareStringReplyDoesNotQuoteItsBytes) {
  std::string refresh = save_expired_session();
  auth.push_reply("refresh_token", CannedReply{200, "\"secret-token-bytes\""});
  auto result = bearer_or_refresh(h.app);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), ::testing::StartsWith(kUnreachable + " (bad body: "));
  EXPECT_THAT(result.error(), ::testing::Not(HasSubstr("secret-token-bytes")));
  for (const auto& line : logs.err()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-token-bytes")));
}

TEST_F(RefreshFixture, BearerPaths) {
  // A fresh token is handed out without a request, and the account is bound.
  auto pair = auth.issue_session("user-1");
  h.auth_state.set_access_token(pair.access_token);
  auto fresh = bearer_or_refresh(h.app);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, pair.access_token);
  EXPECT_EQ(auth.requests().size(), 0u);
  EXPECT_EQ(h.bound(), "user-1");
  EXPECT_EQ(h.scrub_count(), 1);

  // No token and no saved refresh token.
  h.auth_state.set_access_token(std::nullopt);
  logs.clear();
  auto none = bearer_or_refresh(h.app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Not logged in.");
  EXPECT_THAT(logs.err(), ::testing::ElementsAre("[voxkite] bearer_or_refresh: no in-memory access token",
                                                 "[voxkite] bearer_or_refresh: no refresh token (app config file)"));

  // An expiring token is refreshed with the saved one.
  save_expired_session();
  logs.clear();
  auto refreshed = bearer_or_refresh(h.app);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(logs.err().front(), "[voxkite] bearer_or_refresh: access token expired; refreshing");
  EXPECT_EQ(auth.count("refresh_token"), 1u);
}

TEST_F(RefreshFixture, NotConfiguredMakesNoRequest) {
  save_expired_session();
  for (std::string url : {"https://YOUR_PROJECT.supabase.co", "https://your_Project.example"}) {
    h.auth_state.set_auth_url(url);
    auto result = refresh_session(h.app, "whatever");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Supabase is not configured.");
  }
  h.auth_state.set_auth_url(auth.url());
  h.auth_state.set_anon_key("YOUR-ANON-key");
  EXPECT_EQ(refresh_session(h.app, "whatever").error(), "Supabase is not configured.");
  EXPECT_EQ(auth.requests().size(), 0u);
}

// Two callers needing a fresh token at once share one refresh: the rotating refresh
// token is spent once, and both get the same new access token.
TEST_F(RefreshFixture, ConcurrentRefreshesShareOneGrant) {
  std::string refresh = save_expired_session();
  auth.hold_refreshes();
  std::expected<std::string, std::string> a, b;
  std::thread ta([&] { a = bearer_or_refresh(h.app); });
  ASSERT_TRUE(auth.wait_for("refresh_token", 1));
  std::thread tb([&] { b = bearer_or_refresh(h.app); });
  // The second caller is waiting on the first one's flight, not on the service.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.auth_state.refreshes().waiting() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(h.auth_state.refreshes().waiting(), 1u);
  EXPECT_EQ(auth.count("refresh_token"), 1u);
  auth.release_refreshes();
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(auth.count("refresh_token"), 1u);
  EXPECT_FALSE(auth.refresh_token_live(refresh));
  EXPECT_TRUE(auth.refresh_token_live(*h.file_token()));
  EXPECT_TRUE(h.event_names().empty());
}

// A token spent twice is what the single flight prevents; the stand-in refuses it.
TEST_F(RefreshFixture, SpentRefreshTokenIsRefused) {
  std::string refresh = save_expired_session();
  ASSERT_TRUE(refresh_session(h.app, refresh));
  auto again = refresh_session(h.app, refresh);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Refresh failed: 400 Bad Request");
}

// While alive, no file of this process can grow past zero bytes, as on a full disk
// (file permissions would not stop a test run as root).
class FullDisk {
 public:
  FullDisk() {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit none{0, previous_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

// The service spends the saved token at each refresh: a rotated token that could not
// be saved must still be what the next refresh uses, and be saved then.
TEST_F(RefreshFixture, ARotatedTokenThatCannotBeSavedIsKeptAndSavedAtTheNextRefresh) {
  save_expired_session();
  auth.set_access_lifetime(std::chrono::seconds(10));  // each new access token needs a refresh too
  ASSERT_TRUE(bearer_or_refresh(h.app));  // binds the account, whose folder is written once
  const std::string spent = h.file_token().value_or("");
  {
    FullDisk full;
    auto first = bearer_or_refresh(h.app);
    ASSERT_TRUE(first) << first.error();
  }
  EXPECT_EQ(h.file_token(), spent) << "the failed save left the saved token as it was";
  EXPECT_FALSE(auth.refresh_token_live(spent));
  EXPECT_THAT(logs.err(), ::testing::Contains(HasSubstr("could not save the rotated refresh token (write ")));
  EXPECT_THAT(logs.err(), ::testing::Contains(HasSubstr("the saved token is spent")));
  EXPECT_TRUE(has_saved_session(h.app));

  // The next refresh: the kept token is saved again and spent, and the newest saved.
  logs.clear();
  auto second = bearer_or_refresh(h.app);
  ASSERT_TRUE(second) << second.error() << ::testing::PrintToString(logs.err());
  EXPECT_TRUE(h.event_names().empty()) << "the session was not revoked";
  EXPECT_EQ(h.bound(), "user-1");
  ASSERT_TRUE(h.file_token());
  EXPECT_NE(*h.file_token(), spent);
  EXPECT_TRUE(auth.refresh_token_live(*h.file_token()));
  EXPECT_THAT(logs.err(), ::testing::Contains(HasSubstr("saved the rotated refresh token kept since an earlier refresh")));
  EXPECT_EQ(h.auth_state.unsaved_refresh_token(), std::nullopt);
  for (const auto& line : logs.err()) EXPECT_EQ(line.find(*h.file_token()), std::string::npos) << "a token reached the log";
}

// A session kept in a locked secret store: the start does not ask for it and comes up
// signed out; the session follows once the store is unlocked, or at once when the
// user does something that needs it (then the store may ask).
TEST_F(RefreshFixture, ASessionInALockedStoreWaitsForTheUnlockOrTheUser) {
  for (bool user_acts : {false, true}) {
    SCOPED_TRACE(user_acts ? "the user acts" : "the store unlocks");
    AuthHarness fresh;
    fresh.use_secret_store();
    fresh.register_config();
    fresh.app.timeouts.refresh = std::chrono::seconds(5);
    auto pair = auth.issue_session("user-1");
    ASSERT_TRUE(write_refresh_token(fresh.app, pair.refresh_token));
    ASSERT_EQ(fresh.secrets->peek(std::string(kRefreshTokenName)), pair.refresh_token);
    fresh.secrets->set_mode(FakeSecretStore::Mode::Locked);
    auth.clear_log();
    logs.clear();

    init_auth(fresh.app, auth.url(), auth.anon_key());
    EXPECT_EQ(fresh.secrets->prompts(), 0) << "the start asked the store to unlock";
    EXPECT_EQ(auth.count("refresh_token"), 0u);
    EXPECT_FALSE(fresh.access());
    EXPECT_FALSE(fresh.bound());
    EXPECT_THAT(logs.err(), ::testing::Contains(HasSubstr("[voxkite] secret store is locked or not answering at startup")));
    // Nothing that runs by itself asks either, and the session still counts as saved.
    EXPECT_TRUE(has_saved_session(fresh.app));
    EXPECT_TRUE(auth_session_status(fresh.app).has_refresh_token);
    EXPECT_FALSE(auth_try_restore(fresh.app));
    EXPECT_FALSE(restore_after_unlock(fresh.app));
    EXPECT_EQ(fresh.secrets->prompts(), 0);
    EXPECT_EQ(fresh.secrets->peek(std::string(kRefreshTokenName)), pair.refresh_token);

    if (user_acts) {
      auto bearer = bearer_or_refresh(fresh.app);
      ASSERT_TRUE(bearer) << bearer.error();
      EXPECT_EQ(fresh.secrets->prompts(), 1) << "the user's action may ask once";
    } else {
      fresh.secrets->set_mode(FakeSecretStore::Mode::Answering);
      EXPECT_TRUE(restore_after_unlock(fresh.app));
      EXPECT_EQ(fresh.sync_count(), 1);
    }
    EXPECT_EQ(fresh.bound(), "user-1");
    ASSERT_TRUE(fresh.access());
    EXPECT_EQ(token_account_id(*fresh.access()), "user-1");
    EXPECT_EQ(fresh.event_names(), std::vector<std::string>{"auth:session-restored"});
    EXPECT_EQ(auth.count("refresh_token"), 1u);
    EXPECT_TRUE(restore_after_unlock(fresh.app)) << "nothing is left to wait for";
    EXPECT_EQ(fresh.event_names().size(), 1u);
  }
}

TEST_F(RefreshFixture, StartupRestoreBindsTheAccountBeforeSettingsLoad) {
  auto pair = auth.issue_session("user-1");
  h.put_file_token(pair.refresh_token);
  // Older single-user data and the account's own settings file.
  std::filesystem::create_directories(h.app_dir());
  ASSERT_TRUE(fs::write_file_atomic(h.app_dir() / "history.json", "[]"));
  ASSERT_TRUE(fs::write_file_atomic(h.user_config("user-1"), R"({"hotkey":"F8"})"));

  init_auth(h.app, auth.url(), auth.anon_key());

  EXPECT_EQ(h.bound(), "user-1");
  ASSERT_TRUE(h.access());
  EXPECT_EQ(token_account_id(*h.access()), "user-1");
  EXPECT_TRUE(std::filesystem::exists(h.app_dir() / "users" / "user-1" / "history.json"));
  EXPECT_TRUE(std::filesystem::exists(h.app_dir() / "users" / ".legacy_migrated"));
  // Bound directly: no settings reload, no shortcuts, no scrub, no sync, no event.
  EXPECT_TRUE(h.applied_hotkeys.empty());
  EXPECT_EQ(h.scrub_count(), 0);
  EXPECT_EQ(h.sync_count(), 0);
  EXPECT_TRUE(h.event_names().empty());
  // The settings loaded next are the account's.
  LoadedConfig loaded = load_config(h.app.binding.paths);
  EXPECT_EQ(loaded.config.hotkey, "F8");
  EXPECT_EQ(loaded.save_path, h.user_config("user-1"));
}

TEST_F(RefreshFixture, StartupRestoreOutcomes) {
  struct Case {
    std::string name;
    std::string url;  // "" : the stand-in
    std::optional<CannedReply> reply;
    std::string log_prefix;
    bool file_kept;
  };
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<Case> cases = {
      {"unreachable", closed, std::nullopt, "[voxkite] startup refresh could not reach auth (" + kUnreachable, true},
      {"refused", "", CannedReply{401, "{}"},
       "[voxkite] startup refresh failed (" + std::string(kSignedOutElsewhere) + "); clearing saved session", false},
      {"no account id", "", CannedReply{200, "{\"access_token\":\"" + voxkite::test::make_jwt({{"sub", "a b"}}) + "\"}"},
       "[voxkite] restored session missing valid account id (JWT sub); clearing saved session so config is not loaded "
       "unbound",
       false},
      {"placeholder", "https://YOUR_PROJECT.supabase.co", std::nullopt,
       "[voxkite] startup refresh failed (Supabase is not configured.); clearing saved session", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthHarness fresh;
    fresh.app.timeouts.refresh = std::chrono::seconds(5);
    fresh.put_file_token("saved-token");
    if (c.reply) auth.push_reply("refresh_token", *c.reply);
    logs.clear();
    init_auth(fresh.app, c.url.empty() ? auth.url() : c.url, auth.anon_key());
    bool found = false;
    for (const auto& line : logs.err()) found = found || line.starts_with(c.log_prefix);
    EXPECT_TRUE(found) << ::testing::PrintToString(logs.err());
    EXPECT_EQ(fresh.file_token().has_value(), c.file_kept);
    EXPECT_FALSE(fresh.access());
    EXPECT_FALSE(fresh.bound());
  }
  // The placeholder build also says so once at start.
  AuthHarness warned;
  logs.clear();
  init_auth(warned.app, "", "");
  ASSERT_FALSE(logs.err().empty());
  EXPECT_THAT(logs.err()[0], ::testing::StartsWith("[voxkite] cloud build has missing or placeholder VOXKITE_SUPABASE_*"));
  EXPECT_EQ(warned.auth_state.auth_url(), "");
}

TEST_F(RefreshFixture, TryRestore) {
  // White space only: no saved session, no request.
  h.put_file_token(" \n\t ");
  EXPECT_EQ(auth_try_restore(h.app).error(), "No saved session.");
  EXPECT_EQ(auth.requests().size(), 0u);

  // Unreachable: everything stays.
  h.put_file_token("saved-token");
  h.auth_state.set_auth_url("http://127.0.0.1:" + std::to_string(closed_port()));
  auto unreachable = auth_try_restore(h.app);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error(), ::testing::StartsWith(kUnreachable));
  EXPECT_EQ(h.file_token(), "saved-token");

  // Refused: cleared, without an event.
  h.auth_state.set_auth_url(auth.url());
  EXPECT_EQ(auth_try_restore(h.app).error(), "Refresh failed: 400 Bad Request");
  EXPECT_FALSE(h.file_token());
  EXPECT_TRUE(h.event_names().empty());

  // Success: bound (settings reloaded when registered), synced once, session summary.
  h.register_config();
  auto pair = auth.issue_session("user-1");
  h.put_file_token(pair.refresh_token);
  auto restored = auth_try_restore(h.app);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, (SessionInfo{true, "ada@example.com", "user-1", true}));
  EXPECT_EQ(h.bound(), "user-1");
  EXPECT_EQ(h.sync_count(), 1);
  EXPECT_EQ(h.applied_hotkeys.size(), 1u);

  auto status = auth_session_status(h.app);
  EXPECT_EQ(status, (SessionStatus{true, true, true, true, false}));
}

TEST_F(RefreshFixture, SessionStatusWithoutToken) {
  auto status = auth_session_status(h.app);
  EXPECT_EQ(status, (SessionStatus{true, true, false, false, true}));
  EXPECT_EQ(status.serialize().dump(),
            R"({"cloud_mode":true,"supabase_configured":true,"has_access_token":false,"has_refresh_token":false,"access_token_expired":true})");
}

}  // namespace
