// The maker's API client on loopback: one authorised JSON call (the polish request)
// and one multipart clip upload (/v1/dictate) of 10 s of 16 kHz audio, over the
// shared pooled client against the stand-in. What the client itself adds to a
// dictation's round trip when the service answers at once.
#include "src/speech/zerin_api.hpp"
#include "tests/fakes/auth_service.hpp"
#include "tests/fakes/maker_api.hpp"

#include <benchmark/benchmark.h>

using namespace voxkite;

namespace {

struct Stand {
  test::AuthService auth;
  test::MakerApi maker{auth};
  std::string token;
  api::ApiApp app;
  Stand() {
    auth.add_user({"u", "u@example.com", "pw", true});
    token = auth.issue_session("u").access_token;
    app.origin = maker.origin();
    app.account.bearer_or_refresh = [this]() -> std::expected<std::string, std::string> { return token; };
  }
};

Stand& stand() {
  static Stand s;
  return s;
}

void BM_PolishRoundTrip(benchmark::State& state) {
  Stand& s = stand();
  Profile profile;
  for (auto _ : state) {
    auto r = api::polish_written_text(s.app, profile, "make this a tidy sentence please");
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  s.maker.clear_log();
}
BENCHMARK(BM_PolishRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DictateUpload10s(benchmark::State& state) {
  Stand& s = stand();
  Profile profile;
  std::vector<unsigned char> wav(44 + 16000 * 2 * 10, 0x11);
  for (auto _ : state) {
    auto r = api::dictate_via_proxy(s.app, wav, profile, false);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
  s.maker.clear_log();
}
BENCHMARK(BM_DictateUpload10s)->Unit(benchmark::kMillisecond);

}  // namespace
