/*
 * Exchanges framed i3-protocol messages with sway over a non-blocking Unix socket, so waits happen
 * in poll and are bounded. A request writes one frame, reads the next one back and checks its
 * type; commands and subscriptions go through it and then judge the JSON reply. The public send
 * and read wrap the frame functions, and a failure in either marks the connection broken, because
 * the next byte may no longer start a frame. No method here repairs a broken connection: its owner
 * has to open another. A command that sway refuses does not break it, since that reply was read
 * whole.
 */
#include "platform/sway/sway_ipc.hpp"

#include "base/json.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxkite::platform::sway {
namespace {

// An array of characters rather than a string literal, so that sizeof gives 6 with no terminating
// NUL and kHeader comes to 6 + 8 = 14.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::size_t kHeader = sizeof(kMagic) + 8;
// sway's replies are small (a get_tree of a busy desktop is the largest); anything
// beyond this is not a reply of a sane server.
constexpr std::uint32_t kMaxPayload = 64u << 20;

// Clamped at 0 because poll takes a negative timeout as "wait without end"; a deadline already
// past becomes a single check.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// The source's descriptor becomes -1 so that its destructor does not close the socket that now
// belongs here.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), broken_(other.broken_) { other.fd_ = -1; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    broken_ = other.broken_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<Connection, std::string> Connection::open(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test leaves room for a final NUL, which the zeroed addr supplies: with a sun_path of
  // 108 bytes, the longest path accepted is 107.
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return std::unexpected(fmt::format("sway IPC socket path \"{}\" is not usable", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  // Owns the descriptor from here on, so the error returns below close it.
  Connection c(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return std::unexpected(fmt::format("sway IPC socket {} refused the connection: {}", path, std::strerror(errno)));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
      return std::unexpected(fmt::format("sway IPC socket {} did not answer within {} ms", path, limit.count()));
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
      return std::unexpected(fmt::format("sway IPC socket {} refused the connection: {}", path, std::strerror(err)));
  }
  return c;
}

std::expected<void, std::string> Connection::send(std::uint32_t type, std::string_view payload) {
  auto r = send_frame(type, payload);
  if (!r) broken_ = true;
  return r;
}

std::expected<void, std::string> Connection::send_frame(std::uint32_t type, std::string_view payload) {
  if (fd_ < 0) return std::unexpected(std::string("not connected to sway"));
  std::string msg(kMagic, sizeof(kMagic));
  const auto length = static_cast<std::uint32_t>(payload.size());
  msg.append(reinterpret_cast<const char*>(&length), 4);
  msg.append(reinterpret_cast<const char*>(&type), 4);
  msg.append(payload);
  std::size_t sent = 0;
  // One limit for the whole frame, however many partial writes it takes. It is separate from the
  // caller's limit, so a request may last these 2 seconds and then its own limit for the reply.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (sent < msg.size()) {
    // MSG_NOSIGNAL turns a write to a closed socket into an EPIPE error; without it SIGPIPE would
    // by default end the process.
    ssize_t n = ::send(fd_, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) != 1) return std::unexpected(std::string("sway takes no more input"));
      continue;
    }
    return std::unexpected(fmt::format("sway closed its IPC connection: {}", std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> Connection::read_exact(char* out, std::size_t n,
                                                        std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  // With n of 0 (an empty payload) the loop is skipped. That matters, as a recv of 0 bytes returns
  // 0, which is read below as a closed connection.
  while (got < n) {
    // Tries the socket before waiting, so bytes that have already arrived are taken even when the
    // deadline has passed.
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return std::unexpected(std::string("sway closed its IPC connection"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(fmt::format("sway IPC read failed: {}", std::strerror(errno)));
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready == 0) return std::unexpected(std::string("sway did not answer in time"));
    if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("sway IPC poll failed: {}", std::strerror(errno)));
  }
  return {};
}

// Running out of time with no byte received counts as a failure too and breaks the connection. A
// caller that waits for events of unknown timing should poll fd() first and call this once there
// is input.
std::expected<Message, std::string> Connection::read(std::chrono::milliseconds limit) {
  auto m = read_frame(limit);
  if (!m) broken_ = true;
  return m;
}

std::expected<Message, std::string> Connection::read_frame(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::unexpected(std::string("not connected to sway"));
  // Header and payload share this deadline: with a limit of 2000 ms and a header that took 1500,
  // the payload has 500 left.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char header[kHeader];
  if (auto r = read_exact(header, kHeader, deadline); !r) return std::unexpected(r.error());
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0)
    return std::unexpected(std::string("malformed sway IPC reply: no i3-ipc magic"));
  Message m;
  std::uint32_t length = 0;
  // The length stands in bytes 6 to 9 and the type in bytes 10 to 13; memcpy reads them without
  // needing alignment.
  std::memcpy(&length, header + 6, 4);
  std::memcpy(&m.type, header + 10, 4);
  // Checked before the resize, so a corrupt length cannot ask for up to 4 GiB; exactly 64 MiB
  // still passes.
  if (length > kMaxPayload) return std::unexpected(fmt::format("malformed sway IPC reply: a payload of {} bytes", length));
  m.payload.resize(length);
  if (auto r = read_exact(m.payload.data(), length, deadline); !r) return std::unexpected(r.error());
  return m;
}

std::expected<std::string, std::string> Connection::request(std::uint32_t type, std::string_view payload,
                                                            std::chrono::milliseconds limit) {
  if (auto r = send(type, payload); !r) return std::unexpected(r.error());
  auto reply = read(limit);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != type) {
    // The frame was whole, but replies are matched to requests by order alone, so one of another
    // type means that later ones could answer the wrong request.
    broken_ = true;
    return std::unexpected(fmt::format("malformed sway IPC reply: type {} to a request of type {}", reply->type, type));
  }
  return std::move(reply->payload);
}

std::expected<void, std::string> command_result(std::string_view payload) {
  auto doc = json::parse(payload);
  if (!doc) return std::unexpected("malformed sway IPC reply: " + doc.error().message);
  if (!doc->is_array() || doc->items.empty()) return std::unexpected(std::string("malformed sway IPC reply: not a list of results"));
  // Stops at the first failure; results after it are not looked at.
  for (const auto& item : doc->items) {
    const json::Node* ok = item.is_object() ? item.find("success") : nullptr;
    if (!ok || ok->kind != json::Kind::Bool) return std::unexpected(std::string("malformed sway IPC reply: a result without success"));
    if (!ok->boolean) {
      const json::Node* error = item.find("error");
      return std::unexpected(error && error->is_string() ? error->text : std::string("sway refused the command"));
    }
  }
  return {};
}

// An error here has two meanings that broken() tells apart: the exchange itself failed, or sway
// answered and the command did not succeed, after which the connection can still be used.
std::expected<void, std::string> Connection::run_command(std::string_view command, std::chrono::milliseconds limit) {
  auto reply = request(kRunCommand, command, limit);
  if (!reply) return std::unexpected(reply.error());
  return command_result(*reply);
}

// The reply is a single object, not the list that command_result expects, so it is checked here.
// Once this succeeds, an event may arrive ahead of a reply and fail the type check in request, so
// commands belong on another connection.
std::expected<void, std::string> Connection::subscribe(const std::vector<std::string>& events,
                                                       std::chrono::milliseconds limit) {
  json::ordered_json names = events;
  auto reply = request(kSubscribe, names.dump(), limit);
  if (!reply) return std::unexpected(reply.error());
  auto doc = json::parse(*reply);
  if (!doc) return std::unexpected("malformed sway IPC reply: " + doc.error().message);
  const json::Node* ok = doc->is_object() ? doc->find("success") : nullptr;
  if (!ok || ok->kind != json::Kind::Bool) return std::unexpected(std::string("malformed sway IPC reply: no success"));
  if (!ok->boolean) return std::unexpected(std::string("sway refused the subscription"));
  return {};
}

}  // namespace voxkite::platform::sway
