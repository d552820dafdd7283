#include "platform/sway/sway_keys.hpp"

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process_end.hpp"
#include "base/threads.hpp"
#include "base/fs.hpp"
#include "base/process_end.hpp"
#include "platform/sway/sway_config.hpp"
#include "platform/sway/sway_ipc.hpp"
#include "platform/xkb/key_names.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace voxkite::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 2000ms;
// How long the end of the program waits for a held key's release before it takes
// that key's bindings away (see `remove_all`).
constexpr auto kReleaseWait = 5000ms;

std::string modifier_prefix(std::uint8_t m) {
  std::string out;
  if (m & kChordSuper) out += "Mod4+";
  if (m & kChordCtrl) out += "Ctrl+";
  if (m & kChordAlt) out += "Mod1+";
  if (m & kChordShift) out += "Shift+";
  return out;
}

// The names a key of the hook is bound under: right Alt is Alt_R, and
// ISO_Level3_Shift on the AltGr layouts.
std::vector<std::string> hook_key_names(std::uint8_t vk) {
  std::vector<std::string> names;
  if (auto n = xkb::keysym_name(xkb::keysym_for_vk(vk)); !n.empty()) names.push_back(n);
  if (vk == 165) names.push_back("ISO_Level3_Shift");
  return names;
}

// The modifier a held key adds to the keys pressed with it.
std::uint8_t modifier_of_vk(std::uint8_t vk) {
  switch (vk) {
    case 160: case 161: return kChordShift;
    case 162: case 163: return kChordCtrl;
    case 164: case 165: return kChordAlt;
    case 91: case 92: return kChordSuper;
    default: return 0;
  }
}

struct Bound {
  std::string combo;  // sway's key text
  bool release = false;
  auto operator<=>(const Bound&) const = default;
};

// A binding and the command id its owner gave it.
struct Owned {
  Bound bound;
  std::string id;
};

std::string bound_text(const Bound& b) { return (b.release ? "--release " : "") + b.combo; }

// The command of a fatal end: what gives sway its keys back when the process can no
// longer take locks or allocate. Prepared whenever the program's bindings change, in
// two forms: everything, and everything but the `--release` bindings (sway 1.7 runs
// the release binding of a held key from a pointer it keeps: removing that binding
// before the key's release makes sway crash, so a key held at that moment keeps its
// binding, which the next start removes). Written into the buffer not in use and
// then made current, so a handler reads a whole one.
namespace last_words {
constexpr std::size_t kBytes = 16 * 1024;
char g_socket[sizeof(sockaddr_un::sun_path)];
char g_text[2][2][kBytes];
std::size_t g_len[2][2];
std::atomic<int> g_current{-1};
std::atomic<int> g_armed{0};  // keys held whose release binding sway keeps
std::mutex g_write_mutex;

void publish(const std::string& socket, const std::string& all, const std::string& no_release) {
  std::lock_guard lock(g_write_mutex);
  if (socket.size() >= sizeof(g_socket) || all.size() >= kBytes || no_release.size() >= kBytes) return;
  const int next = g_current.load() == 0 ? 1 : 0;
  std::memcpy(g_text[next][0], all.data(), all.size());
  g_len[next][0] = all.size();
  std::memcpy(g_text[next][1], no_release.data(), no_release.size());
  g_len[next][1] = no_release.size();
  if (g_current.load() < 0) std::memcpy(g_socket, socket.c_str(), socket.size() + 1);
  g_current.store(next);
}

bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r == 1 && (p.revents & events);
  }
}

// Async-signal-safe: a fresh connection (the program's own may be half-way through a
// message), one RUN_COMMAND, and its reply awaited (sway drops a client that hangs up
// before it has read what the client sent). Every wait is bounded.
void say() {
  const int slot = g_current.load();
  if (slot < 0) return;
  const int form = g_armed.load() > 0 ? 1 : 0;
  const std::size_t n = g_len[slot][form];
  if (n == 0) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, g_socket, sizeof(addr.sun_path));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
            ((errno == EINPROGRESS || errno == EAGAIN) && wait_fd(fd, POLLOUT, 500));
  char header[14] = {'i', '3', '-', 'i', 'p', 'c'};
  const std::uint32_t length = static_cast<std::uint32_t>(n), type = sway::kRunCommand;
  std::memcpy(header + 6, &length, 4);
  std::memcpy(header + 10, &type, 4);
  const char* parts[2] = {header, g_text[slot][form]};
  const std::size_t sizes[2] = {sizeof(header), n};
  for (int i = 0; ok && i < 2; ++i)
    for (std::size_t sent = 0; ok && sent < sizes[i];) {
      ssize_t w = ::send(fd, parts[i] + sent, sizes[i] - sent, MSG_NOSIGNAL);
      if (w > 0)
        sent += static_cast<std::size_t>(w);
      else
        ok = w < 0 && (errno == EAGAIN || errno == EINTR) && wait_fd(fd, POLLOUT, 500);
    }
  // The reply: its header, then as many bytes as it says.
  char sink[512];
  std::size_t got = 0, want = sizeof(header);
  while (ok && got < want && wait_fd(fd, POLLIN, 1000)) {
    ssize_t r = ::recv(fd, sink, got < sizeof(header) ? sizeof(header) - got : sizeof(sink), 0);
    if (r <= 0) break;
    if (got < sizeof(header)) std::memcpy(header + got, sink, static_cast<std::size_t>(r));
    got += static_cast<std::size_t>(r);
    if (got == sizeof(header)) {
      std::uint32_t reply_length = 0;
      std::memcpy(&reply_length, header + 6, 4);
      want += reply_length;
    }
  }
  ::close(fd);
}
}  // namespace last_words

