// The window in front through sway's IPC (the i3 protocol on the socket SWAYSOCK
// names): a window is a container's id in sway's tree, its class the Wayland app id
// (an XWayland window's X11 class), its process the container's pid. A Wayland
// surface holds the keyboard focus as a whole, so the focus inside a window is the
// window itself while it is focused.
//
// Each question opens the socket, asks once and closes it, with a time limit on the
// answer; a malformed or missing answer reads as "no such window".
#include "base/log.hpp"
#include "platform/wayland_roads.hpp"

#include "platform/window_classes.hpp"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace voxkite::platform {
namespace {

using nlohmann::json;

// ask checks that an answer carries the same type number as its request, so these constants serve
// both directions.
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetTree = 4;
// One budget for the header and the payload of an answer together, counted from the moment the
// request has been sent.
constexpr int kAnswerLimitMs = 1000;
constexpr char kMagic[] = "i3-ipc";
// Six magic bytes, a four-byte payload length and a four-byte type, 14 in all: the length sits at
// offset 6 and the type at offset 10.
constexpr std::size_t kHeader = 6 + 4 + 4;
// A tree larger than this is not an answer of sway's.
constexpr std::uint32_t kMaxAnswer = 64u << 20;

// Closes the socket on each return path of ask. A copy would close the same descriptor twice, so
// keep one owner.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The time left is worked out afresh from a fixed deadline, so many short waits cannot add up to
// more than the limit. Less than a whole millisecond left counts as expired. An interrupted poll,
// or a hang-up without the wanted event, also gives false.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & events);
}

