/*
 * Collects error messages, fatal ends and timed transactions and posts them as Sentry envelopes to
 * the endpoint built from the DSN. A Client owns a bounded queue and one sender thread: capturing
 * threads enqueue, and the sender adds symbols, scrubs secrets and posts. Fatal reports are built
 * and written to the cache folder by the failing thread first, so the next start can queue what
 * was not delivered. init_crash_reporting() binds one client for the process, and the free
 * functions reach it through g_bound or bound_client(). A single dictation trace lives in g_slot,
 * from begin_dictation_trace() to end_dictation_trace(), guarded by SlotLock.
 */
#include "src/crash/crash_reporting.hpp"

#include "build_config.hpp"
#include "src/crash/crash_reporting_signal.hpp"
#include "base/fs.hpp"
#include "src/net/http_client.hpp"
#include "base/log.hpp"
#include "base/process_end.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <link.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace voxkite::crash_reporting {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// DSN, release, rates, scrubbing

std::expected<Dsn, std::string> Dsn::parse(std::string_view raw) {
  // The text is consumed from left to right: scheme, key, host and port, then path and project.
  // `s` shrinks after each part, while d.text keeps the whole trimmed value for the envelope
  // header.
  std::string_view s = text::trim(raw);
  Dsn d;
  d.text = std::string(s);
  auto scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(std::string("no scheme"));
  d.scheme = text::ascii_lower(s.substr(0, scheme_end));
  if (d.scheme != "https" && d.scheme != "http") return std::unexpected("unsupported scheme \"" + d.scheme + "\"");
  s.remove_prefix(scheme_end + 3);
  auto at = s.find('@');
  auto slash = s.find('/');
  // The '@' must come before the first slash; one that appears later belongs to the path and does
  // not mark a key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return std::unexpected(std::string("no public key"));
  }
  std::string_view key = s.substr(0, at);
  if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);  // legacy secret
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c); })) {
    return std::unexpected(std::string("invalid public key"));
  }
  d.public_key = std::string(key);
  s.remove_prefix(at + 1);
  slash = s.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("no project id"));
  std::string_view authority = s.substr(0, slash);
  std::string_view rest = s.substr(slash);
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so its port is looked for only after the closing bracket.
  // The brackets stay in the host because the URL needs them.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid host"));
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
  } else {
    auto colon = authority.rfind(':');
    // With no colon the position is npos, so substr takes the whole authority as host and the port
    // part becomes empty.
    host = authority.substr(0, colon);
    authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!authority.empty()) {
    if (authority.front() != ':') return std::unexpected(std::string("invalid host"));
    std::string_view port = authority.substr(1);
    int value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number has to use up the whole text: "80x" parses as 80 but stops early and is refused.
    // Port 0 and values above 65535 are refused too.
    if (port.empty() || ec != std::errc{} || p != port.data() + port.size() || value <= 0 || value > 65535) {
      return std::unexpected(std::string("invalid port"));
    }
    d.port = value;
  }
  if (host.empty() || host.find_first_of(" \t\r\n?#") != std::string_view::npos) {
    return std::unexpected(std::string("invalid host"));
  }
  d.host = text::ascii_lower(host);
  if (d.scheme == "http" && !http::is_loopback_host(d.host)) {
    return std::unexpected(std::string("plain http is accepted only for a loopback host"));
  }
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  // The last segment is the project and the rest is a path prefix: "/base/42" gives project "42"
  // and path "/base/". `rest` begins with a slash, so one is always found.
  auto last = rest.rfind('/');
  std::string_view project = rest.substr(last + 1);
  if (project.empty() || !std::all_of(project.begin(), project.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::unexpected(std::string("invalid project id"));
  }
  if (rest.find_first_of("?# \t") != std::string_view::npos) return std::unexpected(std::string("invalid path"));
  d.project_id = std::string(project);
  // The closing slash is kept, since envelope_url() appends "api/" directly to the path.
  d.path = std::string(rest.substr(0, last + 1));
  return d;
}

std::string Dsn::envelope_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}api/{}/envelope/", scheme, authority, path, project_id);
}

const std::string& crash_release_name() {
  static const std::string name = fmt::format("voxkite@{}", build::kVersion);
  return name;
}

double read_sample_rate(std::string_view text) {
  // Text that is empty, malformed, out of range or only partly a number counts as 1.0, so "0.5"
  // gives 0.5 but "0.5x" gives 1.0. Values outside 0 to 1 pass through, and sampled_by() deals
  // with them.
  double value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || std::isnan(value)) return 1.0;
  return value;
}

std::string format_sample_rate(double rate) { return fmt::format("{}", rate); }

