// Fuzz target: the readers of the services' JSON replies. Every reader is given
// the same bytes; none may crash, read out of bounds, run undefined behaviour or
// recurse without bound, and a reply that parses must survive every later use of
// its values (the untyped copy, the described value, the writers).
#include "base/json.hpp"
#include "tests/fuzz/quiet_log.hpp"
#include "src/account/auth.hpp"
#include "src/settings/desktop_prefs_records.hpp"
#include "src/speech/direct_stt.hpp"
#include "src/speech/zerin_api.hpp"
#include "src/sync/zerin_api_prefs.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace voxkite;

// Every value of the tree through the readers that take any value.
void walk(const json::Node& node, std::size_t depth) {
  (void)json::describe(node);
  if (node.is_number()) {
    // A number the parser accepted has a value for each reader.
    if (!node.as_double()) std::abort();
    (void)json::read_number(node, "f64");
    (void)json::read_unsigned(node, UINT64_MAX, "u64");
    (void)json::read_signed(node, INT64_MIN, INT64_MAX, "i64");
  }
  for (const auto& item : node.items) walk(item, depth + 1);
  for (const auto& [key, value] : node.members) walk(value, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto node = json::parse(body)) {
    walk(*node, 0);
    const json::ordered_json value = json::to_json(*node);
    (void)json::describe(value);
    (void)json::dump_compact(value);
    (void)json::dump_pretty(value);
  }
  (void)api::read_dictate_response(body);
  (void)api::read_polish_response(body);
  for (std::uint16_t status : {200, 400, 401, 413, 429, 500, 503}) (void)api::parse_api_error(status, body);
  (void)api::read_mode_catalog(body);
  (void)prefs::DesktopPrefsResponse::deserialize(body);
  (void)direct::read_scribe_body(body);
  (void)read_refresh_response(body);
  (void)read_tokens(body);
  (void)read_gotrue_error(body);
  (void)read_handoff_resp(body);
  return 0;
}
