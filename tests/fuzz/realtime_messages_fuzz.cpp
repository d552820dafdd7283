// Fuzz target: the reader of the realtime service's messages. A session applies
// message after message to one transcript, so the input is cut at NUL bytes into
// a run of messages, each read as the session reads a text frame.
#include "src/speech/soniox_rt.hpp"
#include "tests/fuzz/quiet_log.hpp"

#include <cstdint>
#include <string_view>

using namespace voxkite;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  soniox::Transcript state;
  for (;;) {
    const std::size_t cut = rest.find('\0');
    const std::string_view message = rest.substr(0, cut);
    (void)soniox::parse_soniox_message(message, state);
    (void)soniox::soniox_transcript_text(state.final_tokens, state.provisional_tokens);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return 0;
}
