/*
 * Keeps the cloud session of the app: it signs in by password or by a browser hand-off code, saves
 * the refresh token, trades it for access tokens and ties the local user data to the account named
 * in the token. Both sign-in routes end in `auth_set_session`, which saves, binds and claims, and
 * clears the session again when binding or claiming fails. Later calls use the access token in
 * memory while it is fresh and otherwise go through `refresh_saved_session`. Failures travel as
 * text, and whether that text begins with `kAuthUnreachable` decides between keeping the saved
 * session and clearing it.
 */
#include "src/account/auth.hpp"

#include "base/fs.hpp"
#include "src/net/http_client.hpp"
#include "src/net/http_status.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <thread>

namespace voxkite {

namespace {
// A sign-in or session reply holds tokens and the user's record: a few kilobytes.
// The cap keeps a wrong or hostile answer from costing the reader hundreds of MiB.
constexpr std::size_t kSessionReplyCap = std::size_t{256} << 10;
}  // namespace
namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------
// AuthState

std::optional<std::string> AuthState::access_token() const {
  // Returns a copy made under the lock, so the caller can go on using it while another thread
  // replaces the token. Token, URL, key and unsaved token each have a mutex of their own, so two
  // getters called in a row do not form one consistent snapshot.
  std::lock_guard lock(token_mutex_);
  return access_token_;
}
void AuthState::set_access_token(std::optional<std::string> token) {
  // nullopt is the signed-out state; `forget_access_token` stores it.
  std::lock_guard lock(token_mutex_);
  access_token_ = std::move(token);
}
std::string AuthState::auth_url() const {
  std::lock_guard lock(url_mutex_);
  return auth_url_;
}
void AuthState::set_auth_url(std::string url) {
  std::lock_guard lock(url_mutex_);
  auth_url_ = std::move(url);
}
std::string AuthState::anon_key() const {
  std::lock_guard lock(key_mutex_);
  return anon_key_;
}
void AuthState::set_anon_key(std::string key) {
  std::lock_guard lock(key_mutex_);
  anon_key_ = std::move(key);
}
std::optional<std::string> AuthState::unsaved_refresh_token() const {
  // Holds a rotated refresh token that could not be written to disk or store. While it is set,
  // `refresh_saved_session` prefers it to the saved one.
  std::lock_guard lock(unsaved_mutex_);
  return unsaved_refresh_;
}
void AuthState::set_unsaved_refresh_token(std::optional<std::string> token) {
  std::lock_guard lock(unsaved_mutex_);
  unsaved_refresh_ = std::move(token);
}

// ---------------------------------------------------------------------------
// Records

json::ordered_json SessionInfo::serialize() const {
  json::ordered_json v = json::ordered_json::object();
  v["logged_in"] = logged_in;
  // A missing value is written as JSON null and not left out, so the receiver finds the same four
  // keys whether or not anyone is signed in.
  v["email"] = email ? json::ordered_json(*email) : json::ordered_json(nullptr);
  v["user_id"] = user_id ? json::ordered_json(*user_id) : json::ordered_json(nullptr);
  v["cloud_mode"] = cloud_mode;
  return v;
}

json::ordered_json SessionStatus::serialize() const {
  json::ordered_json v = json::ordered_json::object();
  v["cloud_mode"] = cloud_mode;
  v["supabase_configured"] = supabase_configured;
  v["has_access_token"] = has_access_token;
  v["has_refresh_token"] = has_refresh_token;
  v["access_token_expired"] = access_token_expired;
  return v;
}

json::ordered_json LoopbackPort::serialize() const {
  json::ordered_json v = json::ordered_json::object();
  v["port"] = port;
  return v;
}

json::ordered_json HandoffResp::serialize() const {
  json::ordered_json v = json::ordered_json::object();
  v["code"] = code;
  return v;
}

namespace {

// The reader's own invalid-type text quotes a string it found; a reply that is a bare
// string would put token bytes into the message. Name the kind only.
std::expected<void, std::string> refuse_bare_string(const json::Node& node, std::string_view record) {
  // Any other kind passes here and goes on to `json::read_object`; the string is the one kind
  // whose content could end up in an error text.
  if (!node.is_string()) return {};
  return std::unexpected(json::at(fmt::format("invalid type: string, expected {}", record), node.pos));
}

// JSON null gives an empty optional, so callers cannot tell a null field from an absent one. A
// value of another type is an error.
std::expected<std::optional<std::string>, json::Error> read_optional_string(const json::Node& node) {
  if (node.is_null()) return std::optional<std::string>();
  auto s = json::read_string(node);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

}  // namespace

// Shared by the refresh and the password grant. `access_token` is required, while `refresh_token`
// may be absent or null; `password_grant` adds its own check that it is there.
std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body) {
  auto node = json::parse(body);
  if (!node) return std::unexpected(node.error().message);
  if (auto bare = refuse_bare_string(*node, "struct RefreshResponse"); !bare) return std::unexpected(bare.error());
  RefreshResponse out;
  // Tells an absent field from an empty one: `"access_token": ""` counts as present and is
  // returned as an empty string.
  bool have_access = false;
  auto read = json::read_object(*node, "struct RefreshResponse", {"access_token", "refresh_token"},
                                [&](std::string_view key, const json::Node& value) -> std::expected<void, json::Error> {
                                  if (key == "access_token") {
                                    auto s = json::read_string(value);
                                    if (!s) return std::unexpected(s.error());
                                    out.access_token = std::move(*s);
                                    have_access = true;
                                  } else {
                                    // Takes each key other than `access_token` as the refresh
                                    // token, so a name added to the list above needs a branch of
                                    // its own.
                                    auto s = read_optional_string(value);
                                    if (!s) return std::unexpected(s.error());
                                    out.refresh_token = std::move(*s);
                                  }
                                  return {};
                                });
  if (!read) return std::unexpected(read.error().message);
  if (!have_access) return std::unexpected(json::missing_field("access_token").message);
  return out;
}

// Stricter than `read_refresh_response`: both tokens must be present as strings, and null is
// refused, because the hand-off reply has to start a session that can be renewed.
std::expected<Tokens, std::string> read_tokens(std::string_view body) {
  auto node = json::parse(body);
  if (!node) return std::unexpected(node.error().message);
  if (auto bare = refuse_bare_string(*node, "struct Tokens"); !bare) return std::unexpected(bare.error());
  Tokens out;
  bool have_access = false, have_refresh = false;
  auto read = json::read_object(*node, "struct Tokens", {"access_token", "refresh_token"},
                                [&](std::string_view key, const json::Node& value) -> std::expected<void, json::Error> {
                                  auto s = json::read_string(value);
                                  if (!s) return std::unexpected(s.error());
                                  if (key == "access_token") {
                                    out.access_token = std::move(*s);
                                    have_access = true;
                                  } else {
                                    out.refresh_token = std::move(*s);
                                    have_refresh = true;
                                  }
                                  return {};
                                });
  if (!read) return std::unexpected(read.error().message);
  // The missing fields are tested in a fixed order, so a reply with neither token names
  // `access_token`.
  if (!have_access) return std::unexpected(json::missing_field("access_token").message);
  if (!have_refresh) return std::unexpected(json::missing_field("refresh_token").message);
  return out;
}

// All five fields are optional, so an object with none of them reads as an empty record without an
// error. One field of a wrong type fails the whole read, and `password_grant` then works from the
// raw text.
std::expected<GotrueErrorBody, std::string> read_gotrue_error(std::string_view body) {
  auto node = json::parse(body);
  if (!node) return std::unexpected(node.error().message);
  if (auto bare = refuse_bare_string(*node, "struct GotrueErrorBody"); !bare) return std::unexpected(bare.error());
  GotrueErrorBody out;
  auto read = json::read_object(
      *node, "struct GotrueErrorBody", {"error_description", "error_code", "msg", "error", "message"},
      [&](std::string_view key, const json::Node& value) -> std::expected<void, json::Error> {
        auto s = read_optional_string(value);
        if (!s) return std::unexpected(s.error());
        if (key == "error_description") out.error_description = std::move(*s);
        else if (key == "error_code") out.error_code = std::move(*s);
        else if (key == "msg") out.msg = std::move(*s);
        else if (key == "error") out.error = std::move(*s);
        else out.message = std::move(*s);
        return {};
      });
  if (!read) return std::unexpected(read.error().message);
  return out;
}

// The callback ignores the key because "code" is the one name in the list; a second name would
// need a test here. An empty code passes, and `auth_web_handoff` refuses it.
std::expected<HandoffResp, std::string> read_handoff_resp(std::string_view body) {
  auto node = json::parse(body);
  if (!node) return std::unexpected(node.error().message);
  if (auto bare = refuse_bare_string(*node, "struct HandoffResp"); !bare) return std::unexpected(bare.error());
  HandoffResp out;
  bool have_code = false;
  auto read = json::read_object(*node, "struct HandoffResp", {"code"},
                                [&](std::string_view, const json::Node& value) -> std::expected<void, json::Error> {
                                  auto s = json::read_string(value);
                                  if (!s) return std::unexpected(s.error());
                                  out.code = std::move(*s);
                                  have_code = true;
                                  return {};
                                });
  if (!read) return std::unexpected(read.error().message);
  if (!have_code) return std::unexpected(json::missing_field("code").message);
  return out;
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

// Lets a caller supply its own time for the expiry test; without one the system clock is used.
const Clock& clock_of(const AuthApp& app) { return app.clock ? *app.clock : SystemClock::instance(); }

// Lets a path starting with "/auth" be appended without a double slash. The loop strips all
// trailing slashes, so a base ending in "//" is handled too, and a text of slashes alone becomes
// empty.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void emit(const AuthApp& app, std::string_view event, const json::ordered_json& payload) {
  // Without a hook the event is dropped silently. Callers that pass nullptr as payload send JSON
  // null.
  if (app.hooks.emit) app.hooks.emit(event, payload);
}

// The kind of failure is carried by the start of its text. Callers keep the saved session when
// this is true and clear it when it is false, so a message for a passing failure has to begin with
// `kAuthUnreachable`.
bool is_unreachable(std::string_view failure) { return failure.starts_with(kAuthUnreachable); }

// A client of its own for one exchange, with that exchange's overall limit.
std::expected<http::HttpClient, std::string> client_with_limit(std::chrono::milliseconds limit) {
  http::ClientSettings settings;
  settings.request_timeout = limit;
  return http::HttpClient::create(settings);
}

// The body of a response as text; empty when it could not be read whole.
std::string body_text(const http::HttpResponse& response) {
  // Empty text is not valid JSON, so a reply cut short is refused by the readers as a whole and no
  // partial token gets through.
  return response.body_error ? std::string() : response.body;
}

// On failure the reason goes to `*error`, which must not be null, and nullopt is returned. On
// success `*error` is left as it was.
std::optional<stdfs::path> refresh_token_file(const AuthApp& app, std::string* error) {
  auto dir = app_data_dir(app.binding.paths);
  if (!dir) {
    *error = dir.error();
    return std::nullopt;
  }
  return *dir / std::string(kRefreshTokenName);
}

}  // namespace