namespace {

// The scrubber reads each text once from left to right (a long value must not cost
// more than its length, nor recursion per character).
bool is_word(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_b64url(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; }
bool is_credential(unsigned char c) {
  return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
// A keyed value ends at white space, a quote or a separator, so the text after it, such as the
// next query parameter, is kept.
bool is_secret_value(unsigned char c) {
  return !is_space(c) && c != '&' && c != '"' && c != '\'' && c != ',' && c != ';' && c != '}';
}
// Keeps a key from matching in the middle of a word. '_' counts as part of a word and '-' does
// not, so the "token" in "x-token" is a start of its own while the one in "subtoken" is not.
bool at_word_start(std::string_view s, std::size_t i) {
  return i < s.size() && is_word(static_cast<unsigned char>(s[i])) &&
         (i == 0 || !is_word(static_cast<unsigned char>(s[i - 1])));
}

// Matches `pattern` at `i` ignoring ASCII case; '?' in the pattern is an optional
// '_' or '-'. Gives the end of the match.
std::optional<std::size_t> match_word(std::string_view s, std::size_t i, std::string_view pattern) {
  // Only the text is lowered, so patterns must be written in lower case. "api?key" matches
  // "apikey", "API_KEY" and "api-key". What follows the match is left for the caller to check.
  for (char p : pattern) {
    if (p == '?') {
      if (i < s.size() && (s[i] == '_' || s[i] == '-')) ++i;
      continue;
    }
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != p) return std::nullopt;
    ++i;
  }
  return i;
}

std::size_t skip(std::string_view s, std::size_t i, bool (*keep)(unsigned char)) {
  while (i < s.size() && keep(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// "Bearer xyz" / "Basic xyz" -> "Bearer [Filtered]".
std::string filter_scheme_credentials(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (at_word_start(s, i)) {
      for (std::string_view scheme : {"bearer", "basic"}) {
        auto end = match_word(s, i, scheme);
        if (!end) continue;
        std::size_t value = skip(s, *end, is_space);
        // At least one space and one credential character must follow, so "bearer" at the end of a
        // sentence stays as it is.
        if (value == *end) continue;
        std::size_t value_end = skip(s, value, is_credential);
        if (value_end == value) continue;
        out.append(s.substr(i, *end - i)).append(" [Filtered]");
        i = value_end;
        // Leaves both the scheme loop and this round, skipping the copy below, because `i` already
        // stands past the credential.
        goto next;
      }
    }
    out.push_back(s[i++]);
  next:;
  }
  return out;
}

// A JSON web token (eyJ..., two or three dot-separated parts) -> "[Filtered]".
std::string filter_web_tokens(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 3) != "eyJ") {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t first_end = skip(s, i + 3, is_b64url);
    // The first two parts need a minimum length, so short text that happens to begin with the same
    // three letters is kept.
    if (first_end - (i + 3) >= 4 && first_end < s.size() && s[first_end] == '.') {
      std::size_t second_end = skip(s, first_end + 1, is_b64url);
      if (second_end - (first_end + 1) >= 4) {
        // The third part is optional, and its dot is swallowed even when nothing follows it.
        if (second_end < s.size() && s[second_end] == '.') second_end = skip(s, second_end + 1, is_b64url);
        out.append("[Filtered]");
        i = second_end;
        continue;
      }
    }
    // Every start inside this run ends where it does and fails the same way.
    out.append(s.substr(i, first_end - i));
    i = first_end;
  }
  return out;
}

// "password=hunter2", "\"api_key\": \"k\"", "token: t" -> the key and its separator,
// then "[Filtered]".
std::string filter_keyed_secrets(std::string_view s) {
  static constexpr std::string_view kKeys[] = {
      "proxy-authorization", "authorization", "x-api-key", "xi-api-key", "api?key",   "apikey",        "access?token",
      "refresh?token",       "id?token",      "token",     "password",   "passwd",    "secret",        "client?secret",
      "sentry_key"};
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (at_word_start(s, i)) {
      for (std::string_view key : kKeys) {
        auto key_end = match_word(s, i, key);
        // A match alone is not enough: "tokens=5" matches "token" but has an 's' where the
        // separator should be, so the loop moves on to the next key.
        if (!key_end) continue;
        std::size_t j = *key_end;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
        j = skip(s, j, is_space);
        if (j >= s.size() || (s[j] != '=' && s[j] != ':')) continue;
        j = skip(s, j + 1, is_space);
        // The opening quote is copied and the closing one ends the value, so quoting stays
        // balanced: "api_key": "k1" becomes "api_key": "[Filtered]".
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) ++j;
        std::size_t value_end = skip(s, j, is_secret_value);
        if (value_end == j) continue;
        out.append(s.substr(i, j - i)).append("[Filtered]");
        i = value_end;
        goto next;
      }
    }
    out.push_back(s[i++]);
  next:;
  }
  return out;
}

}  // namespace

std::string scrub(std::string_view input) {
  // The innermost filter runs first, and that order matters. The keyed filter stops at a space, so
  // on "Authorization: Bearer abc" it would replace only "Bearer" and leave "abc" with no scheme
  // word to find it by. Run this way, the text ends as "Authorization: [Filtered] [Filtered]".
  return filter_keyed_secrets(filter_web_tokens(filter_scheme_credentials(input)));
}

namespace {

// Every string of an event except identifiers and code locations.
void scrub_json(json& j) {
  static const std::vector<std::string_view> keep = {"event_id", "trace_id", "span_id", "parent_span_id",
                                                     "debug_meta", "stacktrace", "release", "environment",
                                                     "sdk", "contexts_os"};
  if (j.is_string()) {
    j = scrub(j.get_ref<const std::string&>());
  } else if (j.is_array()) {
    for (auto& e : j) scrub_json(e);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A kept key protects its whole subtree, so nothing below "stacktrace" is altered, for
      // example. Keys themselves are not scrubbed, only values.
      if (std::find(keep.begin(), keep.end(), it.key()) != keep.end()) continue;
      scrub_json(it.value());
    }
  }
}

// Invalid UTF-8 is replaced rather than thrown on, as messages and file names may hold any bytes.
// The output has no line breaks, which the line-based envelope needs.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// Identifiers and time

