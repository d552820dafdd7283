/*
 * Synthesises short tones and plays them without holding up the caller. play_dictation_sound
 * consults the setting, then a detached thread runs play_cue, which picks the device, renders the
 * samples and builds the stream. The stream's callback pulls those samples through fill, which
 * raises an atomic flag once they run out, while play_until_finished polls that flag and then
 * releases the stream. Failures in playing end as log lines and do not reach the code that asked
 * for the sound.
 */
#include "src/audio/sounds.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace voxkite::sounds {
namespace {

struct Partial {
  float angular;  // 2 pi f, as 32-bit floats
  float amplitude;
};

// Times are in seconds. The limit caps the wait for playback and must exceed the length, or the
// cue would be cut off: the start cue lasts 480 ms and is allowed 600.
struct Cue {
  float length;
  float attack;
  float decay;
  std::vector<Partial> partials;
  float clamp;
  std::chrono::milliseconds limit;
};

// The cues are built once, on first use, and live in statics, so the returned reference outlasts
// the call. The start partials are 358, 537 and 179 Hz; the finish ones are 340 and 510 Hz.
const Cue& cue_for(bool done) {
  static const Cue start{0.48f, 0.022f, 0.22f, {{2249.3804f, 0.055f}, {3374.0706f, 0.008f}, {1124.6902f, 0.006f}},
                         0.12f, std::chrono::milliseconds(600)};
  static const Cue finish{0.12f, 0.016f, 0.07f, {{2136.283f, 0.04f}, {3204.4246f, 0.006f}}, 0.08f,
                          std::chrono::milliseconds(220)};
  return done ? finish : start;
}

std::vector<float> render(const Cue& cue, float rate, std::size_t count) {
  constexpr float pi = 3.1415927f;
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float t = static_cast<float>(i) / rate;
    // A raised cosine lifts the gain smoothly from 0 to 1 over the attack, which avoids a click;
    // halfway, at 11 ms of the start cue's 22, it is 0.5.
    const float g = t < cue.attack ? 0.5f - 0.5f * std::cos(pi * std::min(1.0f, t / cue.attack)) : 1.0f;
    // The max holds this factor at 1 during the attack, so decay begins only at full gain and
    // falls to about 0.37 after one decay time.
    const float e = std::exp(-std::max(t - cue.attack, 0.0f) / cue.decay);
    float tone = 0.0f;
    for (const auto& p : cue.partials) tone += p.amplitude * std::sin(p.angular * t);
    out[i] = std::clamp(e * g * tone, -cue.clamp, cue.clamp);
  }
  return out;
}

// Writes one value per frame to every channel; past the end, silence and the flag.
template <typename T, typename Convert>
void fill(PlaybackState& state, std::span<T> out, T silence, Convert convert) {
  // A count of 0 is treated as 1, since the loop below would otherwise never advance.
  const std::size_t channels = state.channels == 0 ? 1 : state.channels;
  for (std::size_t frame = 0; frame + channels <= out.size(); frame += channels) {
    T value = silence;
    if (state.position < state.samples.size()) {
      value = convert(state.samples[state.position++]);
    } else {
      // The flag rises on the first frame that finds no sample left. If the samples end exactly
      // with a buffer, that happens in the next callback.
      state.finished->store(true);
    }
    for (std::size_t c = 0; c < channels; ++c) out[frame + c] = value;
  }
}

}  // namespace

std::size_t cue_sample_count(float sample_rate, bool done) {
  const auto n = static_cast<std::size_t>(std::ceil(sample_rate * cue_for(done).length));
  return n == 0 ? 1 : n;
}

std::vector<float> render_start_cue(float sample_rate, std::size_t count) { return render(cue_for(false), sample_rate, count); }
std::vector<float> render_done_cue(float sample_rate, std::size_t count) { return render(cue_for(true), sample_rate, count); }

void on_output_sample(PlaybackState& state, std::span<float> out) {
  fill<float>(state, out, 0.0f, [](float x) { return x; });
}

