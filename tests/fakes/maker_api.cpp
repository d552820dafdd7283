#include "tests/fakes/maker_api.hpp"

namespace voxkite::test {

namespace {

nlohmann::json api_error(const std::string& code, const std::string& message, std::uint64_t serial) {
  return {{"error", {{"code", code}, {"message", message}, {"request_id", "req_" + std::to_string(serial)}}}};
}

nlohmann::json default_catalog() {
  return nlohmann::json::array(
      {{{"id", 1},
        {"slug", "email"},
        {"name", "Email"},
        {"description", "Clear, friendly e-mails."},
        {"default_tone", "friendly"},
        {"sort_order", 10},
        {"prompt_template", "Write it as an e-mail."}},
       {{"id", 2},
        {"slug", "notes"},
        {"name", "Notes"},
        {"description", "Short bullet notes."},
        {"default_tone", "concise"},
        {"sort_order", 20}}});
}

}  // namespace

std::vector<std::string> MakerRequest::part_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

const FormPart* MakerRequest::part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

nlohmann::json MakerRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

MakerApi::MakerApi(AuthService& auth, int port) : auth_(auth), http_(port), catalog_(default_catalog()) {
  auto& s = http_.server();
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, {}); };
  s.Get("/health", plain);
  // Reads the upload itself, so that the parts are kept in the order sent. The request is const,
  // so a body that is not multipart is gathered in a copy, which is then handled like the other
  // requests.
  s.Post("/v1/dictate", [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    std::vector<FormPart> parts;
    httplib::Request copy = req;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& file) {
            parts.push_back({file.name, file.filename, file.content_type, {}});
            return true;
          },
          [&](const char* data, size_t n) {
            parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        copy.body.append(data, n);
        return true;
      });
    }
    handle(copy, res, std::move(parts));
  });
  for (const char* path : {"/v1/dictate/complete", "/v1/polish", "/v1/stt-token"}) s.Post(path, plain);
  s.Get("/v1/desktop-prefs", plain);
  s.Put("/v1/desktop-prefs", plain);
  s.Get("/v1/mode-catalog", plain);
}

MakerApi::~MakerApi() {
  std::lock_guard lock(mu_);
  held_.clear();
  cv_.notify_all();
}

void MakerApi::forward_sessions_to(const std::string& origin) {
  for (const char* path : {"/v1/session/claim", "/v1/session/handoff", "/v1/session/handoff/exchange"}) {
    // The origin is captured by value because the routes outlive this call. Only path, body,
    // Authorization and content type are passed on, and these requests are neither logged nor
    // checked here. An origin that gives no answer shows up as a 502.
    http_.server().Post(path, [origin](const httplib::Request& req, httplib::Response& res) {
      httplib::Client client(origin);
      httplib::Headers headers;
      if (req.has_header("Authorization")) headers.emplace("Authorization", req.get_header_value("Authorization"));
      auto r = client.Post(req.path, headers, req.body, req.get_header_value("Content-Type"));
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    });
  }
}

void MakerApi::push_reply(const std::string& method, const std::string& path, CannedReply reply) {
  std::lock_guard lock(mu_);
  canned_[method + " " + path].push_back(std::move(reply));
}

void MakerApi::hold(const std::string& path) {
  std::lock_guard lock(mu_);
  // The text is matched exactly: a path and the same path with a method are separate holds, and
  // releasing one leaves the other in place.
  held_.insert(path);
}

void MakerApi::release(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.erase(path);
  cv_.notify_all();
}

void MakerApi::clear_replies() {
  std::lock_guard lock(mu_);
  canned_.clear();
}

void MakerApi::set_transcript(std::string transcript) {
  std::lock_guard lock(mu_);
  transcript_ = std::move(transcript);
}

void MakerApi::set_stt_token_reply(nlohmann::json reply) {
  std::lock_guard lock(mu_);
  stt_token_ = std::move(reply);
}