std::string random_hex(std::size_t digits) {
  // One generator per thread, so no lock is needed. The clock is mixed into the seed along with
  // the random device.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::string out;
  while (out.size() < digits) out += fmt::format("{:016x}", rng());
  // Each draw adds 16 digits: 32 digits take two draws, and 8 digits are the first half of one.
  out.resize(digits);
  return out;
}

json timestamp(std::chrono::system_clock::time_point t) {
  // Whole microseconds, as a number.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

// ---------------------------------------------------------------------------
// Stack traces and loaded images

std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that cannot be demangled is used as it is. The buffer comes from malloc, so it must be
  // freed, and free accepts null.
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

std::vector<void*> capture_stack(int skip) {
  std::vector<void*> frames(128);
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  frames.resize(static_cast<std::size_t>(std::max(0, n)));
  // The innermost frames come first, beginning with this function, so a skip of 1 removes
  // capture_stack itself. The min keeps a skip larger than the trace within range.
  frames.erase(frames.begin(), frames.begin() + std::min<std::size_t>(frames.size(), static_cast<std::size_t>(skip)));
  return frames;
}

// Caller first, the capturing frame last.
json frames_json(const std::vector<void*>& frames) {
  json out = json::array();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    json f;
    f["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(*it));
    // The address is kept even when no image or symbol is found, so the frame can still be
    // resolved later against the image list.
    Dl_info info{};
    if (dladdr(*it, &info) != 0) {
      if (info.dli_sname) f["function"] = demangle(info.dli_sname);
      if (info.dli_fname && *info.dli_fname) f["package"] = info.dli_fname;
      if (info.dli_fbase) f["image_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The images loaded now, for symbolicating addresses later (ELF build ids).
// `self` names the program's own image, which the loader lists without a name.
json debug_images(const std::string& self) {
  struct Ctx {
    json images = json::array();
    std::string self;
  } ctx{json::array(), self};
  // The callback is a plain C function pointer and cannot capture, so the list and the program's
  // name travel through `user`. Returning 0 continues the walk.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* user) -> int {
        auto* c = static_cast<Ctx*>(user);
        std::string file = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
        if (file.empty()) {
          if (!c->images.empty()) return 0;  // the vdso and such
          file = c->self;
        }
        // Finds the lowest and highest loaded address over all PT_LOAD segments. `lo` starts at
        // the maximum, so if it is unchanged afterwards the image has no loaded segment and is
        // left out.
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        std::string build_id;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) {
            lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
            hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
          } else if (ph.p_type == PT_NOTE && build_id.empty()) {
            auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
            auto* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
              auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
              const unsigned char* name = p + sizeof(ElfW(Nhdr));
              // Name and descriptor are each padded to a multiple of 4 bytes: a length of 5 takes
              // (5 + 3) & ~3 = 8 bytes. The same rounding leads to the next note.
              const unsigned char* desc = name + ((nh->n_namesz + 3) & ~3u);
              if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                for (unsigned k = 0; k < nh->n_descsz; ++k) build_id += fmt::format("{:02x}", desc[k]);
                break;
              }
              p = desc + ((nh->n_descsz + 3) & ~3u);
            }
          }
        }
        if (lo == UINTPTR_MAX) return 0;
        json img;
        img["type"] = "elf";
        img["code_file"] = file;
        img["image_addr"] = fmt::format("{:#x}", info->dlpi_addr + lo);
        img["image_size"] = hi - lo;
        if (build_id.size() >= 32) {
          // The first 16 bytes of the build id, read as a little-endian GUID.
          const std::string& b = build_id;
          // Reverses byte order within a hex field of `bytes` bytes starting at digit `at`. A
          // build id starting 0102030405060708090a0b0c0d0e0f10 gives the debug_id
          // 04030201-0605-0807-090a-0b0c0d0e0f10; the last two groups keep their order.
          auto sw = [&](std::size_t at, std::size_t bytes) {
            std::string out;
            for (std::size_t k = bytes; k-- > 0;) out += b.substr(at + 2 * k, 2);
            return out;
          };
          img["debug_id"] = fmt::format("{}-{}-{}-{}-{}", sw(0, 4), sw(8, 2), sw(12, 2), b.substr(16, 4), b.substr(20, 12));
          img["code_id"] = build_id;
        }
        c->images.push_back(std::move(img));
        return 0;
      },
      &ctx);
  return ctx.images;
}

json device_contexts() {
  json contexts;
  utsname u{};
  if (uname(&u) == 0) {
    contexts["os"] = {{"name", u.sysname}, {"kernel_version", u.release}, {"version", u.version}};
    contexts["device"] = {{"arch", u.machine}};
  }
  return contexts;
}

json sdk_info() { return {{"name", "voxkite.crash"}, {"version", std::string(build::kVersion)}}; }

// Numbers are not reused, so tags a thread still holds for a destroyed client cannot be taken for
// those of a new one, as could happen with an address.
std::atomic<std::uint64_t> g_next_client_id{1};

}  // namespace

// ---------------------------------------------------------------------------
// The client

namespace {
// One queued report in one of two forms: a payload the sender still has to finish, or `raw`, a
// complete envelope that is sent unchanged and takes precedence.
struct Outgoing {
  std::string type;  // "event" or "transaction"
  json payload;
  std::vector<void*> frames;    // symbolicated by the sender into threads[0]
  std::uint64_t thread_id = 0;
  std::string thread_name;
  std::string raw;              // a whole envelope read from the cache folder
  std::filesystem::path file;   // deleted once the envelope was delivered
};

using Tags = std::map<std::string, std::string>;
}  // namespace

