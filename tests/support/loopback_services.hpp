// The stand-ins of every outside service on the fixed loopback ports that the
// program under app test was built with (the loopback build-time values): the auth
// service, the maker's API (with the session and update endpoints on the same
// origin), both speech-to-text services (batch upload and realtime websocket), the
// crash-report service and the maker's web site. A test program that
// uses it links the loopback values (app tests do) and holds the ports' lock
// (`// lock: loopback-ports`), since only one such set can listen at a time.
#pragma once

#include "tests/fakes/auth_service.hpp"
#include "tests/fakes/crash_report_server.hpp"
#include "tests/fakes/direct_stt.hpp"
#include "tests/fakes/maker_api.hpp"
#include "tests/fakes/realtime_stt.hpp"
#include "tests/fakes/session_api.hpp"
#include "tests/fakes/update_server.hpp"
#include "tests/support/update_package_maker.hpp"

#include "build_config.hpp"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace voxkite::test {

// The port of "scheme://[user@]host:port[/path]"; 0 when it names none.
inline int port_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return 0;
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return std::stoi(std::string(rest.substr(colon + 1)));
}

// The key pair whose public half the loopback build trusts for update packages. Its
// secret half exists only here.
inline SigningKey loopback_signing_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0x40 + i);
  crypto_sign_seed_keypair(pk, sk, seed);
  SigningKey key;
  key.key_id = "vkloopbk";
  key.secret.assign(reinterpret_cast<char*>(sk), sizeof sk);
  std::string raw = "Ed" + key.key_id + std::string(reinterpret_cast<char*>(pk), sizeof pk);
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  key.public_key_base64 = out;
  return key;
}

class LoopbackServices {
 public:
  LoopbackServices()
      : auth(std::string(build::kSupabaseAnonKey), port_of(build::kSupabaseUrl)),
        sessions(auth),
        api(auth, port_of(build::kApiOrigin)),
        direct_stt(port_of(build::kDirectSttOrigin)),
        realtime_stt(RealtimeScript{}, port_of(build::kRealtimeSttUrl)),
        crashes(port_of(build::kSentryDsn)),
        site(port_of(build::kSiteUrl)) {
    api.forward_sessions_to(sessions.origin());
    // The update endpoints live on the API origin; the package itself may come from
    // anywhere the release description says.
    for (const char* pattern : {R"(/v1/desktop/([^/]+)/latest\.json)", "/v1/desktop/latest.json"}) {
      api.server().Get(pattern, [this](const httplib::Request& req, httplib::Response& res) {
        httplib::Client client(updates.origin());
        auto r = client.Get(req.path);
        if (!r) {
          res.status = 502;
          return;
        }
        res.status = r->status;
        res.set_content(r->body, r->get_header_value("Content-Type"));
      });
    }
    site.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>VoxKite</title>", "text/html");
    });
  }

  // A confirmed user of the auth stand-in.
  FakeUser add_user(const std::string& id = "user-1", const std::string& email = "ada@example.com") {
    FakeUser user{id, email, "correct horse", true};
    auth.add_user(user);
    return user;
  }

  // Leaves a signed-in session for `user` in the program's data folder, as an earlier
  // run that signed in would have (the refresh token in the file, no secret store):
  // the next start restores it against the auth stand-in.
  TokenPair save_session(const std::filesystem::path& app_data_dir, const FakeUser& user) {
    TokenPair pair = auth.issue_session(user.id);
    std::filesystem::create_directories(app_data_dir);
    std::ofstream(app_data_dir / "supabase_refresh_token") << pair.refresh_token;
    std::filesystem::permissions(app_data_dir / "supabase_refresh_token",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return pair;
  }

  AuthService auth;
  SessionApi sessions;
  MakerApi api;
  UpdateServer updates;
  DirectStt direct_stt;
  RealtimeStt realtime_stt;
  CrashReportServer crashes;
  HttpTestServer site;
};

}  // namespace voxkite::test