void MakerApi::set_catalog(nlohmann::json modes) {
  std::lock_guard lock(mu_);
  catalog_ = std::move(modes);
}

void MakerApi::set_stored_prefs(const std::string& user_id, std::optional<nlohmann::json> reply) {
  std::lock_guard lock(mu_);
  // With nothing stored, GET answers 404 and the next PUT starts counting "v" from 1.
  if (reply)
    prefs_[user_id] = std::move(*reply);
  else
    prefs_.erase(user_id);
}

std::optional<nlohmann::json> MakerApi::stored_prefs(const std::string& user_id) const {
  std::lock_guard lock(mu_);
  auto it = prefs_.find(user_id);
  if (it == prefs_.end()) return std::nullopt;
  return it->second;
}

std::vector<MakerRequest> MakerApi::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<MakerRequest> MakerApi::requests_to(const std::string& method, const std::string& path) const {
  std::vector<MakerRequest> out;
  // Filters a copy, so the mutex is taken once, inside requests(), and is free during the search.
  for (auto& r : requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t MakerApi::count(const std::string& method, const std::string& path) const {
  return requests_to(method, path).size();
}

bool MakerApi::wait_for(const std::string& method, const std::string& path, std::size_t n,
                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Counts in the log directly: the mutex is already held here, and count() would lock it a second
  // time. Each matching request adds 1, the others 0.
  return cv_.wait_for(lock, limit, [&] {
    std::size_t c = 0;
    for (const auto& r : log_) c += r.method == method && r.path == path;
    return c >= n;
  });
}

void MakerApi::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void MakerApi::handle(const httplib::Request& req, httplib::Response& res, std::vector<FormPart> parts) {
  MakerRequest logged;
  // Fills only the inherited request fields; the multipart parts are set separately.
  static_cast<LoggedRequest&>(logged) = {req.method, req.target, req.path, req.body, req.headers};
  logged.parts = std::move(parts);
  std::optional<CannedReply> canned;
  std::uint64_t serial;
  {
    std::unique_lock lock(mu_);
    log_.push_back(logged);
    serial = ++serial_;
    // Logged and announced before the hold, so wait_for() can see a request whose reply is still
    // waiting.
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return held_.count(req.path) == 0 && held_.count(req.method + " " + req.path) == 0; });
    // Taken after the hold, so a reply queued while the request waits is still used for it. The
    // wait has locked the mutex again by now, as take_canned() requires.
    canned = take_canned(canned_, req.method + " " + req.path);
  }
  // Canned replies come before the bearer check, so they answer whatever token the request
  // carries.
  if (canned) {
    if (canned->drop)
      drop_connection(req);
    else
      send_canned(*canned, res);
    return;
  }
  if (req.path == "/health") {
    res.set_content(R"({"ok":true})", "application/json");
    return;
  }
  std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  std::optional<FakeUser> user;
  if (auth.rfind(prefix, 0) == 0) user = auth_.user_of_access_token(auth.substr(prefix.size()));
  if (!user) {
    res.status = 401;
    res.set_content(api_error("UNAUTHORIZED", "Please sign in again.", serial).dump(), "application/json");
    return;
  }
  own_reply(logged, *user, res, serial);
}