struct Client::Impl {
  Options options;
  std::optional<Dsn> dsn;
  bool enabled = false;
  double traces_rate = 1.0;
  std::uint64_t id = g_next_client_id++;
  std::thread::id origin_thread = std::this_thread::get_id();
  // Gathered once in create() and copied into each event.
  json contexts;

  mutable std::mutex scope_mu;  // the start-up thread's scope, copied by other threads
  Tags origin_tags;

  // Guards queue, in_flight and stopping. Tags have their own lock, so setting a tag does not
  // contend with the sender.
  std::mutex mu;
  std::condition_variable cv;       // work for the sender
  std::condition_variable idle_cv;  // the queue ran empty
  std::deque<Outgoing> queue;
  // Reports taken from the queue but not yet dealt with. Without this count, flush() would see an
  // empty queue while the last report was still being posted.
  std::size_t in_flight = 0;
  bool stopping = false;
  std::atomic<std::size_t> dropped{0};
  std::optional<threads::Thread> sender;
  pid_t sender_pid = 0;  // a forked child has the client but not its sender thread
  std::optional<http::HttpClient> http;

  // ---- scopes
  struct ThreadScopes {
    std::unordered_map<std::uint64_t, Tags> by_client;
  };
  static ThreadScopes& thread_scopes() {
    thread_local ThreadScopes scopes;
    return scopes;
  }
  bool on_origin_thread() const { return std::this_thread::get_id() == origin_thread; }

  Tags read_tags() const {
    if (on_origin_thread()) {
      std::lock_guard lock(scope_mu);
      return origin_tags;
    }
    // On its first use of a client, another thread takes a copy of the origin thread's tags. From
    // then on the two sets are separate, so later changes on the origin thread are not seen here.
    auto& scopes = thread_scopes().by_client;
    auto it = scopes.find(id);
    if (it != scopes.end()) return it->second;
    std::lock_guard lock(scope_mu);
    return scopes.emplace(id, origin_tags).first->second;
  }

  void write_tag(std::string key, std::string value) {
    if (on_origin_thread()) {
      std::lock_guard lock(scope_mu);
      origin_tags[std::move(key)] = std::move(value);
      // For the bound client, each change also hands over the full tag set as finished JSON text,
      // so the signal side has no map to read or serialize.
      if (signal::is_bound(id)) signal::publish_origin_tags(dump(json(origin_tags)));
      return;
    }
    auto& scopes = thread_scopes().by_client;
    auto it = scopes.find(id);
    if (it == scopes.end()) {
      std::lock_guard lock(scope_mu);
      it = scopes.emplace(id, origin_tags).first;
    }
    it->second[std::move(key)] = std::move(value);
    if (signal::is_bound(id)) signal::publish_thread_tags(dump(json(it->second)));
  }

  // ---- sending
  bool enqueue(Outgoing item) {
    if (!enabled) return false;
    {
      std::lock_guard lock(mu);
      // Callers never wait for room: a full queue or a closing client drops the report and counts
      // it.
      if (stopping || queue.size() >= options.queue_capacity) {
        dropped++;
        return false;
      }
      queue.push_back(std::move(item));
    }
    cv.notify_one();
    return true;
  }

  std::string envelope(Outgoing& item) const {
    if (!item.raw.empty()) return item.raw;
    // Symbols are looked up here, on the sender thread, so the thread that captured a message pays
    // only for recording raw addresses.
    if (!item.frames.empty()) {
      item.payload["threads"] = {
          {"values",
           json::array({{{"id", item.thread_id},
                         {"name", item.thread_name},
                         {"current", true},
                         {"crashed", false},
                         {"stacktrace", {{"frames", frames_json(item.frames)}}}}})}};
      item.payload["debug_meta"] = {{"images", debug_images(options.executable.string())}};
    }
    // The order is fixed: scrubbing changes lengths, so it comes before the dump, and the item
    // header needs the byte length of the final text. The result is three lines: envelope header,
    // item header, payload.
    scrub_json(item.payload);
    std::string payload = dump(item.payload);
    json header = {{"event_id", item.payload.value("event_id", std::string())}, {"dsn", dsn->text}};
    json item_header = {{"type", item.type}, {"length", payload.size()}};
    return dump(header) + "\n" + dump(item_header) + "\n" + payload + "\n";
  }

  void deliver(Outgoing& item) {
    std::string body;
    try {
      body = envelope(item);
    } catch (...) {
      return;  // an event that cannot be written is dropped
    }
    http::HttpRequest request;
    request.method = http::Method::Post;
    request.url = dsn->envelope_url();
    request.body = std::move(body);
    request.header("Content-Type", "application/x-sentry-envelope");
    request.header("X-Sentry-Auth",
                   fmt::format("Sentry sentry_version=7, sentry_client=voxkite.crash/{}, sentry_key={}",
                               build::kVersion, dsn->public_key));
    auto response = http->send(request);
    // Delivered, or refused by the service: either way it is not sent again. A
    // cached report that could not be delivered waits for the next start.
    if (response && !item.file.empty()) {
      std::error_code ec;
      // The error_code form keeps a failed removal from throwing on the sender thread.
      std::filesystem::remove(item.file, ec);
    }
  }

