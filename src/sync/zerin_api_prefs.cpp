/*
 * Holds the requests for the desktop preferences and the mode catalog, and the strict reader of
 * the catalog. Each request gives authorised_exchange a function that takes a token, so the
 * exchange decides which token is used and when to send. The replies differ in how failure is
 * treated: a fetch reports an unreadable body as an error, while a send takes it as an empty
 * success.
 */
#include "src/sync/zerin_api_prefs.hpp"

#include <algorithm>

namespace voxkite::api {

using json::Node;

namespace {

using FieldResult = std::expected<void, json::Error>;

// Notes each key as it is read, because a missing field would otherwise look just like an empty
// string or a zero.
std::expected<ModeCatalogEntry, json::Error> read_entry(const Node& node) {
  ModeCatalogEntry e;
  std::vector<std::string_view> seen;
  auto r = json::read_object(
      node, "struct ModeCatalogEntry",
      {"id", "slug", "name", "description", "default_tone", "sort_order", "prompt_template"},
      [&](std::string_view key, const Node& v) -> FieldResult {
        seen.push_back(key);
        if (key == "id" || key == "sort_order") {
          auto n = json::read_signed(v, INT64_MIN, INT64_MAX, "i64");
          if (!n) return std::unexpected(n.error());
          (key == "id" ? e.id : e.sort_order) = *n;
          return {};
        }
        // The last branch stands for prompt_template without naming it. A key added to the list
        // above therefore needs its own branch here, or its text would end up in the prompt.
        std::string* target = key == "slug"           ? &e.slug
                              : key == "name"         ? &e.name
                              : key == "description"  ? &e.description
                              : key == "default_tone" ? &e.default_tone
                                                      : &e.prompt_template;
        return json::read_string_into(v, *target);
      });
  if (!r) return std::unexpected(r.error());
  // prompt_template is not in this list, so an entry without it is accepted and the field keeps
  // its default. The first missing name in this order is reported: an entry lacking both "slug"
  // and "name" fails on "slug", at the position of the entry.
  for (std::string_view required : {"id", "slug", "name", "description", "default_tone", "sort_order"})
    if (std::find(seen.begin(), seen.end(), required) == seen.end())
      return std::unexpected(json::Error{json::at(json::missing_field(required).message, node.pos)});
  return e;
}

}  // namespace

std::expected<std::vector<ModeCatalogEntry>, std::string> read_mode_catalog(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::unexpected(root.error().message);
  // Tells an absent list from an empty one: {"modes": []} gives an empty catalog, while {} fails
  // with a missing field.
  std::optional<std::vector<ModeCatalogEntry>> modes;
  auto r = json::read_object(*root, "struct ModeCatalogResponse", {"modes"},
                             [&](std::string_view, const Node& v) -> FieldResult {
                               if (!v.is_array())
                                 return std::unexpected(json::Error{json::at(json::invalid_type(v, "a sequence"), v.pos)});
                               std::vector<ModeCatalogEntry> list;
                               for (const auto& item : v.items) {
                                 auto e = read_entry(item);
                                 // One bad entry refuses the whole catalog; nothing is skipped.
                                 if (!e) return std::unexpected(e.error());
                                 list.push_back(std::move(*e));
                               }
                               modes = std::move(list);
                               return {};
                             });
  if (!r) return std::unexpected(r.error().message);
  if (!modes) return std::unexpected(json::missing_field("modes").message);
  return std::move(*modes);
}

// ordered_json keeps the order of insertion, so these lines fix the order in which the page
// receives the fields.
json::ordered_json ModeCatalogEntry::serialize() const {
  json::ordered_json o;
  o["id"] = id;
  o["slug"] = slug;
  o["name"] = name;
  o["description"] = description;
  o["default_tone"] = default_tone;
  o["prompt_template"] = prompt_template;
  o["sort_order"] = sort_order;
  return o;
}

// The preferences are a few modes with their instructions (10,000 characters at most
// each): 1 MiB holds dozens, and keeps the reader's tree of a wrong answer small.
constexpr std::size_t kPrefsReplyCap = std::size_t{1} << 20;

ApiResult<prefs::DesktopPrefsResponse> send_desktop_prefs(const ApiApp& app, const prefs::DesktopPrefsPush& push) {
  const nlohmann::json body = push.serialize();
  const std::string url = app.url("/v1/desktop-prefs");
  auto reply = authorised_exchange(app, ExchangeRules{},
                                   [&](const std::string& token) { return put_json(token, url, body, kPrefsReplyCap); });
  if (!reply) return std::unexpected(reply.error());
  auto parsed = prefs::DesktopPrefsResponse::deserialize(reply->body);
  // By now the exchange has succeeded, so a reply that cannot be read does not turn the push into
  // a failure.
  if (!parsed) return prefs::DesktopPrefsResponse{};
  return std::move(*parsed);
}

ApiResult<prefs::DesktopPrefsResponse> fetch_desktop_prefs(const ApiApp& app) {
  const std::string url = app.url("/v1/desktop-prefs");
  // 404 is let through as an answer of its own: it becomes a response without a payload, which the
  // sync takes as an account to be seeded.
  auto reply = authorised_exchange(app, ExchangeRules{.accepted_status = 404},
                                   [&](const std::string& token) { return get_json(token, url, kPrefsReplyCap); });
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return prefs::DesktopPrefsResponse{};
  auto parsed = prefs::DesktopPrefsResponse::deserialize(reply->body);
  // Has to be an error here: an empty response would look like an empty account, and the sync
  // would then push the local settings over what is stored there.
  if (!parsed) return std::unexpected(parse_failure("/v1/desktop-prefs", parsed.error(), reply->body.size()));
  return std::move(*parsed);
}

ApiResult<std::vector<ModeCatalogEntry>> get_mode_catalog(const ApiApp& app) {
  const std::string url = app.url("/v1/mode-catalog");
  auto reply = authorised_exchange(app, ExchangeRules{.account_failure_after_sign_in_retry = false},
                                   [&](const std::string& token) { return get_json(token, url); });
  if (!reply) return std::unexpected(reply.error());
  auto parsed = read_mode_catalog(reply->body);
  // The body's size goes into the failure along with the reader's message.
  if (!parsed) return std::unexpected(parse_failure("mode-catalog", parsed.error(), reply->body.size()));
  return std::move(*parsed);
}

}  // namespace voxkite::api