// What a process leaves in the runtime folder while it holds bindings: its sway
// socket, its start time and the bindings it may hold, so that a later start can take
// back what a process killed outright (SIGKILL) or lost in a crash left in sway.
namespace records {

std::optional<std::filesystem::path> folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  struct stat st {};
  // Only a folder private to this user: a record tells what to unbind.
  if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
  return std::filesystem::path(runtime);
}

// The process's start time (clock ticks since boot): with the pid, it names one run.
std::string start_time(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  // After the command: state is the 3rd field, start time the 22nd.
  for (int i = 3; i <= 22 && (fields >> field); ++i)
    if (i == 22) return field;
  return {};
}

std::filesystem::path path_of(const std::filesystem::path& dir, long pid) {
  return dir / fmt::format("voxkite-sway-{}.bindings", pid);
}

// A binding text as the program writes them: its own key names only.
bool plausible(std::string_view text) {
  if (text.starts_with("--release ")) text.remove_prefix(10);
  return !text.empty() && text.size() < 200 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+';
  });
}

// No record the program writes comes near these (a few dozen bindings of short key
// names); anything larger is not read, so a record planted or grown in the folder
// costs neither memory nor a flood of commands to sway.
constexpr std::size_t kMaxBytes = 64 * 1024;
constexpr std::size_t kMaxBindings = 128;

struct Record {
  std::string socket;
  std::string started;
  std::vector<Bound> bound;
};

// A record's text, read without following a link and at most kMaxBytes of it; an
// error for anything that is not this user's own regular file of that size.
std::expected<std::string, std::string> read(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO standing there does not hold the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(errno == ELOOP ? "a symbolic link" : std::strerror(errno)));
  auto fail = [fd](std::string why) {
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return fail("not a file of this user's own");
  if (static_cast<std::size_t>(st.st_size) > kMaxBytes) return fail(fmt::format("{} bytes", st.st_size));
  std::string text(kMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxBytes) return std::unexpected(fmt::format("more than {} bytes", kMaxBytes));
  text.resize(got);
  return text;
}

std::expected<Record, std::string> parse(const std::string& text) {
  Record r;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("socket ")) {
      r.socket = line.substr(7);
    } else if (line.starts_with("start ")) {
      r.started = line.substr(6);
    } else if (line.starts_with("bound ") && plausible(line.substr(6))) {
      if (r.bound.size() == kMaxBindings) return std::unexpected(fmt::format("more than {} bindings", kMaxBindings));
      std::string_view b = std::string_view(line).substr(6);
      const bool release = b.starts_with("--release ");
      if (release) b.remove_prefix(10);
      r.bound.push_back(Bound{std::string(b), release});
    }
  }
  return r;
}

// Written whole beside its place and renamed into it: whatever stands at `path` (a
// symbolic link too) is replaced, never written through.
std::expected<void, std::string> write(const std::filesystem::path& path, const std::string& text) {
  std::string temporary = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", temporary, std::strerror(errno)));
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(fmt::format("write {}: {}", temporary, std::strerror(err)));
    }
    sent += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace records

class SwayKeysImpl final : public SwayKeys, public std::enable_shared_from_this<SwayKeysImpl> {
 public:
  SwayKeysImpl(sway::Connection commands, sway::Connection events, std::string socket_path)
      : commands_(std::move(commands)), events_(std::move(events)), socket_path_(std::move(socket_path)),
        tag_(fmt::format("voxkite-{}-{}", ::getpid(), instances_++)) {
    auto [tx, rx] = channel::make_channel<KeyEvent>();
    key_tx_ = std::move(tx);
    key_rx_ = std::make_shared<channel::Receiver<KeyEvent>>(std::move(rx));
  }

  std::expected<void, std::string> start() {
    auto self = shared_from_this();
    auto started = threads::spawn_detached("zerin-sway-keys", [self] { self->serve(); });
    if (!started) return std::unexpected(started.error());
    std::weak_ptr<SwayKeysImpl> weak = self;
    process_end::add_exit_step([weak] {
      if (auto s = weak.lock()) s->remove_all();
    });
    process_end::add_fatal_step(&last_words::say);
    return {};
  }