void MakerApi::own_reply(const MakerRequest& req, const FakeUser& user, httplib::Response& res, std::uint64_t serial) {
  auto reply = [&](int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  const std::string rid = "req_" + std::to_string(serial);
  auto dictate_reply = [&](const std::string& transcript) {
    return nlohmann::json{{"transcript_native", transcript},
                          {"transcript_english_raw", transcript},
                          {"polished_english", transcript},
                          {"duration_seconds", 1.5},
                          {"request_id", rid},
                          {"stt_request_id", "stt_" + rid},
                          {"polish_request_id", "polish_" + rid},
                          {"timings_ms", {{"stt", 120}, {"polish", 80}}},
                          {"stt_provider", "elevenlabs"},
                          {"stt_model", "scribe_v2"},
                          {"llm_provider", "openai"},
                          {"llm_model", "gpt-4.1"},
                          {"unknown_language_fallback", false}};
  };

  // Held to the end, because the answers read shared settings and a preferences push must read,
  // merge and store in one step.
  std::lock_guard lock(mu_);
  if (req.path == "/v1/dictate") {
    // Handled before the JSON parse below, since an upload is judged by its parts and not by its
    // body.
    if (!req.part("audio")) return reply(400, api_error("VALIDATION_ERROR", "Missing audio.", serial));
    return reply(200, dictate_reply(transcript_));
  }
  // A body that is not JSON gives a discarded value, which fails the is_object() checks and so
  // ends in a 400 where a body is needed.
  auto body = req.json();
  if (req.path == "/v1/dictate/complete") {
    if (!body.is_object() || !body.contains("transcript_native"))
      return reply(400, api_error("VALIDATION_ERROR", "Missing transcript.", serial));
    return reply(200, dictate_reply(body["transcript_native"].get<std::string>()));
  }
  if (req.path == "/v1/polish") {
    if (!body.is_object() || !body.contains("transcript_native"))
      return reply(400, api_error("VALIDATION_ERROR", "Missing text.", serial));
    return reply(200, {{"polished_english", body["transcript_native"]}, {"request_id", rid}});
  }
  if (req.path == "/v1/stt-token") return reply(200, stt_token_);
  if (req.path == "/v1/mode-catalog") return reply(200, {{"modes", catalog_}});
  // /v1/desktop-prefs
  auto stored = prefs_.find(user.id);
  if (req.method == "GET") {
    if (stored == prefs_.end()) return reply(404, api_error("NOT_FOUND", "No preferences stored.", serial));
    return reply(200, stored->second);
  }
  // Checked before anything is changed, so a refused push leaves the stored preferences as they
  // were.
  if (!body.is_object() || !body.contains("platform") || !body["platform"].is_string())
    return reply(400, api_error("VALIDATION_ERROR", "Invalid preferences.", serial));
  // Starts from the stored payload, so that keys missing from this push keep their values.
  nlohmann::json payload = stored != prefs_.end() && stored->second.contains("payload") &&
                                   stored->second["payload"].is_object()
                               ? stored->second["payload"]
                               : nlohmann::json::object();
  // A stored unsigned 4 becomes 5; a "v" that is missing or not held as an unsigned number counts
  // as 0 and becomes 1.
  std::uint64_t v = payload.contains("v") && payload["v"].is_number_unsigned() ? payload["v"].get<std::uint64_t>() : 0;
  payload["v"] = v + 1;
  // A key that is sent replaces the whole stored value; lists are not merged.
  for (const char* key : {"profiles", "active_profile_id", "copy_instead_of_paste", "noise_removal", "dictation_sounds"})
    if (body.contains(key)) payload[key] = body[key];
  if (!payload.contains("hotkeys") || !payload["hotkeys"].is_object()) payload["hotkeys"] = nlohmann::json::object();
  // Only the pushing platform's entry is replaced. A push without "hotkeys" sets that entry to
  // null and leaves the other platforms alone.
  payload["hotkeys"][body["platform"].get<std::string>()] = body.value("hotkeys", nlohmann::json());
  // The last digit comes from the request serial, so serial 27 ends in 07Z. Pushes by consecutive
  // requests get different times, but the digit repeats after ten requests.
  nlohmann::json stored_reply = {{"payload", payload}, {"updated_at", "2026-01-01T00:00:0" + std::to_string(serial % 10) + "Z"}};
  // The same value is stored and sent, so a later GET returns what this push was answered with.
  prefs_[user.id] = stored_reply;
  reply(200, stored_reply);
}

}  // namespace voxkite::test