// ---------------------------------------------------------------------------
// Token claims

namespace {

// Gives the 6-bit value of a character, for example 'a' is 26 and '0' is 52, or -1 for anything
// else. '=' is among the refused ones, which is why the decoder strips padding first.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url with the URL-safe alphabet. Unpadded: no '=' at all; padded: the length
// is a multiple of 4 and the '=' are exactly those the length needs. Either way the
// unused bits of the last character must be zero.
std::optional<std::string> decode_base64url(std::string_view in, bool padded) {
  // Counts the characters that carry data; the padding is taken off below and the loop stops
  // before it.
  std::size_t data_len = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    // Takes off two '=' at most, since a group of four never needs more. A third one stays among
    // the data and is refused there by `base64url_value`.
    while (pads < 2 && data_len > 0 && in[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
    if (pads > 0 && (data_len + pads) % 4 != 0) return std::nullopt;
  }
  // One character left over holds 6 bits, less than a byte, so no whole number of bytes encodes to
  // such a length.
  if (data_len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = base64url_value(in[i]);
    if (v < 0) return std::nullopt;
    // Worked example with "TWE" (values 19, 22, 4): after 'W' the accumulator is 19 * 64 + 22 =
    // 1238 with 12 bits, so 1238 >> 4 = 77 gives 'M' and 4 bits remain. After 'E' there are 10
    // bits, the next 8 give 97, 'a', and 2 zero bits remain. Old bits shifted out at the top are
    // already written, so the unsigned overflow loses nothing.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 4 bits are left after a group of two characters and 2 after a group of three. "TWE" leaves
  // zeros and passes; "TWF" would decode to the same bytes but leaves a 1 and is refused, so each
  // byte string has one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Absent claims and claims of another type both give nullopt; a number is not turned into text.
std::optional<std::string> string_claim(const json::Node& payload, std::string_view name) {
  if (!payload.is_object()) return std::nullopt;
  const json::Node* claim = payload.find(name);
  if (!claim || !claim->is_string()) return std::nullopt;
  return claim->text;
}

}  // namespace

// Decodes the piece after the first dot as JSON; the pieces before and after it are not looked at.
// nullopt covers a missing dot, bad base64url and bad JSON alike.
std::optional<json::Node> decode_jwt_payload(std::string_view token) {
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  // Without a second dot `find` returns npos and the piece runs to the end, so a token of two
  // parts is accepted as well.
  std::string_view piece = rest.substr(0, rest.find('.'));
  auto bytes = decode_base64url(piece, false);
  if (!bytes) {
    // The second try is for a piece that already carries its '=': "TWE=" fails as unpadded text
    // and passes as padded. Padding is added just up to the next multiple of 4.
    std::string padded(piece);
    if (padded.size() % 4 != 0) padded.append(4 - padded.size() % 4, '=');
    bytes = decode_base64url(padded, true);
  }
  if (!bytes) return std::nullopt;
  auto node = json::parse(*bytes);
  if (!node) return std::nullopt;
  return std::move(*node);
}

// The id comes from the "sub" claim and goes through `sanitize_account_id`, as in
// `bind_user_data`. nullopt means that the token cannot be tied to local data, and the sign-in and
// restore paths then refuse it.
std::optional<std::string> token_account_id(std::string_view token) {
  auto payload = decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  auto sub = string_claim(*payload, "sub");
  if (!sub) return std::nullopt;
  return sanitize_account_id(*sub);
}

// True when the token has expired or will within 30 seconds. A token whose "exp" cannot be read as
// an integer counts as not expiring, so `bearer_or_refresh` hands it out and leaves the verdict to
// the service.
bool token_expiring(std::string_view token, const Clock& clock) {
  auto payload = decode_jwt_payload(token);
  if (!payload || !payload->is_object()) return false;
  const json::Node* exp = payload->find("exp");
  if (!exp || exp->kind != json::Kind::Integer) return false;
  auto value = exp->as_int64();
  if (!value) return false;
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0, so the sum below stays small and positive.
  std::int64_t now = since_epoch < 0 ? 0 : static_cast<std::int64_t>(since_epoch);
  // The 30 seconds leave time for the request that will carry the token. With now = 1000, an
  // expiry of 1030 counts as expiring and 1031 does not.
  return *value <= now + 30;
}

// Built from the claims alone, without network or expiry test. No token gives the default record.
SessionInfo session_info(std::optional<std::string_view> token) {
  SessionInfo info;
  if (!token) return info;
  info.user_id = token_account_id(*token);
  if (auto payload = decode_jwt_payload(*token)) info.email = string_claim(*payload, "email");
  // The account id decides, not the email: a token with an email but no valid id reads as logged
  // out, with the email still filled in.
  info.logged_in = info.user_id.has_value();
  return info;
}

// ---------------------------------------------------------------------------
// Saved refresh token

// Where the token is: the file "supabase_refresh_token" when the secret store did not
// take it (or an older version wrote it), else the store. The empty marker file beside
// it says that the token of the current session went to the store; without it the
// store is never consulted, so that a token the store kept after a sign-out it could
// not reach is never brought back.
namespace {

stdfs::path store_marker(const stdfs::path& token_file) {
  // `+=` extends the file name itself, which puts the marker beside the token file; `/=` would
  // make it a child of that file.
  stdfs::path marker = token_file;
  marker += ".in-secret-store";
  return marker;
}

bool exists_quietly(const stdfs::path& p) {
  // The error is dropped and `exists` then returns false, so a marker that cannot be looked at
  // counts as absent and the store is left alone.
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace

namespace {

// The saved token, or `in_locked_store` when it is in a secret store that could not
// be read without asking the user.
struct SavedToken {
  // With no token and the flag false, there is no saved session. The flag is set just by a quiet
  // read, so a caller that passes `MayAsk` need not expect it.
  std::optional<std::string> token;
  bool in_locked_store = false;
};

// Looks in the file first and in the store second. An error is returned when the file cannot be
// read or looked at, so callers can tell that from having no session and leave what is saved in
// place.
std::expected<SavedToken, std::string> read_saved_token(const AuthApp& app, StoreUse use) {
  std::string error;
  auto file = refresh_token_file(app, &error);
  if (!file) return std::unexpected(error);
  std::error_code ec;
  // The file wins over the store because `write_refresh_token` puts the newest token there when
  // the store did not take it. A blank file counts as no token, and the search goes on to the
  // store.
  if (stdfs::exists(*file, ec)) {
    auto content = fs::read_file(*file);
    if (!content) {
      // Gone since the look: as good as never there.
      if (exists_quietly(*file)) return std::unexpected(fmt::format("read refresh token file: {}", content.error()));
    } else if (!text::is_valid_utf8(*content)) {
      // The file is text; other bytes are damage, not a token to send anywhere.
      return std::unexpected(std::string("read refresh token file: stream did not contain valid UTF-8"));
    } else if (auto trimmed = text::trim(*content); !trimmed.empty()) {
      return SavedToken{std::string(trimmed)};
    }
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    // The look itself failed, for instance for lack of permission. Reporting it keeps an
    // unreadable folder from passing as "No saved session."
    return std::unexpected(fmt::format("read refresh token file: {}", ec.message()));
  }
  if (app.secrets && exists_quietly(store_marker(*file))) {
    // A locked keyring asks its user to unlock it, and one that does not answer holds
    // its caller for the whole call limit: only what the user does may wait for that.
    if (use == StoreUse::Quiet && !app.secrets->ready_without_prompt()) return SavedToken{std::nullopt, true};
    // A load that fails, finds nothing or finds blank text ends as no token. The marker and the
    // store entry stay, so a later call can try again.
    auto stored = app.secrets->load(kRefreshTokenName);
    if (stored && *stored) {
      auto trimmed = text::trim(**stored);
      if (!trimmed.empty()) return SavedToken{std::string(trimmed)};
    }
  }
  return SavedToken{};
}

// False also when no store is set, so callers need no null test of their own.
bool store_ready(const AuthApp& app) { return app.secrets && app.secrets->ready_without_prompt(); }

}  // namespace

// May wait for the user to unlock the store, so it does not belong on a path that must answer
// quickly.
std::expected<std::optional<std::string>, std::string> read_refresh_token(const AuthApp& app) {
  auto saved = read_saved_token(app, StoreUse::MayAsk);
  if (!saved) return std::unexpected(saved.error());
  return std::move(saved->token);
}

// Saves to the store when it is ready and otherwise to the file. On success the token is in at
// least one place where `read_saved_token` looks, and no older token comes before it.
std::expected<void, std::string> write_refresh_token(const AuthApp& app, std::string_view token) {
  std::string error;
  auto file = refresh_token_file(app, &error);
  if (!file) return std::unexpected(error);
  std::string_view trimmed = text::trim(token);
  stdfs::path marker = store_marker(*file);
  // Run only after a save has succeeded. On failure the waiting token must stay, as it may be the
  // one copy that can still be used.
  auto saved = [&app] {
    // Whatever was waiting is superseded by the token now saved.
    if (app.state) {
      app.state->set_unsaved_refresh_token(std::nullopt);
      app.state->set_restore_waits_for_unlock(false);
    }
  };
  // A locked store is not asked to unlock: the owner-only file takes the token.
  if (store_ready(app) && app.secrets->save(kRefreshTokenName, trimmed) && fs::write_file_atomic(marker, "")) {
    // The store has the token and the marker points to it, so the old file has to go: it would be
    // read first. Removing a file that is not there sets no error and counts as done.
    std::error_code ec;
    stdfs::remove(*file, ec);
    // A file left behind would be read before the store; it gets the same token below.
    if (!ec) {
      saved();
      return {};
    }
  } else {
    // Here the store or the marker did not work out. Without its marker the store is not
    // consulted, so an older token still in it cannot come back in place of the one written to the
    // file.
    std::error_code ec;
    stdfs::remove(marker, ec);
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(trimmed.data()), trimmed.size());
  // Reached when the store did not take the token, or when it did but the old file could not be
  // deleted. In the second case the marker stays, and file and store hold the same token.
  auto written = write_bytes_with_parent(*file, bytes, 0600);
  if (written) saved();
  return written;
}

// Works in the order store, file, marker, memory. The marker goes late because it is the one sign
// that the store holds a token; if an earlier step fails and returns, a repeated call still knows
// to ask the store.
std::expected<void, std::string> remove_refresh_token(const AuthApp& app) {
  std::string error;
  auto file = refresh_token_file(app, &error);
  if (!file) return std::unexpected(error);
  stdfs::path marker = store_marker(*file);
  if (app.secrets && exists_quietly(marker)) {
    auto removed = app.secrets->remove(kRefreshTokenName);
    // A store that answers and refuses keeps the session: report it and change
    // nothing. One that does not answer keeps a token nobody reads any more (the
    // marker goes below), which the next sign-in overwrites.
    if (!removed && removed.error().kind == platform::SecretStoreError::Kind::Failed)
      return std::unexpected(fmt::format("remove refresh token from the secret store: {}", removed.error().message));
  }
  // `remove` returns false without an error when the file was not there, so the error code must be
  // tested too. Signing out with no token file is a success.
  std::error_code ec;
  if (!stdfs::remove(*file, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("remove refresh token file: {}", ec.message()));
  stdfs::remove(marker, ec);
  // A token still waiting here would be written back to disk by the next `refresh_saved_session`,
  // and a flag left set would let `restore_after_unlock` attempt a restore after the sign-out.
  if (app.state) {
    app.state->set_unsaved_refresh_token(std::nullopt);
    app.state->set_restore_waits_for_unlock(false);
  }
  return {};
}

// Asks the cheap places first: the token in memory, the unsaved one, then file and store. A read
// error counts as no session.
bool has_saved_session(const AuthApp& app) {
  if (auto token = current_access_token(app); token && !text::is_blank(*token)) return true;
  if (app.state && app.state->unsaved_refresh_token()) return true;
  // Asked before every recording: a locked store counts as the session it holds.
  auto saved = read_saved_token(app, StoreUse::Quiet);
  return saved && (saved->token || saved->in_locked_store);
}

// ---------------------------------------------------------------------------
// Session state

std::optional<std::string> current_access_token(const AuthApp& app) {
  // nullopt means either that there is no state or that nobody is signed in; callers treat both
  // alike.
  if (!app.state) return std::nullopt;
  return app.state->access_token();
}

void forget_access_token(const AuthApp& app) {
  if (app.state) app.state->set_access_token(std::nullopt);
}

// Goes on when the saved token cannot be removed, unlike `auth_logout`, which stops there. The
// session is unusable when this is called, so the token in memory and the binding must go in any
// case.
void clear_session(const AuthApp& app) {
  (void)remove_refresh_token(app);
  forget_access_token(app);
  unbind_user_data(app.binding);
}

void revoke_session(const AuthApp& app) {
  // Cleared before the event goes out, so a listener that asks for the session at once gets the
  // signed-out answer.
  clear_session(app);
  emit(app, "auth:session-revoked", nullptr);
}

// Refuses blank values and the placeholders of an unfilled set-up, so a sign-in fails with a clear
// sentence before any request. The placeholder in the URL is found in any letter case.
bool is_auth_configured(std::string_view url, std::string_view key) {
  std::string_view u = text::trim(url);
  std::string_view k = text::trim(key);
  if (u.empty() || k.empty()) return false;
  if (u.find("YOUR_PROJECT") != std::string_view::npos) return false;
  if (text::ascii_lower(u).find("your_project") != std::string::npos) return false;
  if (text::ascii_lower(k) == "your-anon-key") return false;
  if (k.find("YOUR_ANON") != std::string_view::npos) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Refresh

std::expected<std::string, std::string> refresh_session(const AuthApp& app, std::string_view refresh_token) {
  // Trades a refresh token for an access token and returns it; storing that in `AuthState` is left
  // to the caller, which checks the account id first. A rotated refresh token is saved here as a
  // side effect, before the caller sees the result.
  std::string url = app.state ? app.state->auth_url() : std::string();
  std::string key = app.state ? app.state->anon_key() : std::string();
  // Without state both values are empty, so the call ends here and no request is sent.
  if (!is_auth_configured(url, key)) return std::unexpected(std::string("Supabase is not configured."));
  std::string endpoint = without_trailing_slashes(url) + "/auth/v1/token?grant_type=refresh_token";
  auto client = client_with_limit(app.timeouts.refresh);
  if (!client) return std::unexpected(client.error());

  http::HttpRequest request;
  request.max_reply_bytes = kSessionReplyCap;
  request.method = http::Method::Post;
  request.url = endpoint;
  request.header("apikey", key).header("Content-Type", "application/json");
  json::ordered_json body = json::ordered_json::object();
  body["refresh_token"] = std::string(refresh_token);
  request.body = json::dump_compact(body);
  auto response = client->send(request);
  if (!response) return std::unexpected(fmt::format("{} (transport: {})", kAuthUnreachable, response.error().message));

  long status = response->status;
  if (response->success()) {
    // A success status with an unreadable body counts as unreachable, not as a refusal: it says
    // nothing against the session, so the saved token is kept.
    auto reply = read_refresh_response(body_text(*response));
    if (!reply) return std::unexpected(fmt::format("{} (bad body: {})", kAuthUnreachable, reply.error()));
    // A blank rotated token would leave nothing to refresh with; keep the saved one.
    if (reply->refresh_token && !text::is_blank(*reply->refresh_token)) {
      if (auto written = write_refresh_token(app, *reply->refresh_token); !written) {
        // The service has spent the saved token: dropping the new one would end the
        // session at the next refresh. Keep it for this run and save it again then.
        if (app.state) app.state->set_unsaved_refresh_token(std::string(text::trim(*reply->refresh_token)));
        log::err(
            "[voxkite] could not save the rotated refresh token ({}); the saved token is spent, keeping the new one "
            "for this run and saving it again at the next refresh",
            written.error());
      }
    }
    return std::move(reply->access_token);
  }
  // The service has refused the token itself. `classify_error_message` knows this sentence and
  // routes it to the sign-in view.
  if (status == 401 || status == 403) return std::unexpected(std::string(kSignedOutElsewhere));
  // Timeout, rate limit and server errors pass with time, so they carry the unreachable prefix and
  // the session survives. A 503 is kept for a later try, while a 400 falls to the line below and
  // makes the callers clear the session.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return std::unexpected(fmt::format("{} (upstream {})", kAuthUnreachable, http::status_text(status)));
  return std::unexpected(fmt::format("Refresh failed: {}", http::status_text(status)));
}

// The one way from a saved token to a new access token. The outcome separates a failed read, a
// locked store, no token and a failed refresh, since callers keep or clear the session by that
// difference. `text` holds the access token on success and the error otherwise.
SavedRefresh refresh_saved_session(const AuthApp& app, StoreUse use) {
  auto work = [&app, use]() -> SavedRefresh {
    std::string token;
    if (auto unsaved = app.state ? app.state->unsaved_refresh_token() : std::nullopt) {
      // The token an earlier refresh could not save: save it again, and refresh with
      // it rather than with the spent one on disk.
      if (auto written = write_refresh_token(app, *unsaved); written)
        log::err("[voxkite] saved the rotated refresh token kept since an earlier refresh");
      else
        log::err("[voxkite] could not save the rotated refresh token again ({}); the saved token is still spent",
                 written.error());
      // Used even when the second save failed: the refresh needs only the copy in memory. If the
      // service rotates it again, `refresh_session` tries to save the newer one.
      token = std::move(*unsaved);
    } else {
      auto saved = read_saved_token(app, use);
      if (!saved) return {SavedRefresh::Kind::ReadFailed, saved.error()};
      if (saved->in_locked_store) return {SavedRefresh::Kind::StoreLocked, {}};
      if (!saved->token) return {SavedRefresh::Kind::NoToken, {}};
      token = std::move(*saved->token);
    }
    auto refreshed = refresh_session(app, token);
    if (!refreshed) return {SavedRefresh::Kind::Failed, refreshed.error()};
    return {SavedRefresh::Kind::Refreshed, std::move(*refreshed)};
  };
  if (!app.state) return work();
  // A refresh can spend the token it presents, so callers at the same time share one run and its
  // outcome; two separate runs could present the same token twice.
  SavedRefresh outcome = app.state->refreshes().run(work);
  // A quiet caller's run shared with one that may ask: ask now.
  if (outcome.kind == SavedRefresh::Kind::StoreLocked && use == StoreUse::MayAsk) outcome = app.state->refreshes().run(work);
  return outcome;
}

// Ties local data to the account in the token. Binding the account already bound returns at once,
// so this can be called for each request. Clearing the session after a failure is left to the
// caller.
std::expected<void, std::string> bind_session_user(const AuthApp& app, std::string_view access_token) {
  auto id = token_account_id(access_token);
  if (!id) return std::unexpected(std::string("Session is missing a valid account id. Sign in again."));
  if (auto bound = bind_user_data(app.binding, *id); !bound) {
    log::err("[voxkite] failed to bind user data: {}", bound.error());
    return bound;
  }
  // Runs after each successful bind, also when the account was bound already, so the hook has to
  // bear being repeated.
  if (app.hooks.scrub_history_pipeline_fields) app.hooks.scrub_history_pipeline_fields();
  return {};
}

// Gives a token fit for a request: the one in memory while it is fresh, otherwise a refreshed one.
// An absent, empty or expiring token leads to the refresh. It can block on the network and on the
// user unlocking the store.
std::expected<std::string, std::string> bearer_or_refresh(const AuthApp& app) {
  auto token = current_access_token(app);
  if (!token) {
    log::err("[voxkite] bearer_or_refresh: no in-memory access token");
  } else if (!token->empty()) {
    if (!token_expiring(*token, clock_of(app))) {
      // Binding comes before the token is handed out, so a request is not made for one account
      // while the local data belong to another.
      if (auto bound = bind_session_user(app, *token); !bound) return std::unexpected(bound.error());
      return *token;
    }
    log::err("[voxkite] bearer_or_refresh: access token expired; refreshing");
  }

  // Saving the rotated token ends the wait; whether there was one is asked first.
  const bool start_waited = app.state && app.state->restore_waits_for_unlock();
  SavedRefresh outcome = refresh_saved_session(app, StoreUse::MayAsk);
  switch (outcome.kind) {
    case SavedRefresh::Kind::ReadFailed:
      return std::unexpected(outcome.text);
    case SavedRefresh::Kind::NoToken:
    case SavedRefresh::Kind::StoreLocked:
      log::err("[voxkite] bearer_or_refresh: no refresh token (app config file)");
      return std::unexpected(std::string("Not logged in."));
    case SavedRefresh::Kind::Failed:
      log::err("[voxkite] bearer_or_refresh: refresh failed: {}", outcome.text);
      // Only a verdict of the service ends the session. When it could not be reached, the saved
      // token stays and the next call tries again.
      if (!is_unreachable(outcome.text)) revoke_session(app);
      return std::unexpected(outcome.text);
    case SavedRefresh::Kind::Refreshed:
      break;
  }
  // Replaces the expired token before binding; if binding fails, `clear_session` takes it out
  // again.
  if (app.state) app.state->set_access_token(outcome.text);
  if (auto bound = bind_session_user(app, outcome.text); !bound) {
    clear_session(app);
    return std::unexpected(bound.error());
  }
  // The session the start could not read is back (the user unlocked the store when
  // asked): the settings window learns it.
  if (start_waited) {
    // `start_waited` is true only with a state, so the pointer needs no second test. Saving a
    // rotated token has cleared the flag already, but a reply without one saves nothing, so it is
    // cleared here too.
    app.state->set_restore_waits_for_unlock(false);
    emit(app, "auth:session-restored", nullptr);
  }
  return outcome.text;
}

// Restores the saved session at start. A failure is logged, not returned, and leaves the app
// signed out. It needs the state and does nothing without it.
void init_auth(const AuthApp& app, std::string_view auth_url, std::string_view anon_key) {
  if (!app.state) return;
  // URL and key must be in the state before the refresh below, because `refresh_session` reads
  // them from there.
  app.state->set_auth_url(std::string(auth_url));
  app.state->set_anon_key(std::string(anon_key));
  if (!is_auth_configured(auth_url, anon_key))
    log::err(
        "[voxkite] cloud build has missing or placeholder VOXKITE_SUPABASE_* (empty or YOUR_PROJECT) \u2014 sign-in "
        "and dictation will fail. Rebuild with real env vars (see docs/local-dev-cloud.md).");

  SavedRefresh outcome = refresh_saved_session(app, StoreUse::Quiet);
  switch (outcome.kind) {
    case SavedRefresh::Kind::ReadFailed:
    case SavedRefresh::Kind::NoToken:
      // Nothing is deleted on a failed read: the token may be readable at the next attempt.
      return;
    case SavedRefresh::Kind::StoreLocked:
      // Never ask at start: the window comes up signed out and the session follows.
      log::err("[voxkite] secret store is locked or not answering at startup; the saved session is restored once it is unlocked");
      // Hands the work to `restore_after_unlock`, which does nothing unless this flag is set.
      app.state->set_restore_waits_for_unlock(true);
      return;
    case SavedRefresh::Kind::Failed:
      // Starting without a network must not sign the user out, so the token stays for
      // `auth_try_restore` or the next request.
      if (is_unreachable(outcome.text)) {
        log::err("[voxkite] startup refresh could not reach auth ({}); keeping saved session", outcome.text);
      } else {
        log::err("[voxkite] startup refresh failed ({}); clearing saved session", outcome.text);
        (void)remove_refresh_token(app);
      }
      return;
    case SavedRefresh::Kind::Refreshed:
      break;
  }
  auto id = token_account_id(outcome.text);
  if (!id) {
    log::err(
        "[voxkite] restored session missing valid account id (JWT sub); clearing saved session so config is not "
        "loaded unbound");
    (void)remove_refresh_token(app);
    return;
  }
  // Does the storage steps of `bind_user_data` without reloading settings or shortcuts. A failed
  // move is logged and the id is bound all the same, while `bind_user_data` would return the error
  // before binding.
  if (auto migrated = migrate_legacy_user_data(app.binding.paths, *id); !migrated)
    log::err("[voxkite] legacy data migrate failed: {}", migrated.error());
  set_bound_user_id(app.binding.paths, *id);
  // Set last, so a thread that finds the token in memory finds the account bound as well. The text
  // is moved out here, after its last use.
  app.state->set_access_token(std::move(outcome.text));
}

// ---------------------------------------------------------------------------
// Password sign-in

std::optional<std::string> non_blank(std::optional<std::string> text) {
  // Treats blank text like a missing one; other text is returned as it came, surrounding spaces
  // included.
  if (!text || text::is_blank(*text)) return std::nullopt;
  return text;
}

// The first field present wins, from the most descriptive to the barest. Presence counts and not
// content: a blank `error_description` is chosen over a filled `msg`, and `password_grant` then
// uses its own sentence with the status.
std::optional<std::string> gotrue_error_message(const GotrueErrorBody& body) {
  if (body.error_description) return body.error_description;
  if (body.msg) return body.msg;
  if (body.message) return body.message;
  if (body.error) return body.error;
  return std::nullopt;
}

// Asks the service for tokens and stores nothing; `auth_set_session` does that. The result is the
// two tokens or a sentence for the user.
std::expected<Tokens, std::string> password_grant(std::string_view auth_url, std::string_view anon_key,
                                                  std::string_view email, std::string_view password,
                                                  const AuthTimeouts& timeouts) {
  if (email.empty() || password.empty()) return std::unexpected(std::string("Enter your email and password."));
  if (!is_auth_configured(auth_url, anon_key)) return std::unexpected(std::string("Supabase is not configured."));
  std::string endpoint = without_trailing_slashes(std::string(auth_url)) + "/auth/v1/token?grant_type=password";
  auto client = client_with_limit(timeouts.password_grant);
  if (!client) return std::unexpected(fmt::format("{} (client: {})", kAuthUnreachable, client.error()));

  http::HttpRequest request;
  request.max_reply_bytes = kSessionReplyCap;
  request.method = http::Method::Post;
  request.url = endpoint;
  request.header("apikey", std::string(anon_key)).header("Content-Type", "application/json");
  json::ordered_json body = json::ordered_json::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  request.body = json::dump_compact(body);

  std::optional<http::HttpResponse> response;
  std::string last_failure;
  // Only a transport failure is tried again, once and after a pause. Any HTTP answer ends the
  // loop, so a wrong password or a 500 is not sent twice.
  for (int attempt = 1; attempt <= 2 && !response; ++attempt) {
    if (attempt == 2) std::this_thread::sleep_for(timeouts.password_retry_pause);
    auto sent = client->send(request);
    if (sent) {
      response = std::move(*sent);
    } else {
      last_failure = sent.error().message;
      log::err("[voxkite] password grant transport error (attempt {}): {}", attempt, last_failure);
    }
  }
  // The body holds the password in clear text. It is overwritten only after the loop, because both
  // attempts send this same request.
  std::fill(request.body.begin(), request.body.end(), '\0');
  if (!response) return std::unexpected(fmt::format("{} (transport: {})", kAuthUnreachable, last_failure));

  long status = response->status;
  if (response->success()) {
    auto reply = read_refresh_response(body_text(*response));
    if (!reply) return std::unexpected(fmt::format("{} (bad body: {})", kAuthUnreachable, reply.error()));
    // The reader lets the refresh token be absent, but a new session needs it: without one it
    // could not be renewed or restored.
    if (!non_blank(reply->refresh_token))
      return std::unexpected(std::string("Sign-in did not return a session. Try again."));
    return Tokens{std::move(reply->access_token), std::move(*reply->refresh_token)};
  }

  std::string text = body_text(*response);
  log::err("[voxkite] password grant failed: {} {}", http::status_text(status), text);
  // A body that is not the expected JSON, such as a proxy's error page, gives an empty record; the
  // raw text is still searched below.
  GotrueErrorBody error = read_gotrue_error(text).value_or(GotrueErrorBody{});
  std::string search;
  // The parsed fields are searched beside the raw text because their JSON escapes are decoded. The
  // space after each keeps a keyword from forming across two fields.
  for (const auto* field : {&error.error_code, &error.error_description, &error.msg, &error.message, &error.error}) {
    if (!*field) continue;
    search += **field;
    search += ' ';
  }
  search += text;
  // The keywords are ASCII, and no other character lower-cases into one of their
  // letters, so ASCII lowering finds exactly what full Unicode lowering would.
  search = text::ascii_lower(search);
  // Tested before the credentials: a reply with the error "invalid_grant" and the description
  // "Email not confirmed" matches both, and the address to confirm is the more useful answer.
  if (search.find("email not confirmed") != std::string::npos || search.find("email_not_confirmed") != std::string::npos)
    return std::unexpected(std::string("Email not confirmed"));
  if (search.find("invalid login credentials") != std::string::npos ||
      search.find("invalid_credentials") != std::string::npos || search.find("invalid_grant") != std::string::npos)
    return std::unexpected(std::string("Invalid login credentials"));
  // Comes after the keyword tests, so a reply that names the reason is reported by that reason
  // whatever its status.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return std::unexpected(fmt::format("{} (upstream {})", kAuthUnreachable, http::status_text(status)));
  if (auto message = non_blank(gotrue_error_message(error))) return std::unexpected(std::move(*message));
  return std::unexpected(fmt::format("Sign-in failed ({}).", http::status_text(status)));
}

std::expected<SessionInfo, std::string> sign_in_password_blocking(const AuthApp& app, std::string_view email,
                                                                  std::string_view password) {
  // Blocks for the network and, on failure, the retry pause, so it belongs on a worker. Without
  // state both values are empty and the grant refuses them.
  std::string url = app.state ? app.state->auth_url() : std::string();
  std::string key = app.state ? app.state->anon_key() : std::string();
  // The email loses surrounding spaces, but the password is sent as typed, since spaces can be
  // part of it.
  auto tokens = password_grant(url, key, text::trim(email), password, app.timeouts);
  if (!tokens) return std::unexpected(tokens.error());
  return auth_set_session(app, tokens->access_token, tokens->refresh_token);
}

// Tells the API that this session is the active one. It is a best effort: client errors, network
// errors and other refusals are logged and count as success. The one error it returns is the
// unconfirmed email.
std::expected<void, std::string> claim_session(const AuthApp& app, std::string_view access_token) {
  auto client = client_with_limit(app.timeouts.claim);
  if (!client) {
    log::err("[voxkite] session claim client error: {}", client.error());
    return {};
  }
  http::HttpRequest request;
  request.max_reply_bytes = kSessionReplyCap;
  request.method = http::Method::Post;
  request.url = app.api_origin + "/v1/session/claim";
  request.bearer(access_token);
  auto response = client->send(request);
  if (!response) {
    log::err("[voxkite] session claim network error: {}", response.error().message);
    return {};
  }
  if (response->success()) {
    log::err("[voxkite] session claimed as active");
    return {};
  }
  std::string text = body_text(*response);
  log::err("[voxkite] session claim failed: {} {}", http::status_text(response->status), text);
  // Both the status and the code in the body are needed. Another 403, or one whose body could not
  // be read, lets the sign-in go on.
  if (response->status == 403 && text.find("EMAIL_NOT_CONFIRMED") != std::string::npos)
    return std::unexpected(std::string(kConfirmEmail));
  return {};
}

// Turns a pair of tokens into the live session, for both sign-in routes. Checks that need no
// storage come first, so unusable tokens leave an existing session as it was.
std::expected<SessionInfo, std::string> auth_set_session(const AuthApp& app, std::string_view access_token,
                                                         std::string_view refresh_token) {
  if (text::is_blank(access_token) || text::is_blank(refresh_token))
    return std::unexpected(std::string("Session tokens were missing. Sign in again."));
  if (!token_account_id(access_token))
    return std::unexpected(std::string("Session is missing a valid account id. Sign in again."));
  // The refresh token is saved before memory changes: if it cannot be saved, the sign-in fails
  // with the access token and the binding of an earlier session still in place.
  if (auto written = write_refresh_token(app, refresh_token); !written) return std::unexpected(written.error());
  if (app.state) app.state->set_access_token(std::string(access_token));
  // From here on tokens are stored, so each failure must undo them through `clear_session`; a bare
  // return would leave a half-made session that the next start restores.
  if (auto bound = bind_session_user(app, access_token); !bound) {
    clear_session(app);
    return std::unexpected(bound.error());
  }
  if (auto claimed = claim_session(app, access_token); !claimed) {
    clear_session(app);
    return std::unexpected(claimed.error());
  }
  // Runs once the session is bound and claimed, so no preferences are synced for a sign-in that is
  // then taken back.
  if (app.hooks.sync_desktop_prefs) app.hooks.sync_desktop_prefs();
  log::err("[voxkite] session saved (refresh token persisted)");
  return session_info(access_token);
}

namespace {

// Answers a sign-in command exactly once; a job dropped unanswered answers with the
// interrupted sentence.
class SignInAnswer {
 public:
  explicit SignInAnswer(std::function<void(std::expected<SessionInfo, std::string>)> done) : done_(std::move(done)) {}
  // Runs when the last holder lets go. After a real answer `done_` is empty and this does nothing.
  ~SignInAnswer() { answer(std::unexpected(std::string(kSignInInterrupted))); }
  void answer(std::expected<SessionInfo, std::string> result) {
    std::function<void(std::expected<SessionInfo, std::string>)> done;
    {
      // The callback is taken out under the lock and called after it is released, so it may take
      // its time or call back in. A second `answer` finds it empty and returns.
      std::lock_guard lock(mutex_);
      done = std::move(done_);
      // A moved-from `std::function` has an unspecified value, so it is emptied explicitly; the
      // exactly-once rule rests on this.
      done_ = nullptr;
    }
    if (done) done(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::function<void(std::expected<SessionInfo, std::string>)> done_;
};

}  // namespace

// Returns without waiting for the sign-in unless the runner works in place. `app` is captured by
// reference and must outlive the job, and `done` is called on whichever thread finishes or drops
// it.
void auth_sign_in_password(const AuthApp& app, std::string email, std::string password,
                           const BlockingRunner& run_blocking,
                           std::function<void(std::expected<SessionInfo, std::string>)> done) {
  // Shared so that the job stays copyable, as `std::function` demands; all copies lead to the one
  // callback.
  auto answer = std::make_shared<SignInAnswer>(std::move(done));
  auto job = [&app, answer, email = std::move(email), password = std::move(password)]() mutable {
    // Stands as the answer if the sign-in throws, so the exception does not reach the runner and
    // the caller still hears back.
    std::expected<SessionInfo, std::string> result = std::unexpected(std::string(kSignInInterrupted));
    try {
      result = sign_in_password_blocking(app, email, password);
    } catch (...) {
    }
    // `mutable` on the lambda allows this: the job wipes its own copy of the password once it has
    // been used, also after an exception.
    std::fill(password.begin(), password.end(), '\0');
    answer->answer(std::move(result));
  };
  if (!run_blocking) return;  // the answer's destructor reports the lost job
  try {
    // A runner that throws has not kept the job. The exception is swallowed, and the destructor of
    // `answer` reports the interruption when its last holder goes.
    run_blocking(std::move(job));
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Web hand-off

std::expected<SessionInfo, std::string> auth_exchange_handoff(const AuthApp& app, std::string_view code) {
  std::string_view trimmed = text::trim(code);
  // A code this short is taken as a browser sign-in not yet finished and costs no request: 15
  // characters after trimming are refused, 16 are sent.
  if (trimmed.size() < 16) return std::unexpected(std::string(kBrowserNotFinished));
  auto client = client_with_limit(app.timeouts.handoff_exchange);
  if (!client) return std::unexpected(fmt::format("Could not finish Google sign-in: {}", client.error()));
  http::HttpRequest request;
  request.max_reply_bytes = kSessionReplyCap;
  request.method = http::Method::Post;
  request.url = app.api_origin + "/v1/session/handoff/exchange";
  json::ordered_json body = json::ordered_json::object();
  body["code"] = std::string(trimmed);
  request.json(json::dump_compact(body));
  auto response = client->send(request);
  if (!response) return std::unexpected(fmt::format("Could not finish Google sign-in: {}", response.error().message));
  std::string text = body_text(*response);
  if (!response->success()) {
    // The status and body go to the log, while the user gets one general sentence; the same holds
    // below for a reply that cannot be read.
    log::err("[voxkite] handoff exchange failed: {} {}", http::status_text(response->status), text);
    return std::unexpected(std::string(kExchangeFailed));
  }
  auto tokens = read_tokens(text);
  if (!tokens) return std::unexpected(std::string(kExchangeFailed));
  // From here the hand-off is like a password sign-in, with the same checks, saving, binding and
  // claiming.
  return auth_set_session(app, tokens->access_token, tokens->refresh_token);
}

// The opposite direction of `auth_exchange_handoff`: a signed-in app gets a code to pass on to the
// browser. The bearer step may refresh the session first, or end it when the service refuses the
// refresh.
std::expected<HandoffResp, std::string> auth_web_handoff(const AuthApp& app) {
  auto bearer = bearer_or_refresh(app);
  if (!bearer) return std::unexpected(bearer.error());
  auto client = client_with_limit(app.timeouts.handoff);
  if (!client) return std::unexpected(fmt::format("Could not start browser handoff: {}", client.error()));
  http::HttpRequest request;
  request.max_reply_bytes = kSessionReplyCap;
  request.method = http::Method::Post;
  request.url = app.api_origin + "/v1/session/handoff";
  request.bearer(*bearer);
  auto response = client->send(request);
  if (!response) return std::unexpected(fmt::format("Could not start browser handoff: {}", response.error().message));
  std::string text = body_text(*response);
  if (!response->success()) {
    log::err("[voxkite] session handoff failed: {} {}", http::status_text(response->status), text);
    return std::unexpected(std::string(kAccountNotOpened));
  }
  auto reply = read_handoff_resp(text);
  // A blank code in a well-formed reply counts as a failure too, since `read_handoff_resp` only
  // checks that the field is there.
  if (!reply || text::is_blank(reply->code)) return std::unexpected(std::string(kAccountNotOpened));
  return std::move(*reply);
}

// ---------------------------------------------------------------------------
// Deep links

void on_second_instance(const std::vector<std::string>& args, std::string_view, const SecondInstanceHooks& hooks) {
  // The hook sees the whole argument list, before any filtering for links.
  if (hooks.url_scheme) hooks.url_scheme(args);
  // Only the first link is passed on, and the prefix must match in lower case. The settings window
  // is shown afterwards whether or not a link was found.
  for (const auto& arg : args) {
    if (!arg.starts_with("voxkite://")) continue;
    if (hooks.emit) hooks.emit("voxkite-auth-url", json::ordered_json(arg));
    break;
  }
  if (hooks.show_settings) hooks.show_settings();
}

// ---------------------------------------------------------------------------
// Classification

std::optional<ErrorRoute> classify_error_message(std::string_view message) {
  // Known sentences are matched whole; the searches below catch two phrases inside longer
  // messages. nullopt means that the text does not call for a sign-in. Rewording one of these
  // messages elsewhere changes the routing here.
  if (message == "Please sign in again." || message == "Sign in to use VoxKite." || message == kSignedOutElsewhere ||
      message == kConfirmEmail)
    return ErrorRoute::Auth;
  if (message.find("Confirm your email address") != std::string_view::npos) return ErrorRoute::Auth;
  if (message.find("signed in on another device") != std::string_view::npos) return ErrorRoute::Auth;
  return std::nullopt;
}

std::optional<ErrorRoute> classify_api_error(std::string_view message, const std::optional<std::string>& code) {
  // The code is asked first because it does not depend on wording. An absent or unknown code falls
  // back to the text.
  if (code && (*code == "UNAUTHORIZED" || *code == "SESSION_SUPERSEDED" || *code == "EMAIL_NOT_CONFIRMED"))
    return ErrorRoute::Auth;
  return classify_error_message(message);
}

// ---------------------------------------------------------------------------
// Session commands

std::expected<void, std::string> auth_logout(const AuthApp& app) {
  // Stops when the saved token cannot be removed: the user stays signed in and sees the error.
  // Going on would look like a sign-out, yet the next start would restore the session.
  if (auto removed = remove_refresh_token(app); !removed) return removed;
  forget_access_token(app);
  unbind_user_data(app.binding);
  return {};
}

// Reports what is in memory without refreshing, so an expired token still reads as logged in. An
// empty token counts as none.
SessionInfo auth_get_session(const AuthApp& app) {
  auto token = current_access_token(app);
  if (token && !token->empty()) return session_info(std::string_view(*token));
  return session_info(std::nullopt);
}

// Restores the saved session for the page, with the full binding that `init_auth` leaves out. It
// does not claim the session again.
std::expected<SessionInfo, std::string> auth_try_restore(const AuthApp& app) {
  // The page asks this by itself when it loads: it never makes the store ask.
  SavedRefresh outcome = refresh_saved_session(app, StoreUse::Quiet);
  switch (outcome.kind) {
    case SavedRefresh::Kind::ReadFailed:
      return std::unexpected(outcome.text);
    case SavedRefresh::Kind::StoreLocked:
      return std::unexpected(std::string("Your keyring is locked. Unlock it to restore your session."));
    case SavedRefresh::Kind::NoToken:
      return std::unexpected(std::string("No saved session."));
    case SavedRefresh::Kind::Failed:
      // Clears without the revoked event: the page that asked gets the error as its answer.
      if (!is_unreachable(outcome.text)) clear_session(app);
      return std::unexpected(outcome.text);
    case SavedRefresh::Kind::Refreshed:
      break;
  }
  // Tested before the token goes into memory, so a token without a usable account id is at no time
  // visible to other callers.
  if (!token_account_id(outcome.text)) {
    clear_session(app);
    return std::unexpected(std::string("Session is missing a valid account id. Sign in again."));
  }
  if (app.state) app.state->set_access_token(outcome.text);
  if (auto bound = bind_session_user(app, outcome.text); !bound) {
    clear_session(app);
    return std::unexpected(bound.error());
  }
  if (app.hooks.sync_desktop_prefs) app.hooks.sync_desktop_prefs();
  return session_info(std::string_view(outcome.text));
}

// Meant to be called repeatedly: false means that the store is still locked and the caller should
// ask again, true that there is nothing left to wait for, whether or not the restore worked.
bool restore_after_unlock(const AuthApp& app) {
  if (!app.state || !app.state->restore_waits_for_unlock()) return true;
  if (auto token = current_access_token(app); token && !text::is_blank(*token)) {
    app.state->set_restore_waits_for_unlock(false);  // restored meanwhile
    return true;
  }
  if (!store_ready(app)) return false;
  // Only a caller that gets true here goes on to restore; the others report that they are done.
  if (!app.state->take_restore_wait()) return true;
  auto restored = auth_try_restore(app);
  if (!restored) {
    log::err("[voxkite] secret store unlocked; the saved session was not restored: {}", restored.error());
    // True in spite of the failure: the store did unlock, so further waiting would not help. The
    // reason is in the log.
    return true;
  }
  log::err("[voxkite] secret store unlocked; saved session restored");
  emit(app, "auth:session-restored", nullptr);
  return true;
}

json::ordered_json auth_get_config(const AuthApp& app) {
  json::ordered_json v = json::ordered_json::object();
  // Without state, URL and key are sent as empty strings, so the keys are there in any case.
  v["supabase_url"] = app.state ? app.state->auth_url() : std::string();
  v["supabase_anon_key"] = app.state ? app.state->anon_key() : std::string();
  v["site_url"] = app.site_url;
  v["cloud_mode"] = true;
  return v;
}

// A snapshot for display: it starts no refresh, and the quiet read makes the store ask nothing.
SessionStatus auth_session_status(const AuthApp& app) {
  SessionStatus status;
  std::string url = app.state ? app.state->auth_url() : std::string();
  std::string key = app.state ? app.state->anon_key() : std::string();
  auto token = current_access_token(app);
  status.supabase_configured = is_auth_configured(url, key);
  status.has_access_token = token && !text::is_blank(*token);
  auto saved = read_saved_token(app, StoreUse::Quiet);
  // A locked store and a token waiting to be saved count as a refresh token, in line with
  // `has_saved_session`.
  status.has_refresh_token = (saved && (saved->token || saved->in_locked_store)) ||
                             (app.state && app.state->unsaved_refresh_token());
  // No token at all counts as expired, so this can be true while `has_access_token` is false. A
  // token without a readable expiry counts as valid.
  status.access_token_expired = !token || token_expiring(*token, clock_of(app));
  return status;
}

}  // namespace voxkite
