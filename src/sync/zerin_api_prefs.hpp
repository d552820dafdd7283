// The preference and mode-catalog calls of the maker's API: PUT and GET
// /v1/desktop-prefs and GET /v1/mode-catalog. None of them repeats on 408 or 5xx;
// each repeats once with a fresh token after "Please sign in again.".
#pragma once

#include "src/settings/desktop_prefs_records.hpp"
#include "src/speech/zerin_api.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::api {

// A 2xx reply that does not read is the empty response (the push still counts).
ApiResult<prefs::DesktopPrefsResponse> send_desktop_prefs(const ApiApp& app, const prefs::DesktopPrefsPush& push);
// 404: the empty response (nothing stored yet).
ApiResult<prefs::DesktopPrefsResponse> fetch_desktop_prefs(const ApiApp& app);

// One ready-made mode of the catalog.
struct ModeCatalogEntry {
  std::int64_t id = 0;
  std::string slug;
  std::string name;
  std::string description;
  std::string default_tone;
  std::int64_t sort_order = 0;
  std::string prompt_template;

  // id, slug, name, description, default_tone, prompt_template, sort_order.
  json::ordered_json serialize() const;
  bool operator==(const ModeCatalogEntry&) const = default;
};

// {"modes": [...]}, entries in the order received.
std::expected<std::vector<ModeCatalogEntry>, std::string> read_mode_catalog(std::string_view body);
ApiResult<std::vector<ModeCatalogEntry>> get_mode_catalog(const ApiApp& app);

}  // namespace voxkite::api