  void run_sender() {
    for (;;) {
      Outgoing item;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        // On stopping, the wait ends at once but reports still queued are processed first; the
        // thread leaves only when the queue is empty.
        if (queue.empty()) return;
        item = std::move(queue.front());
        queue.pop_front();
        // Raised under the same lock as the pop, so no other thread can see the report in neither
        // place.
        ++in_flight;
      }
      // Runs without the lock, so a slow request does not hold up threads that enqueue.
      deliver(item);
      {
        std::lock_guard lock(mu);
        --in_flight;
      }
      idle_cv.notify_all();
    }
  }

  void queue_cached_reports() {
    std::error_code ec;
    // With an error_code, a missing folder gives an empty loop instead of an exception.
    for (auto& entry : std::filesystem::directory_iterator(options.cache_dir, ec)) {
      if (entry.path().extension() != ".envelope") continue;
      auto bytes = fs::read_file(entry.path());
      if (!bytes || bytes->empty()) continue;
      Outgoing item;
      item.raw = std::move(*bytes);
      item.file = entry.path();
      // If the queue is full the report is refused but its file stays, since only a completed
      // request deletes it. The next start tries again.
      enqueue(std::move(item));
    }
  }

  json base_event(std::string_view level) const {
    json e;
    e["event_id"] = random_hex(32);
    e["timestamp"] = timestamp(std::chrono::system_clock::now());
    e["platform"] = "native";
    e["level"] = level;
    e["release"] = crash_release_name();
    e["environment"] = options.environment;
    e["contexts"] = contexts;
    e["sdk"] = sdk_info();
    return e;
  }
};


Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->sender) impl_->sender->join();
}

std::expected<std::shared_ptr<Client>, std::string> Client::create(Options options) {
  std::shared_ptr<Client> client(new Client());
  Impl& m = *client->impl_;
  options.dsn = std::string(text::trim(options.dsn));
  if (options.cache_dir.empty()) options.cache_dir = std::filesystem::temp_directory_path() / "VoxKite-crash-reports";
  m.traces_rate = read_sample_rate(options.traces_sample_rate);
  m.options = std::move(options);
  // An empty DSN is not an error: the caller gets a working object whose methods do nothing, with
  // no thread and no HTTP client.
  if (m.options.dsn.empty()) return client;  // disabled
  auto dsn = Dsn::parse(m.options.dsn);
  if (!dsn) return std::unexpected(dsn.error());
  m.dsn = std::move(*dsn);
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.request_timeout = std::chrono::seconds(30);
  settings.max_idle_per_host = 1;
  auto http = http::HttpClient::create(settings);
  if (!http) return std::unexpected(http.error());
  m.http = std::move(*http);
  m.contexts = device_contexts();
  // Everything the sender reads is in place before its thread starts. The flag also has to be set
  // before queue_cached_reports(), because enqueue() refuses reports while it is false.
  m.enabled = true;
  auto thread = threads::spawn("voxkite-crash-report", [impl = &m] { impl->run_sender(); });
  if (!thread) return std::unexpected(thread.error());
  m.sender.emplace(std::move(*thread));
  // Remembered so that flush() can tell a forked child, which inherits this object but not the
  // thread.
  m.sender_pid = getpid();
  m.queue_cached_reports();
  return client;
}

bool Client::enabled() const { return impl_->enabled; }
const Options& Client::options() const { return impl_->options; }
double Client::traces_sample_rate() const { return impl_->traces_rate; }

void Client::set_tag(std::string key, std::string value) {
  if (!impl_->enabled) return;
  impl_->write_tag(std::move(key), std::move(value));
}

std::optional<std::string> Client::tag(std::string_view key) const {
  if (!impl_->enabled) return std::nullopt;
  auto tags = impl_->read_tags();
  auto it = tags.find(std::string(key));
  if (it == tags.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> Client::tags() const {
  if (!impl_->enabled) return {};
  return impl_->read_tags();
}

namespace {
double uniform01() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}
// A rate of 1 or more always passes and 0 or less never does, both without drawing a number. At
// 0.25, about one call in four passes.
bool sampled_by(double rate) { return rate >= 1.0 || (rate > 0.0 && uniform01() < rate); }
}  // namespace

void Client::capture_message(std::string_view message, Level level) {
  if (!impl_->enabled || !sampled_by(impl_->options.sample_rate)) return;
  Outgoing item;
  item.type = "event";
  // The stack, tags and thread name belong to the calling thread, so they are read here; on the
  // sender thread they would be different ones.
  item.frames = capture_stack(1);
  item.payload = impl_->base_event(level == Level::Fatal ? "fatal" : "error");
  item.payload["message"] = {{"formatted", std::string(message)}};
  item.payload["tags"] = json(impl_->read_tags());
  item.thread_id = static_cast<std::uint64_t>(gettid());
  item.thread_name = threads::current_thread_name();
  impl_->enqueue(std::move(item));
}

bool Client::flush(std::chrono::milliseconds timeout) {
  // True means nothing is left to send, false that the time ran out. A disabled client has
  // sender_pid 0, so it takes the early return below and reports an empty queue at once.
  std::unique_lock lock(impl_->mu);
  // In a forked child nothing will ever empty the queue; what was queued stays in the
  // cache folder for the next start.
  if (impl_->sender_pid != getpid()) return impl_->queue.empty() && impl_->in_flight == 0;
  return impl_->idle_cv.wait_for(lock, timeout, [&] { return impl_->queue.empty() && impl_->in_flight == 0; });
}

std::size_t Client::dropped() const { return impl_->dropped.load(); }

// ---------------------------------------------------------------------------
// Transactions and spans

struct TransactionState {
  // Guards finished, data and spans, which spans ending on other threads change as well. The
  // remaining fields are filled before the transaction is handed out and do not change afterwards.
  std::mutex mu;
  std::shared_ptr<Client> client;
  bool sampled = false;
  bool finished = false;
  std::string name, op, trace_id, span_id;
  std::chrono::system_clock::time_point start;
  std::vector<std::pair<std::string, std::string>> data;  // in the order first set
  json spans = json::array();

  void set(std::string key, std::string value) {
    // An existing key is updated in place and keeps its position.
    for (auto& [k, v] : data) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    data.emplace_back(std::move(key), std::move(value));
  }
};

struct SpanState {
  // Weak, so a span that is kept too long does not hold its transaction, and through it the
  // client, in memory.
  std::weak_ptr<TransactionState> transaction;
  std::string span_id, op, description;
  std::chrono::system_clock::time_point start;
  std::atomic<bool> finished{false};
};

void Span::finish() {
  // exchange() lets exactly one caller through, even when two threads finish the same span
  // together.
  if (!state_ || state_->finished.exchange(true)) return;
  auto tx = state_->transaction.lock();
  if (!tx) return;
  // Taken before the lock, so time spent waiting for it does not lengthen the span.
  auto end = std::chrono::system_clock::now();
  std::lock_guard lock(tx->mu);
  if (tx->finished) return;  // a span finished after its transaction is not sent
  tx->spans.push_back({{"span_id", state_->span_id},
                       {"parent_span_id", tx->span_id},
                       {"trace_id", tx->trace_id},
                       {"op", state_->op},
                       {"description", state_->description},
                       {"start_timestamp", timestamp(state_->start)},
                       {"timestamp", timestamp(end)},
                       {"status", "ok"}});
}

void Transaction::set_data(std::string key, std::string value) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->set(std::move(key), std::move(value));
}

