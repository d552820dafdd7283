// Fuzz target: the reader of sway's loaded configuration (the user's own bindings,
// from the text sway's IPC gives). Any text must read without a crash, an
// out-of-bounds read or undefined behaviour; every binding it finds has an identity
// that finds it again, and a command given back is one quoted word.
#include "platform/sway/sway_config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxkite::platform::sway;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = user_bindings(text);
  for (const auto& [id, b] : found) {
    if (binding_identity(b.combo, b.release) != id) std::abort();
    if (auto restore = restore_command(b)) {
      const char q = restore->back();
      if ((q != '"' && q != '\'') || b.command.find(q) != std::string::npos) std::abort();
    }
  }
  (void)binding_identity(text, false);
  return 0;
}