  // The user's own bindings, from the configuration sway has loaded now.
  void read_user_bindings() {
    std::expected<std::string, std::string> reply;
    {
      std::lock_guard lock(command_mutex_);
      if (!commands_alive_) return;
      reply = commands_.request(sway::kGetConfig, "", kLimit);
    }
    std::map<std::string, sway::UserBinding> user;
    if (reply) {
      auto doc = json::parse(*reply);
      const json::Node* config = doc && doc->is_object() ? doc->find("config") : nullptr;
      if (config && config->is_string())
        user = sway::user_bindings(config->text);
      else
        log::err("[voxkite] sway's configuration came in a reply of another shape; the user's own bindings are not known");
    } else {
      log::err("[voxkite] sway did not give its configuration ({}); the user's own bindings are not known", reply.error());
    }
    std::lock_guard lock(owners_mutex_);
    user_ = std::move(user);
  }

  // Bindings an earlier process of this user left in this sway (killed outright, or
  // lost in a crash while a key was held). sway's IPC tells no key's current binding,
  // and `unbindsym` removes whatever binding a key has now: the user's own, another
  // program's, made since that process ended. So nothing is sent at start: a binding
  // of the record is taken back (the user's own given back) once sway runs it and its
  // event shows the ended process's command (`take_back_if_left`), or forgotten when
  // this program binds the key itself or sway reloads. A record whose process still
  // runs is left alone.
  void read_leftovers() {
    auto dir = records::folder();
    if (!dir) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
      const std::string name = entry.path().filename().string();
      long pid = 0;
      char tail[16] = {};
      if (std::sscanf(name.c_str(), "voxkite-sway-%ld.%15s", &pid, tail) != 2 || std::string_view(tail) != "bindings" ||
          pid <= 0 || pid == ::getpid())
        continue;
      auto text = records::read(entry.path());
      auto record = text ? records::parse(*text) : std::expected<records::Record, std::string>(std::unexpect, text.error());
      if (!record) {
        // Gone meanwhile (its process ended cleanly): nothing to say.
        if (!std::filesystem::exists(std::filesystem::symlink_status(entry.path(), ec))) continue;
        log::err("[voxkite] {} is not a record that VoxKite writes ({}): it is left alone", entry.path().string(),
                 record.error());
        continue;
      }
      if (!record->started.empty() && records::start_time(pid) == record->started) continue;  // it still runs
      if (record->socket != socket_path_) {
        // Another sway's: once that sway has gone, so have the bindings.
        if (!std::filesystem::exists(record->socket, ec)) std::filesystem::remove(entry.path(), ec);
        continue;
      }
      if (record->bound.empty()) {
        std::filesystem::remove(entry.path(), ec);
        continue;
      }
      log::out("[voxkite] an ended VoxKite process (pid {}) left a record of {} sway binding(s): each is taken back "
               "when sway runs it for that process",
               pid, record->bound.size());
      std::lock_guard lock(left_mutex_);
      left_.push_back(Left{pid, entry.path(), std::move(record->bound)});
    }
  }

  // --- GlobalShortcuts ---
  std::expected<void, std::string> register_chord(const Chord& chord, ShortcutHandler handler) override {
    const std::string key = xkb::keysym_name(xkb::keysym_for_code(chord.key));
    if (key.empty()) return std::unexpected("no key name for " + chord.key);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, c] : chords_)
        if (c.chord == chord) return std::unexpected(std::string("already registered by this program"));
      id = next_id_++;
    }
    Bound b{modifier_prefix(chord.modifiers) + key, false};
    if (auto r = bind(b, chord_id(id)); !r) return r;
    {
      std::lock_guard lock(mutex_);
      chords_[id] = ChordEntry{chord, std::move(handler), b};
    }
    publish_last_words();
    return {};
  }

  std::expected<void, std::string> unregister_chord(const Chord& chord) override {
    std::optional<Owned> entry;
    {
      std::lock_guard lock(mutex_);
      for (auto it = chords_.begin(); it != chords_.end(); ++it)
        if (it->second.chord == chord) {
          entry = Owned{it->second.bound, chord_id(it->first)};
          chords_.erase(it);
          break;
        }
    }
    if (!entry) return std::unexpected(std::string("not registered by this program"));
    auto r = unbind(*entry);
    publish_last_words();
    return r;
  }

  bool is_registered(const Chord& chord) override {
    std::lock_guard lock(mutex_);
    return std::any_of(chords_.begin(), chords_.end(), [&](auto& c) { return c.second.chord == chord; });
  }

  // --- KeyHook ---
  std::expected<void, std::string> run(OnKey on_key) override {
    auto rx = key_rx_;
    while (auto event = rx->recv()) (void)on_key(*event);
    return std::unexpected(std::string("sway's IPC connection ended"));
  }

  void set_swallowed(std::vector<std::uint8_t> vks) override {
    std::set<std::uint8_t> wanted(vks.begin(), vks.end());
    std::set<std::uint8_t> current;
    {
      std::lock_guard lock(mutex_);
      for (auto& [vk, _] : keys_) current.insert(vk);
    }
    for (std::uint8_t vk : current)
      if (!wanted.count(vk)) {
        std::vector<Owned> bounds;
        {
          std::lock_guard lock(mutex_);
          bounds = std::move(keys_[vk].bounds);
          keys_.erase(vk);
        }
        for (auto& b : bounds) (void)unbind(b);
      }
    for (std::uint8_t vk : wanted) {
      if (current.count(vk)) continue;
      HookKey k;
      for (const auto& name : hook_key_names(vk))
        for (bool release : {false, true}) {
          Owned b{{name, release}, fmt::format("k{} {}", vk, release ? "up" : "down")};
          if (auto r = bind(b.bound, b.id); !r) {
            log::err("[voxkite] sway did not bind the key {}: {}", name, r.error());
            continue;
          }
          k.bounds.push_back(std::move(b));
        }
      std::lock_guard lock(mutex_);
      keys_[vk] = std::move(k);
    }
    publish_last_words();
  }

  void set_kept_in_hold(std::vector<std::uint8_t> vks) override {
    {
      std::lock_guard lock(mutex_);
      kept_ = std::move(vks);
    }
    publish_last_words();
  }

  // A key held now keeps its `--release` binding until sway has run it (the key's
  // release, awaited up to kReleaseWait): removing it earlier makes sway 1.7 crash at
  // the release. A key still held after that keeps it (a `nop` of a process that has
  // gone); the record of the bindings left lets the next start take it back.
  void remove_all() override {
    std::set<std::uint8_t> held;
    {
      std::unique_lock lock(armed_mutex_);
      if (!armed_.empty()) {
        log::out("[voxkite] a key of the program is held: its sway bindings go once it is released");
        armed_cv_.wait_for(lock, kReleaseWait, [&] { return armed_.empty(); });
      }
      held = armed_;
      pending_.clear();
    }
    {
      std::lock_guard lock(mutex_);
      chords_.clear();
      keys_.clear();
      hold_bound_.clear();
    }
    std::vector<std::string> texts;
    {
      std::lock_guard lock(owners_mutex_);
      for (auto& [b, ids] : owners_) {
        const bool kept = b.release && std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
          int vk = release_vk(id);
          return vk >= 0 && held.count(static_cast<std::uint8_t>(vk));
        });
        if (kept) {
          left_behind_.insert(b);
          log::err("[voxkite] {} was still held: its sway binding stays until the next start of VoxKite", b.combo);
        } else {
          texts.push_back(let_go_text(b));
        }
      }
      owners_.clear();
    }
    for (auto& t : texts) (void)command(t);
    publish_last_words();
  }

 private:
  struct ChordEntry {
    Chord chord;
    ShortcutHandler handler;
    Bound bound;
  };
  struct HookKey {
    std::vector<Owned> bounds;
    bool down = false;
  };

  std::expected<void, std::string> command(const std::string& text) {
    std::lock_guard lock(command_mutex_);
    return command_locked(text);
  }
  std::expected<void, std::string> command_locked(const std::string& text) {
    if (!commands_alive_) return std::unexpected(std::string("sway's IPC connection ended"));
    auto r = commands_.run_command(text, kLimit);
    if (commands_.broken() && commands_alive_) {
      commands_alive_ = false;
      log::err("[voxkite] sway's IPC connection failed: {}", r ? std::string("unknown") : r.error());
    }
    return r;
  }

  static std::string chord_id(std::uint64_t id) { return fmt::format("c{}", id); }
  std::string bind_text(const Bound& b, const std::string& id) const {
    return fmt::format("bindsym {} {} nop {} {}", b.release ? "--release" : "--no-repeat", b.combo, tag_, id);
  }
  static std::string unbind_text(const Bound& b) {
    return fmt::format("unbindsym {}{}", b.release ? "--release " : "", b.combo);
  }
  // What lets go of a binding: the user's own binding of that key given back, else
  // none. (owners_mutex_ held.)
  std::string let_go_text(const Bound& b) const {
    auto it = user_.find(sway::binding_identity(b.combo, b.release));
    if (it != user_.end())
      if (auto restore = sway::restore_command(it->second)) return *restore;
    return unbind_text(b);
  }
  // The key of a hook key's release id ("k165 up"); -1 for other ids.
  static int release_vk(const std::string& id) {
    unsigned vk = 0;
    char state[5] = {};
    if (std::sscanf(id.c_str(), "k%u %4s", &vk, state) != 2 || vk > 255 || std::string_view(state) != "up") return -1;
    return static_cast<int>(vk);
  }
  // A change of a held key's release binding waits for its release (see `remove_all`):
  // true when `text` was kept for then.
  bool defer(const Bound& b, const std::string& id, const std::string& text) {
    const int vk = b.release ? release_vk(id) : -1;
    if (vk < 0) return false;
    std::lock_guard lock(armed_mutex_);
    if (!armed_.count(static_cast<std::uint8_t>(vk))) return false;
    pending_[b] = Pending{static_cast<std::uint8_t>(vk), text};
    return true;
  }
  void run_pending() {
    std::lock_guard order(command_mutex_);
    std::vector<std::string> texts;
    {
      std::lock_guard lock(armed_mutex_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (armed_.count(it->second.vk)) {
          ++it;
          continue;
        }
        texts.push_back(std::move(it->second.text));
        it = pending_.erase(it);
      }
    }
    for (auto& t : texts) (void)command_locked(t);
  }
  // Which key's release binding sway keeps now: the hook key whose press came last,
  // until its release or another key of ours (sway forgets it at any later press).
  void set_armed(std::optional<std::uint8_t> vk) {
    {
      std::lock_guard lock(armed_mutex_);
      armed_.clear();
      if (vk) armed_.insert(*vk);
      last_words::g_armed.store(static_cast<int>(armed_.size()));
    }
    armed_cv_.notify_all();
  }

  // The bindings this program may hold, ready for a fatal end and recorded for the
  // next start.
  void publish_last_words() {
    std::set<Bound> all;
    {
      std::lock_guard lock(mutex_);
      std::vector<std::string> mods{""};
      for (auto& [vk, k] : keys_) {
        for (const auto& name : hook_key_names(vk)) {
          all.insert(Bound{name, false});
          all.insert(Bound{name, true});
        }
        if (auto m = modifier_prefix(modifier_of_vk(vk)); !m.empty()) mods.push_back(m);
      }
      for (auto& [_, c] : chords_) all.insert(c.bound);
      // The keys kept in a hold are bound only in a hold of a key of the hook.
      if (!keys_.empty())
        for (std::uint8_t vk : kept_)
        for (const auto& name : hook_key_names(vk))
          for (const auto& m : mods) all.insert(Bound{m + name, false});
    }
    std::string every, no_release, record;
    {
      std::lock_guard lock(owners_mutex_);
      for (auto& [b, _] : owners_) all.insert(b);
      all.insert(left_behind_.begin(), left_behind_.end());
      for (const auto& b : all) {
        const std::string t = let_go_text(b);
        every += (every.empty() ? "" : "; ") + t;
        if (!b.release) no_release += (no_release.empty() ? "" : "; ") + t;
        record += "bound " + bound_text(b) + "\n";
      }
    }
    last_words::publish(socket_path_, every, no_release);
    write_record(record);
  }

  void write_record(const std::string& bound_lines) {
    std::lock_guard lock(record_mutex_);
    auto dir = records::folder();
    if (!dir) return;
    const auto path = records::path_of(*dir, ::getpid());
    std::error_code ec;
    if (bound_lines.empty()) {
      std::filesystem::remove(path, ec);
      record_written_.clear();
      return;
    }
    const std::string text = fmt::format("socket {}\nstart {}\n{}", socket_path_, records::start_time(::getpid()), bound_lines);
    if (text == record_written_) return;
    if (auto r = records::write(path, text); !r)
      log::err("[voxkite] the record of sway's bindings could not be written: {}", r.error());
    else
      record_written_ = text;
  }

  // sway holds one binding per key text and flag, and two of this program's own may
  // want the same one: the cancel key kept in a hold and the cancel shortcut the
  // recording registers. The binding runs its newest owner's id; its event reaches
  // every owner (`sharing`), and it goes only when its last owner lets go. Without
  // that, the hold's end unbound the shortcut's Escape, and the shortcut's Escape in a
  // hold never ended the hold (the next press then stood for the lost release).
  //
  // A key the user's configuration binds is taken only when the user's binding can be
  // given back whole when the program lets go of it; otherwise it stays the user's.
  std::expected<void, std::string> bind(const Bound& b, const std::string& id) {
    std::lock_guard order(command_mutex_);
    {
      std::lock_guard lock(owners_mutex_);
      auto user = user_.find(sway::binding_identity(b.combo, b.release));
      if (user != user_.end() && !sway::restore_command(user->second))
        return std::unexpected(fmt::format(
            "sway's configuration binds {} to a command of the user's own that could not be given back afterwards: "
            "it is left to that command",
            bound_text(b)));
    }
    const std::string text = bind_text(b, id);
    std::expected<void, std::string> r;
    if (!defer(b, id, text)) r = command_locked(text);
    if (r) {
      {
        std::lock_guard lock(owners_mutex_);
        owners_[b].push_back(id);
        left_behind_.erase(b);
      }
      // The key is this program's now, whatever an ended process left on it.
      forget_left(sway::binding_identity(b.combo, b.release));
    }
    return r;
  }

  // A binding event that ran an ended process's command (`nop voxkite-<pid>-<n> <id>`):
  // sway holds that binding for that process still, so it is taken back (the user's
  // own binding of the key given back), if the process's record names it. A release
  // binding is taken only at its own event, once sway has run it (see `remove_all`).
  void take_back_if_left(const json::Node& binding, const std::string& command) {
    long pid = 0;
    unsigned n = 0;
    int used = 0;
    if (std::sscanf(command.c_str(), "nop voxkite-%ld-%u %n", &pid, &n, &used) != 2 || used == 0 || pid <= 0) return;
    {
      std::lock_guard lock(left_mutex_);
      if (std::none_of(left_.begin(), left_.end(), [&](const Left& l) { return l.pid == pid; })) return;
    }
    // A process of that pid runs again: the command may be its own.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return;
    // The binding that ran, as sway names it: its modifiers, then its keys.
    const json::Node* mods = binding.find("event_state_mask");
    const json::Node* syms = binding.find("symbols");
    if (!mods || !mods->is_array() || !syms || !syms->is_array() || syms->items.empty()) return;
    std::string combo;
    for (const auto& part : {&mods->items, &syms->items})
      for (const auto& name : *part) {
        if (!name.is_string() || name.text.empty()) return;
        combo += (combo.empty() ? "" : "+") + name.text;
      }
    const bool release = release_vk(command.substr(static_cast<std::size_t>(used))) >= 0;
    const std::string identity = sway::binding_identity(combo, release);
    if (identity.empty()) return;

    std::lock_guard order(command_mutex_);
    std::optional<Bound> taken;
    std::filesystem::path emptied;
    {
      std::lock_guard lock(left_mutex_);
      for (auto it = left_.begin(); it != left_.end() && !taken; ++it) {
        if (it->pid != pid) continue;
        auto b = std::find_if(it->bound.begin(), it->bound.end(),
                              [&](const Bound& x) { return sway::binding_identity(x.combo, x.release) == identity; });
        if (b == it->bound.end()) return;
        taken = *b;
        it->bound.erase(b);
        if (it->bound.empty()) {
          emptied = it->path;
          left_.erase(it);
          break;
        }
      }
    }
    if (!taken) return;
    std::string text;
    {
      std::lock_guard lock(owners_mutex_);
      // Bound by this program meanwhile (the event was on its way): it stays.
      if (std::any_of(owners_.begin(), owners_.end(),
                      [&](auto& o) { return sway::binding_identity(o.first.combo, o.first.release) == identity; }))
        return;
      text = let_go_text(*taken);
    }
    if (auto r = command_locked(text); r)
      log::out("[voxkite] took back the sway binding {} that an ended VoxKite process (pid {}) left", bound_text(*taken), pid);
    else
      log::err("[voxkite] sway did not take back the binding {} of an ended VoxKite process: {}", bound_text(*taken), r.error());
    std::error_code ec;
    if (!emptied.empty()) std::filesystem::remove(emptied, ec);
  }

  // What ended processes' records say of a binding (`identity`) is forgotten: the
  // binding is no longer theirs. An empty identity forgets everything (a reload).
  void forget_left(const std::string& identity) {
    std::vector<std::filesystem::path> emptied;
    {
      std::lock_guard lock(left_mutex_);
      for (auto it = left_.begin(); it != left_.end();) {
        std::erase_if(it->bound, [&](const Bound& x) {
          return identity.empty() || sway::binding_identity(x.combo, x.release) == identity;
        });
        if (!it->bound.empty()) {
          ++it;
          continue;
        }
        emptied.push_back(it->path);
        it = left_.erase(it);
      }
    }
    std::error_code ec;
    for (const auto& p : emptied) std::filesystem::remove(p, ec);
  }
  std::expected<void, std::string> unbind(const Owned& o) {
    std::lock_guard order(command_mutex_);
    std::optional<std::string> next;
    {
      std::lock_guard lock(owners_mutex_);
      auto it = owners_.find(o.bound);
      if (it != owners_.end()) {
        auto& ids = it->second;
        const bool newest = !ids.empty() && ids.back() == o.id;
        std::erase(ids, o.id);
        if (ids.empty())
          owners_.erase(it);
        else if (!newest)
          return {};
        else
          next = ids.back();
      }
    }
    std::string text;
    {
      std::lock_guard lock(owners_mutex_);
      text = next ? bind_text(o.bound, *next) : let_go_text(o.bound);
    }
    if (defer(o.bound, o.id, text)) return {};
    return command_locked(text);
  }
  // The ids that share the binding `id` runs (the kept key's and the hook's first).
  std::vector<std::string> sharing(const std::string& id) {
    std::vector<std::string> ids{id};
    {
      std::lock_guard lock(owners_mutex_);
      for (auto& [_, owners] : owners_)
        if (std::find(owners.begin(), owners.end(), id) != owners.end()) {
          ids = owners;
          break;
        }
    }
    std::stable_partition(ids.begin(), ids.end(), [](const std::string& i) { return i[0] != 'c'; });
    return ids;
  }

  // Everything bound again (after a reload dropped it); a hold does not survive the
  // reload's unbinding.
  void rebind_all() {
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, k] : keys_) k.down = false;
      hold_bound_.clear();
    }
    // The reload dropped every binding (with the one sway kept for a held key) and
    // read the user's configuration anew.
    set_armed(std::nullopt);
    {
      std::lock_guard lock(armed_mutex_);
      pending_.clear();
    }
    read_user_bindings();
    // The reload took away what ended processes left as well.
    forget_left("");
    std::vector<Owned> all;
    {
      std::lock_guard lock(owners_mutex_);
      for (auto it = owners_.begin(); it != owners_.end();) {
        std::erase_if(it->second, [](const std::string& id) { return id[0] == 'h'; });
        if (it->second.empty()) {
          it = owners_.erase(it);
          continue;
        }
        all.push_back(Owned{it->first, it->second.back()});
        ++it;
      }
    }
    for (auto& o : all)
      if (auto r = command(bind_text(o.bound, o.id)); !r)
        log::err("[voxkite] sway did not bind {} again after its reload: {}", o.bound.combo, r.error());
    publish_last_words();
  }

  void start_hold(std::uint8_t held) {
    std::vector<Owned> extra;
    {
      std::lock_guard lock(mutex_);
      if (!hold_bound_.empty()) return;
      const std::string mod = modifier_prefix(modifier_of_vk(held));
      for (std::uint8_t vk : kept_)
        for (const auto& name : hook_key_names(vk)) {
          extra.push_back(Owned{{name, false}, fmt::format("h{}", vk)});
          // Its own id ("h27+"): an event finds the owners of the binding it came from.
          if (!mod.empty()) extra.push_back(Owned{{mod + name, false}, fmt::format("h{}+", vk)});
        }
    }
    std::vector<Owned> bound;
    for (auto& o : extra)
      if (bind(o.bound, o.id)) bound.push_back(o);
    std::lock_guard lock(mutex_);
    hold_bound_ = std::move(bound);
  }

  void end_hold() {
    std::vector<Owned> bound;
    {
      std::lock_guard lock(mutex_);
      bound.swap(hold_bound_);
    }
    for (auto& b : bound) (void)unbind(b);
  }

  void on_hook_key(std::uint8_t vk, bool down) {
    bool was_down = false;
    {
      std::lock_guard lock(mutex_);
      auto it = keys_.find(vk);
      if (it == keys_.end()) return;
      was_down = it->second.down;
      it->second.down = down;
    }
    if (down && was_down) {
      // The release of the earlier press was lost (another key came last): this
      // press stands for it.
      {
        std::lock_guard lock(mutex_);
        keys_[vk].down = false;
      }
      key_tx_.send(KeyEvent{vk, false});
      end_hold();
      return;
    }
    if (!down && !was_down) return;
    key_tx_.send(KeyEvent{vk, down});
    if (down)
      start_hold(vk);
    else
      end_hold();
  }

  void on_kept_key(std::uint8_t vk) {
    {
      // An event of a hold that has ended (its binding queued before the unbinding).
      std::lock_guard lock(mutex_);
      if (hold_bound_.empty()) return;
    }
    key_tx_.send(KeyEvent{vk, true});
    key_tx_.send(KeyEvent{vk, false});
    // sway will not report the held key's release now: the hold ends here.
    std::vector<std::uint8_t> held;
    {
      std::lock_guard lock(mutex_);
      for (auto& [k, entry] : keys_)
        if (entry.down) {
          entry.down = false;
          held.push_back(k);
        }
    }
    for (std::uint8_t k : held) key_tx_.send(KeyEvent{k, false});
    end_hold();
  }

  void on_binding(const std::string& payload) {
    auto doc = json::parse(payload);
    if (!doc || !doc->is_object()) return;
    const json::Node* binding = doc->find("binding");
    const json::Node* cmd = binding && binding->is_object() ? binding->find("command") : nullptr;
    if (!cmd || !cmd->is_string()) return;
    const std::string prefix = "nop " + tag_ + " ";
    if (cmd->text.rfind(prefix, 0) != 0) {
      take_back_if_left(*binding, cmd->text);
      return;
    }
    const std::string id = cmd->text.substr(prefix.size());
    if (id.size() < 2) return;
    // sway keeps the release binding of the hook key pressed last, and forgets it at
    // its release or the press of any other key.
    unsigned vk = 0;
    char state[5] = {};
    const bool hook_press = std::sscanf(id.c_str(), "k%u %4s", &vk, state) == 2 && vk <= 255 &&
                            std::string_view(state) == "down";
    set_armed(hook_press ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(vk)) : std::nullopt);
    for (const auto& owner : sharing(id)) dispatch(owner);
    run_pending();
  }

  void dispatch(const std::string& id) {
    if (id[0] == 'c') {
      ShortcutHandler handler;
      {
        std::lock_guard lock(mutex_);
        auto it = chords_.find(std::strtoull(id.c_str() + 1, nullptr, 10));
        if (it == chords_.end()) return;
        handler = it->second.handler;
      }
      if (handler) handler(ShortcutState::Pressed);
    } else if (id[0] == 'k') {
      unsigned vk = 0;
      char state[5] = {};
      if (std::sscanf(id.c_str(), "k%u %4s", &vk, state) != 2 || vk > 255) return;
      on_hook_key(static_cast<std::uint8_t>(vk), std::string_view(state) == "down");
    } else if (id[0] == 'h') {
      unsigned vk = std::strtoul(id.c_str() + 1, nullptr, 10);
      if (vk > 0 && vk <= 255) on_kept_key(static_cast<std::uint8_t>(vk));
    }
  }

  void serve() {
    std::string why;
    for (;;) {
      pollfd p{events_.fd(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        why = "poll failed";
        break;
      }
      auto m = events_.read(kLimit);
      if (!m) {
        why = m.error();
        break;
      }
      if (m->type == sway::kBindingEvent) {
        on_binding(m->payload);
      } else if (m->type == sway::kWorkspaceEvent) {
        auto doc = json::parse(m->payload);
        const json::Node* change = doc && doc->is_object() ? doc->find("change") : nullptr;
        if (change && change->is_string() && change->text == "reload") {
          rebind_all();
          log::out("[voxkite] sway reloaded its configuration: the shortcuts are bound again");
        }
      } else if (m->type == sway::kShutdownEvent) {
        why = "sway is shutting down";
        break;
      } else if (!(m->type & sway::kEventBit)) {
        why = fmt::format("malformed sway IPC message: a reply of type {} on the event connection", m->type);
        break;
      }
    }
    log::err("[voxkite] shortcuts through sway stopped: {}", why);
    key_tx_.reset();
  }

  std::mutex command_mutex_;
  sway::Connection commands_;
  bool commands_alive_ = true;
  sway::Connection events_;
  const std::string socket_path_;
  // Each connection's commands carry a tag of their own: another one in the same
  // process (a facility made again) never takes this one's events.
  static inline std::atomic<unsigned> instances_{0};
  const std::string tag_;

  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, ChordEntry> chords_;
  std::map<std::uint8_t, HookKey> keys_;
  std::vector<std::uint8_t> kept_;
  std::vector<Owned> hold_bound_;

  std::mutex owners_mutex_;  // after command_mutex_ where both are taken
  std::map<Bound, std::vector<std::string>> owners_;
  std::map<std::string, sway::UserBinding> user_;  // the user's own, by identity
  std::set<Bound> left_behind_;                    // kept at the end for a held key

  struct Pending {
    std::uint8_t vk;
    std::string text;
  };
  std::mutex armed_mutex_;  // after command_mutex_ and owners_mutex_ where taken together
  std::condition_variable armed_cv_;
  std::set<std::uint8_t> armed_;
  std::map<Bound, Pending> pending_;

  std::mutex record_mutex_;
  std::string record_written_;

  // The bindings that ended processes' records name, not yet taken back or forgotten.
  struct Left {
    long pid;
    std::filesystem::path path;
    std::vector<Bound> bound;
  };
  std::mutex left_mutex_;  // after command_mutex_ where both are taken; never with owners_mutex_
  std::vector<Left> left_;

  channel::Sender<KeyEvent> key_tx_;
  std::shared_ptr<channel::Receiver<KeyEvent>> key_rx_;
};

}  // namespace

std::expected<std::shared_ptr<SwayKeys>, std::string> make_sway_keys(const std::string& socket_path) {
  auto commands = sway::Connection::open(socket_path, kLimit);
  if (!commands) return std::unexpected(commands.error());
  // The version request proves the peer speaks sway's protocol.
  auto version = commands->request(sway::kGetVersion, "", kLimit);
  if (!version) return std::unexpected(version.error());
  auto events = sway::Connection::open(socket_path, kLimit);
  if (!events) return std::unexpected(events.error());
  if (auto r = events->subscribe({"binding", "workspace", "shutdown"}, kLimit); !r) return std::unexpected(r.error());
  auto keys = std::make_shared<SwayKeysImpl>(std::move(*commands), std::move(*events), socket_path);
  keys->read_user_bindings();
  keys->read_leftovers();
  if (auto r = keys->start(); !r) return std::unexpected(r.error());
  return keys;
}

}  // namespace voxkite::platform