void on_output_sample(PlaybackState& state, std::span<std::int16_t> out) {
  fill<std::int16_t>(state, out, 0, [](float x) {
    // Full scale maps evenly to 32767 and -32767; the cast drops the fraction.
    const float v = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
  });
}

void on_output_sample(PlaybackState& state, std::span<std::uint16_t> out) {
  auto convert = [](float x) {
    const float v = std::clamp((std::clamp(x, -1.0f, 1.0f) * 0.5f + 0.5f) * 65535.0f, 0.0f, 65535.0f);
    return static_cast<std::uint16_t>(v);
  };
  // Unsigned silence is the midpoint, not 0: 0.5 x 65535 truncates to 32767. Filling with 0 would
  // make a jump at the end of the cue.
  fill<std::uint16_t>(state, out, convert(0.0f), convert);
}

void on_output_error(std::string_view error) { log::err("[zerin] dictation sound stream: {}", error); }

std::expected<void, std::string> play_until_finished(std::unique_ptr<platform::AudioStream> stream,
                                                     const std::atomic<bool>& finished,
                                                     std::chrono::nanoseconds limit) {
  if (auto started = stream->start(); !started) {
    stream.reset();
    return std::unexpected(fmt::format("play output stream: {}", started.error()));
  }
  // The deadline ends the wait even if the callback never runs. Running out of time still counts
  // as success.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  // Let the device play out what it has buffered.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  stream.reset();
  return {};
}

std::expected<void, std::string> play_cue(platform::AudioHost& host, bool done) {
  using platform::SampleFormat;
  auto device = host.default_output_device();
  if (!device) return std::unexpected(std::string("no output device"));
  auto config = device->default_output_config();
  if (!config) return std::unexpected(fmt::format("output config: {}", config.error()));
  const float rate = static_cast<float>(config->sample_rate);
  auto samples = render(cue_for(done), rate, cue_sample_count(rate, done));
  // The switch below sends whatever is neither F32 nor I16 to the U16 callback, so other formats
  // have to be turned away here.
  if (config->format != SampleFormat::I16 && config->format != SampleFormat::U16 && config->format != SampleFormat::F32)
    return std::unexpected(fmt::format("unsupported output format: {}", platform::sample_format_name(config->format)));

  // The flag is held separately from the playback state, so this thread can still read it after
  // giving the state up to the callback.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_shared<PlaybackState>(PlaybackState{std::move(samples), 0, config->channels, finished});
  platform::OutputCallback data;
  switch (config->format) {
    case SampleFormat::F32:
      data = platform::OutputF32([state](std::span<float> out) { on_output_sample(*state, out); });
      break;
    case SampleFormat::I16:
      data = platform::OutputI16([state](std::span<std::int16_t> out) { on_output_sample(*state, out); });
      break;
    default:
      data = platform::OutputU16([state](std::span<std::uint16_t> out) { on_output_sample(*state, out); });
      break;
  }
  state.reset();  // the callback owns the playback state now
  auto stream = device->build_output_stream(config->channels, config->sample_rate, std::move(data), on_output_error);
  if (!stream) return std::unexpected(fmt::format("build output stream: {}", stream.error()));
  return play_until_finished(std::move(*stream), *finished, cue_for(done).limit);
}

void dictation_sound_job(platform::AudioHost& host, bool done) {
  if (auto played = play_cue(host, done); !played) log::err("[zerin] dictation sound skipped: {}", played.error());
}

// The thread keeps its own shared reference to the host, which therefore stays alive even if the
// caller drops its own.
void spawn_dictation_sound(std::shared_ptr<platform::AudioHost> host, bool done) {
  (void)threads::spawn_detached("zerin-dictation-sound", [host, done] { dictation_sound_job(*host, done); });
}

void play_dictation_sound(std::shared_ptr<platform::AudioHost> host, const DictationSoundsSetting& setting, bool done) {
  if (setting) {
    // Only an explicit false silences the cue; an empty function or an empty optional lets it
    // play.
    if (auto enabled = setting(); enabled && !*enabled) return;
  }
  spawn_dictation_sound(std::move(host), done);
}

}  // namespace voxkite::sounds
