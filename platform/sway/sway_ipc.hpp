// A client of sway's IPC socket (the i3 protocol: the magic "i3-ipc", the payload's
// length and the message type as native 32-bit integers, then a JSON payload).
//
// Replies are read strictly: a wrong magic, a reply of another type than the request,
// a payload that is not the JSON its request gives, a socket that refuses, closes or
// stays silent past the time limit — each is an error with a reason for the log.
//
// Thread rules: one `Connection` belongs to one thread at a time (no lock inside).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace voxkite::platform::sway {

inline constexpr std::uint32_t kRunCommand = 0;
inline constexpr std::uint32_t kSubscribe = 2;
inline constexpr std::uint32_t kGetVersion = 7;
inline constexpr std::uint32_t kGetConfig = 9;
// Events carry the high bit.
inline constexpr std::uint32_t kEventBit = 0x80000000u;
inline constexpr std::uint32_t kWorkspaceEvent = kEventBit | 0;
inline constexpr std::uint32_t kBindingEvent = kEventBit | 5;
inline constexpr std::uint32_t kShutdownEvent = kEventBit | 6;

struct Message {
  std::uint32_t type = 0;
  std::string payload;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static std::expected<Connection, std::string> open(const std::string& socket_path, std::chrono::milliseconds limit);

  // Sends one message and reads its reply (events that arrive first are an error on
  // a connection that never subscribed).
  std::expected<std::string, std::string> request(std::uint32_t type, std::string_view payload,
                                                  std::chrono::milliseconds limit);
  // Runs one command; its failure gives sway's own error text.
  std::expected<void, std::string> run_command(std::string_view command, std::chrono::milliseconds limit);
  // Subscribes to events by name ("binding", "workspace", "shutdown").
  std::expected<void, std::string> subscribe(const std::vector<std::string>& events, std::chrono::milliseconds limit);
  // Reads one whole message, waiting at most `limit`.
  std::expected<Message, std::string> read(std::chrono::milliseconds limit);
  std::expected<void, std::string> send(std::uint32_t type, std::string_view payload);

  int fd() const { return fd_; }
  // The stream lost its place (a failed read or send, a malformed frame): no further
  // message can be trusted.
  bool broken() const { return broken_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  std::expected<void, std::string> read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  std::expected<void, std::string> send_frame(std::uint32_t type, std::string_view payload);
  std::expected<Message, std::string> read_frame(std::chrono::milliseconds limit);
  int fd_ = -1;
  bool broken_ = false;
};

// The result of a RUN_COMMAND reply: success, or the first failing command's error.
// A reply that is not an array of objects with a boolean "success" is malformed.
std::expected<void, std::string> command_result(std::string_view payload);

}  // namespace voxkite::platform::sway
