// Batch transcription routing: the road of one finished clip that was not
// transcribed live. The token prefetched when the recording began decides: a
// direct-upload token sends the clip straight to the speech-to-text service and the
// transcript to "/v1/dictate/complete"; otherwise the clip goes to "/v1/dictate".
// A failed direct attempt falls back to "/v1/dictate" with prefer_fallback, unless
// the failure is one that another road cannot cure (sign-in, account, length).
//
// Blocking; runs on the transcription thread. The token slot is read under its lock
// and polled every 40 ms for at most 800 ms; no request is made while it is locked.
// Only the token asked for by the clip's own recording (`job.epoch`) is taken, and a
// job cancelled during the wait stops waiting and sends nothing.
#pragma once

#include "src/settings/config.hpp"
#include "src/speech/direct_stt.hpp"
#include "src/speech/stt_token.hpp"
#include "src/speech/zerin_api.hpp"

#include <span>

namespace voxkite::route {

struct BatchSttApp {
  stt::SttTokenApp tokens;  // the slot, the maker's API (tokens.api) and the wait's clock
  direct::DirectTarget direct = direct::default_direct_target();
};

api::ApiResult<api::DictateOutcome> transcribe_clip(const BatchSttApp& app, std::span<const unsigned char> wav,
                                                    const Profile& profile, const stt::JobScope& job);

}  // namespace voxkite::route