std::optional<std::string> Transaction::data(std::string_view key) const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  for (auto& [k, v] : state_->data) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool Transaction::sampled() const { return state_ && state_->sampled; }

Span Transaction::start_child(std::string op, std::string description) {
  Span span;
  // An empty transaction gives an empty span whose finish() does nothing, so callers need no
  // check.
  if (!state_) return span;
  auto s = std::make_shared<SpanState>();
  // The transaction does not know about the span yet. finish() adds it, so a span that is never
  // finished does not appear in the report.
  s->transaction = state_;
  s->span_id = random_hex(16);
  s->op = std::move(op);
  s->description = std::move(description);
  s->start = std::chrono::system_clock::now();
  span.state_ = std::move(s);
  return span;
}

void Transaction::finish() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->finished) return;
  // Set before the sampling check, so a second call and late spans are turned away whether or not
  // anything is sent.
  state_->finished = true;
  if (!state_->sampled || !state_->client || !state_->client->enabled()) return;
  auto& m = state_->client->impl();
  Outgoing item;
  item.type = "transaction";
  json e;
  e["event_id"] = random_hex(32);
  e["type"] = "transaction";
  e["transaction"] = state_->name;
  e["start_timestamp"] = timestamp(state_->start);
  e["timestamp"] = timestamp(std::chrono::system_clock::now());
  e["platform"] = "native";
  e["release"] = crash_release_name();
  e["environment"] = m.options.environment;
  json contexts = m.contexts;
  // Starts as an object so that a transaction without data is written as {} and not as null.
  json data = json::object();
  for (auto& [k, v] : state_->data) data[k] = v;
  contexts["trace"] = {{"trace_id", state_->trace_id},
                       {"span_id", state_->span_id},
                       {"op", state_->op},
                       {"status", "ok"},
                       {"data", std::move(data)}};
  e["contexts"] = std::move(contexts);
  e["spans"] = state_->spans;
  e["sdk"] = sdk_info();
  item.payload = std::move(e);
  m.enqueue(std::move(item));
}

Transaction Client::start_transaction(std::string name, std::string op) {
  Transaction t;
  auto s = std::make_shared<TransactionState>();
  // Requires a client owned by a shared_ptr, which create() sees to. The transaction then keeps
  // its client alive until it is released.
  s->client = shared_from_this();
  // Decided once at the start; finish() only reads the result, so the whole transaction is sent or
  // none of it.
  s->sampled = impl_->enabled && sampled_by(impl_->traces_rate);
  s->name = std::move(name);
  s->op = std::move(op);
  s->trace_id = random_hex(32);
  s->span_id = random_hex(16);
  s->start = std::chrono::system_clock::now();
  t.state_ = std::move(s);
  return t;
}

// ---------------------------------------------------------------------------
// The process-wide set-up

