// Named background threads. Every thread of the program is started here, so that
// its name is set for debuggers and our own logs. Linux takes at most 15 bytes of
// a thread name: the system gets the longest prefix that fits (at a character
// boundary), `current_thread_name` keeps the full one.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace voxkite::threads {

struct Options {
  std::size_t stack_size = 0;  // 0: the system's default
};

class Thread {
 public:
  Thread();
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // detaches a thread that was neither joined nor detached

  bool joinable() const;
  void join();
  void detach();

 private:
  friend std::expected<Thread, std::string> spawn(std::string, std::function<void()>, Options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `body` on a new thread named `name`. Fails with the system's error text.
// An exception escaping `body` ends the process as any uncaught exception does.
std::expected<Thread, std::string> spawn(std::string name, std::function<void()> body, Options options = {});

// Starts and detaches.
std::expected<void, std::string> spawn_detached(std::string name, std::function<void()> body, Options options = {});

// The full name given to `spawn` on this thread; "main" on the first thread, empty on
// threads we did not start.
const std::string& current_thread_name();
// The prefix the system keeps of `name` (at most 15 bytes, whole UTF-8 characters).
std::string system_thread_name(const std::string& name);

}  // namespace voxkite::threads