// A stream socket may deliver a message in pieces: a 14-byte header can come as 6 bytes and then
// 8, so reading goes on until size is reached. End of stream and read errors both fail; a size of
// 0 succeeds without waiting.
bool read_exact(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (std::size_t done = 0; done < size;) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One message and its answer's payload.
std::expected<std::string, std::string> ask(const std::string& socket_path, std::uint32_t type,
                                            const std::string& payload) {
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison keeps one byte free for the terminating null, which the copy below takes along.
  if (socket_path.size() >= sizeof(address.sun_path)) return std::unexpected(std::string("socket path too long"));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return std::unexpected(std::string("cannot reach sway's IPC socket: ") + std::strerror(errno));
  // The explicit 6 leaves out the array's closing null, which is not part of the protocol.
  std::string message(kMagic, 6);
  // Both numbers go out in the machine's own byte order. For "[con_id=12] focus" the length is 17
  // and the whole message 31 bytes.
  const auto length = static_cast<std::uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message += payload;
  for (std::size_t done = 0; done < message.size();) {
    // Without MSG_NOSIGNAL, writing to a socket sway has closed would raise SIGPIPE, which ends
    // the process by default.
    const ssize_t n = ::send(s.fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return std::unexpected(std::string("sway's IPC socket closed"));
    done += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
  char header[kHeader];
  if (!read_exact(s.fd, header, kHeader, deadline) || std::memcmp(header, kMagic, 6) != 0)
    return std::unexpected(std::string("sway did not answer"));
  std::uint32_t answer_length = 0, answer_type = 0;
  std::memcpy(&answer_length, header + 6, 4);
  std::memcpy(&answer_type, header + 10, 4);
  // The length is checked before the string is allocated, so a bad header cannot demand gigabytes.
  if (answer_type != type || answer_length > kMaxAnswer) return std::unexpected(std::string("sway answered out of turn"));
  std::string answer(answer_length, '\0');
  if (!read_exact(s.fd, answer.data(), answer.size(), deadline)) return std::unexpected(std::string("sway did not answer"));
  return answer;
}

// app stays empty when the node has neither a string app_id nor an X11 class.
struct Window {
  std::int64_t id = 0;
  bool focused = false;
  std::optional<std::int64_t> pid;
  std::optional<std::string> app;
};

// A flag of `node`: false when absent, none when it is there but no boolean (a reply
// that is not sway's).
std::optional<bool> flag(const json& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Every window (a container holding a surface) of the tree, in tree order; false when
// a node's "focused" is no boolean.
bool collect(const json& node, std::vector<Window>& out, int depth = 0) {
  // A branch nested deeper than 64 levels is skipped, not treated as an error: the windows found
  // elsewhere still count.
  if (!node.is_object() || depth > 64) return true;
  const auto id = node.find("id");
  const auto pid = node.find("pid");
  const auto focused = flag(node, "focused");
  if (!focused) return false;
  // A node without an integer id and pid is not recorded, but its children are still visited
  // below.
  if (id != node.end() && id->is_number_integer() && pid != node.end() && pid->is_number_integer()) {
    Window w{id->get<std::int64_t>(), *focused, pid->get<std::int64_t>(), std::nullopt};
    if (auto app = node.find("app_id"); app != node.end() && app->is_string()) w.app = app->get<std::string>();
    if (auto props = node.find("window_properties"); !w.app && props != node.end() && props->is_object())
      if (auto c = props->find("class"); c != props->end() && c->is_string()) w.app = c->get<std::string>();
    out.push_back(std::move(w));
  }
  // Floating containers are kept in a list of their own, so walking "nodes" alone would miss them.
  for (const char* children : {"nodes", "floating_nodes"})
    if (auto list = node.find(children); list != node.end() && list->is_array())
      for (const auto& child : *list)
        if (!collect(child, out, depth + 1)) return false;
  return true;
}

// Nothing about windows is cached: each lookup reads the tree again, so a window found by one call
// may be gone by the next.
class SwayFocus final : public Focus {
 public:
  explicit SwayFocus(std::string socket_path) : socket_(std::move(socket_path)) {}

  std::expected<void, std::string> check() {
    auto tree = ask(socket_, kGetTree, "");
    if (!tree) return std::unexpected(tree.error());
    if (!json::accept(*tree)) return std::unexpected(std::string("sway's tree is not JSON"));
    return {};
  }

  // A failed query and a tree with no focused window both give none here.
  std::optional<WindowId> foreground_window() override {
    for (const auto& w : windows())
      if (w.focused) return static_cast<WindowId>(w.id);
    return std::nullopt;
  }
  // Keeps apart what foreground_window merges: an error means sway could not be asked, while an
  // empty value means the window is unfocused or no longer in the tree.
  std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId window) override {
    auto all = tree();
    if (!all) return std::unexpected(all.error());
    for (const auto& w : *all)
      if (static_cast<WindowId>(w.id) == window) return w.focused ? std::optional(window) : std::nullopt;
    return std::optional<WindowId>{};
  }
  bool window_exists(WindowId window) override { return find(window).has_value(); }
  std::optional<std::int64_t> window_process(WindowId window) override {
    auto w = find(window);
    return w ? w->pid : std::nullopt;
  }
  std::optional<std::string> window_class(WindowId window) override {
    auto w = find(window);
    return w ? w->app : std::nullopt;
  }
  ClassTraits class_traits(std::string_view class_name) const override { return window_class_traits(class_name); }
  std::expected<void, std::string> activate(WindowId window, std::optional<WindowId>) override {
    auto answer = ask(socket_, kRunCommand, "[con_id=" + std::to_string(window) + "] focus");
    if (!answer) return std::unexpected(answer.error());
    // With exceptions turned off, malformed text yields a discarded value, which is no array and
    // so takes the error below. The reply is an array with one result per command; one command was
    // sent, so the first entry decides.
    auto parsed = json::parse(*answer, nullptr, false);
    if (!parsed.is_array() || parsed.empty() || !parsed[0].is_object())
      return std::unexpected(std::string("sway did not focus the window"));
    // A missing "success" reads as false and so ends as a failure to focus.
    const auto success = flag(parsed[0], "success");
    if (!success) {
      log::err("[voxkite] focus: sway's answer to a focus command has a \"success\" that is no boolean; dropped");
      return std::unexpected(std::string("sway's answer is not one of its own"));
    }
    if (!*success) return std::unexpected(std::string("sway did not focus the window"));
    return {};
  }
  std::int64_t current_process() const override { return ::getpid(); }
  // Two windows belong to one program when one process owns both.
  bool same_client(WindowId a, WindowId b) override {
    if (a == b) return true;
    auto pa = window_process(a);
    // The first test matters: two windows with unknown processes would otherwise compare equal and
    // pass for one program.
    return pa && pa == window_process(b);
  }

 private:
  // The lock is held for the whole exchange, so concurrent lookups wait for one another; check and
  // activate do not take it.
  std::expected<std::vector<Window>, std::string> tree() {
    std::lock_guard lock(mutex_);
    auto answer = ask(socket_, kGetTree, "");
    if (!answer) return std::unexpected(answer.error());
    auto parsed = json::parse(*answer, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(std::string("sway's tree is not JSON"));
    std::vector<Window> out;
    if (!collect(parsed, out)) {
      log::err("[voxkite] focus: sway's tree has a \"focused\" that is no boolean; dropped");
      return std::unexpected(std::string("sway's tree is not one of its own"));
    }
    return out;
  }
  // Turns a failed query into an empty list, so window_exists answers false then too. Callers that
  // must report the failure use tree instead.
  std::vector<Window> windows() { return tree().value_or(std::vector<Window>{}); }
  std::optional<Window> find(WindowId window) {
    for (auto& w : windows())
      if (static_cast<WindowId>(w.id) == window) return w;
    return std::nullopt;
  }

  std::mutex mutex_;
  std::string socket_;
};

}  // namespace

// Asks for the tree once before handing the object out, so a dead socket shows up while roads are
// being chosen. On an error choose logs the reason and moves on: for a Wlroots session the next
// fitting road is the X11 active window, if an X display opened.
std::expected<std::shared_ptr<Focus>, std::string> sway_focus() {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path) return std::unexpected(std::string("sway's IPC socket is not named (SWAYSOCK is not set)"));
  auto focus = std::make_shared<SwayFocus>(path);
  if (auto r = focus->check(); !r) return std::unexpected(r.error());
  return focus;
}

}  // namespace voxkite::platform