namespace {
std::mutex g_guard_mu;
std::shared_ptr<Client> g_guard;  // the bound client; never released
// Gives the fatal and exit paths the client without taking g_guard_mu, which the failing thread
// might already hold.
std::atomic<Client*> g_bound{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

std::shared_ptr<Client> disabled_client() {
  // One shared disabled client stands in until a real one is bound, so bound_client() does not
  // return null.
  static const std::shared_ptr<Client> client = *Client::create(Options{});
  return client;
}

// A fatal report: written to the cache folder first, then sent, waiting at most
// 2 s. What is not sent by then goes out at the next start.
void record_fatal(Client& client, std::string type, std::string value, std::string mechanism,
                  std::vector<void*> frames) {
  auto& m = client.impl();
  if (!m.enabled) return;
  try {
    // item.frames stays empty because the stack goes into the exception entry; filling it would
    // make envelope() add a second trace under "threads".
    Outgoing item;
    item.type = "event";
    item.payload = m.base_event("fatal");
    item.payload["exception"] = {
        {"values",
         json::array({{{"type", std::move(type)},
                       {"value", std::move(value)},
                       {"mechanism", {{"type", std::move(mechanism)}, {"handled", false}}},
                       {"stacktrace", {{"frames", frames_json(frames)}}}}})}};
    item.payload["tags"] = json(m.read_tags());
    item.payload["debug_meta"] = {{"images", debug_images(m.options.executable.string())}};
    // The envelope is finished on this thread, so the file and the queued report hold the same
    // text, and the sender posts it without further work.
    item.raw = m.envelope(item);
    std::error_code ec;
    std::filesystem::create_directories(m.options.cache_dir, ec);
    item.file = m.options.cache_dir / fmt::format("fatal-{}-{}.envelope", getpid(), random_hex(8));
    // The file is written before the send is tried. If that fails the path is cleared, so the
    // sender has no file to delete and the report depends on the request alone.
    if (!fs::write_file_atomic(item.file, item.raw)) item.file.clear();
    m.enqueue(std::move(item));
    client.flush(std::chrono::seconds(2));
  } catch (...) {
    // Nothing more can be done on the way out.
  }
}

void on_terminate() {
  // Only the thread that gets the claim reports, so a second failure during reporting does not
  // start another report.
  if (signal::claim_fatal()) {
    std::string type = "std::terminate";
    std::string value = "terminate called without an active exception";
    if (auto ep = std::current_exception()) {
      if (auto* ti = abi::__cxa_current_exception_type()) type = demangle(ti->name());
      try {
        // The exception is thrown again only to reach what(), which exists just for types derived
        // from std::exception. The type name comes from the runtime and works for other types too.
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        value = e.what();
      } catch (...) {
        value = "uncaught exception";
      }
    }
    if (Client* c = g_bound.load()) record_fatal(*c, type, value, "terminate", capture_stack(1));
  }
  // The earlier handler still gets its turn. If it returns, or there was none, abort ends the
  // process, as a terminate handler must not return.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_crash_handlers(Client& client) {
  auto& m = client.impl();
  std::error_code ec;
  std::filesystem::create_directories(m.options.cache_dir, ec);
  // These members are serialized in advance, so the signal side receives finished text. The list
  // of images is the one loaded at this moment.
  json fixed;
  fixed["platform"] = "native";
  fixed["release"] = crash_release_name();
  fixed["environment"] = m.options.environment;
  fixed["contexts"] = m.contexts;
  fixed["sdk"] = sdk_info();
  fixed["debug_meta"] = {{"images", debug_images(m.options.executable.string())}};
  signal::Prepared p;
  p.client_id = m.id;
  p.cache_dir = m.options.cache_dir.string();
  p.envelope_dsn = dump(json(m.dsn->text));
  std::string body = dump(fixed);
  // For example {"platform":"native"} becomes "platform":"native", which can be joined with
  // further members inside a new object.
  p.fixed_fields = body.substr(1, body.size() - 2);  // the members without the braces
  signal::install(std::move(p));
  // Publishes the complete current set, so tags written before the handlers were installed are
  // included.
  signal::publish_origin_tags(dump(json(m.origin_tags)));
  g_previous_terminate = std::set_terminate(on_terminate);
}

struct DictationTrace {
  std::string client_request_id;
  std::string server_request_id;
  Transaction transaction;
};

// The one dictation trace. Its lock is marked broken when a thread fails while
// holding it; the slot is then left alone.
struct TraceSlot {
  std::mutex mu;
  std::optional<DictationTrace> trace;
  bool broken = false;
};
TraceSlot g_slot;

class SlotLock {
 public:
  // Counts the exceptions already in flight on entry. Comparing with that count, not with zero,
  // lets the lock be used during unwinding: 1 on entry and 1 on exit is a normal end, 0 and then 1
  // is a failure.
  SlotLock() : lock_(g_slot.mu), exceptions_(std::uncaught_exceptions()) {}
  ~SlotLock() {
    // Members are destroyed after this body, so the mutex is still held while the mark is written.
    if (std::uncaught_exceptions() > exceptions_) g_slot.broken = true;
  }
  bool usable() const { return !g_slot.broken; }

 private:
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};
}  // namespace

std::shared_ptr<Client> bound_client() {
  if (g_bound.load()) {
    std::lock_guard lock(g_guard_mu);
    return g_guard;
  }
  return disabled_client();
}

void init_crash_reporting(const platform::Paths& paths) {
  Options options;
  options.dsn = std::string(build::kSentryDsn);
  // Without a cache home the folder stays unset here, and create() falls back to the temporary
  // directory.
  if (auto cache = paths.cache_home()) options.cache_dir = *cache / "VoxKite" / "crash-reports";
  if (auto exe = paths.executable()) options.executable = *exe;
  init_crash_reporting(options);
}

namespace {
// How long a normal end of the process waits for reports still queued.
constexpr std::chrono::seconds kExitFlushLimit{2};

void flush_before_exit() {
  if (Client* c = g_bound.load()) c->flush(kExitFlushLimit);
}
}  // namespace

void init_crash_reporting(const Options& options) {
  // Every fatal end of the process, the layers below included, goes through the one
  // fatal path, so that it is reported whenever reporting is on.
  process_end::set_fatal_path(fatal_error);
  if (text::trim(options.dsn).empty()) {
    log::err_line("[voxkite] Sentry disabled (VOXKITE_SENTRY_DSN is empty)");
    return;
  }
  auto client = Client::create(options);
  if (!client) fatal_error(fmt::format("the crash-report DSN value is invalid: {}", client.error()));
  std::unique_lock lock(g_guard_mu);
  if (g_guard) {
    // Released before the spare client goes away, because its destructor joins a sender thread and
    // may take a while.
    lock.unlock();
    log::err_line("[voxkite] Sentry init called twice");
    return;  // the new client is dropped
  }
  g_guard = *client;
  install_crash_handlers(*g_guard);
  // Stored last, after the handlers are in place, so a thread that sees the pointer finds
  // reporting fully set up.
  g_bound.store(g_guard.get());
  process_end::set_exit_hook(flush_before_exit);
  lock.unlock();
  log::err_line(fmt::format("[voxkite] Sentry enabled environment={} traces_sample_rate={}",
                            (*client)->options().environment, format_sample_rate((*client)->traces_sample_rate())));
}

void set_request_id_tag(std::string_view request_id) {
  // An empty id leaves the earlier tag in place instead of clearing it.
  if (request_id.empty()) return;
  if (Client* c = g_bound.load(); c && c->enabled()) c->set_tag("request_id", std::string(request_id));
}

void begin_dictation_trace(std::string_view client_request_id) {
  if (client_request_id.empty()) return;
  set_request_id_tag(client_request_id);
  // With reporting off this is the disabled client. Its transaction is not sampled, but the slot
  // still follows the ids, so current_dictation_trace() works either way.
  auto client = bound_client();
  Transaction tx = client->start_transaction("dictation", "ui.dictation");
  tx.set_data("request_id", std::string(client_request_id));
  tx.set_data("client_request_id", std::string(client_request_id));
  SlotLock lock;
  if (!lock.usable()) return;  // dropped unsent
  // A trace that was never ended is finished and sent now, so a new dictation does not lose the
  // one before it.
  if (g_slot.trace) g_slot.trace->transaction.finish();
  g_slot.trace = DictationTrace{std::string(client_request_id), std::string(), std::move(tx)};
}

void set_server_request_id(std::string_view server_request_id) {
  std::string id(text::trim(server_request_id));
  if (id.empty()) return;
  set_request_id_tag(id);
  SlotLock lock;
  if (!lock.usable() || !g_slot.trace) return;
  g_slot.trace->server_request_id = id;
  g_slot.trace->transaction.set_data("server_request_id", id);
  // The server's id replaces the client's as request_id, while client_request_id keeps the first
  // one. With "c-1" and then "s-9", the trace carries request_id "s-9" and client_request_id
  // "c-1".
  g_slot.trace->transaction.set_data("request_id", id);
}

void end_dictation_trace() {
  SlotLock lock;
  if (!lock.usable() || !g_slot.trace) return;
  // Moved out and the slot emptied before finishing, so a second call finds no trace and does
  // nothing.
  DictationTrace trace = std::move(*g_slot.trace);
  g_slot.trace.reset();
  trace.transaction.finish();
}

void report_paste_failure(std::string_view message) {
  Client* c = g_bound.load();
  if (c && c->enabled()) {
    c->set_tag("pipeline_stage", "paste");
    // The ids are copied out while the lock is held, since another thread may replace the trace
    // right after it is released.
    std::optional<std::pair<std::string, std::string>> ids;
    {
      SlotLock lock;
      if (lock.usable() && g_slot.trace) {
        const auto& t = *g_slot.trace;
        ids.emplace(t.server_request_id.empty() ? t.client_request_id : t.server_request_id, t.client_request_id);
      }
    }
    // The scope is changed outside the slot's lock.
    if (ids) {
      c->set_tag("request_id", ids->first);
      c->set_tag("client_request_id", ids->second);
    }
    // Comes after the tags, because capture_message() copies the scope at the time of the call.
    c->capture_message(message, Level::Error);
  }
}

Span start_dictation_span(std::string_view op, std::string_view description) {
  SlotLock lock;
  // Without a trace the caller gets an empty span that can be finished like any other.
  if (!lock.usable() || !g_slot.trace) return Span();
  return g_slot.trace->transaction.start_child(std::string(op), std::string(description));
}

std::optional<DictationTraceView> current_dictation_trace() {
  SlotLock lock;
  if (!lock.usable() || !g_slot.trace) return std::nullopt;
  // The ids are copies, but the transaction is a handle to the same state, so data set through it
  // reaches the running trace.
  return DictationTraceView{g_slot.trace->client_request_id, g_slot.trace->server_request_id,
                            g_slot.trace->transaction};
}

void fatal_error(std::string_view message) {
  // Logged first, so the message appears even when reporting is off or fails.
  log::err_line(message);
  if (signal::claim_fatal()) {
    if (Client* c = g_bound.load()) record_fatal(*c, "fatal error", std::string(message), "fatal_error", capture_stack(1));
    // The claim is given back because the process may live on: off the main thread only the
    // calling thread ends, and a later failure must still be reportable.
    signal::release_fatal();
  }
  // The main thread is recognized by its name. _Exit skips destructors and exit handlers, so
  // nothing waits for other threads, and the report has already had its chance in record_fatal().
  if (threads::current_thread_name() == "main") std::_Exit(101);
  pthread_exit(nullptr);
}

namespace testing {
void break_dictation_trace_lock() {
  std::lock_guard lock(g_slot.mu);
  // Has the same effect as an exception under SlotLock. Nothing resets the mark, so the slot stays
  // unusable for the rest of the process.
  g_slot.broken = true;
}
}  // namespace testing

}  // namespace voxkite::crash_reporting
