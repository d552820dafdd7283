/*
 * Starts pthreads that carry a full name in thread-local storage and a shortened one in the
 * system. spawn() packs name and body into a heap object, which trampoline() takes over on the new
 * thread. The active flag in Impl says whether the handle still has to be joined or detached, and
 * both calls clear it.
 */
#include "base/threads.hpp"

#include <cstring>
#include <pthread.h>

namespace voxkite::threads {
namespace {
thread_local std::string t_name;
const bool g_main_named = [] {
  t_name = "main";
  return true;
}();

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  // Owns the object from here on, so it is freed when the body returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_name = start->name;
  pthread_setname_np(pthread_self(), system_thread_name(start->name).c_str());
  start->body();
  return nullptr;
}
}  // namespace

struct Thread::Impl {
  pthread_t handle{};
  bool active = false;
};

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is let go, not waited for; without this its handle would be lost
    // unjoined.
    if (joinable()) detach();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() {
  if (joinable()) detach();
}
bool Thread::joinable() const { return impl_ && impl_->active; }
void Thread::join() {
  if (!joinable()) return;
  pthread_join(impl_->handle, nullptr);
  impl_->active = false;
}
void Thread::detach() {
  if (!joinable()) return;
  pthread_detach(impl_->handle);
  impl_->active = false;
}

std::string system_thread_name(const std::string& name) {
  if (name.size() <= 15) return name;
  // name[15] is the first byte dropped; if it continues a character, the cut moves back to that
  // character's start. Fourteen ASCII letters and "é" make 16 bytes, and 14 are kept.
  std::size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

std::expected<Thread, std::string> spawn(std::string name, std::function<void()> body, Options options) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(std::string(std::strerror(rc)));
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  Thread t;
  t.impl_ = std::make_unique<Thread::Impl>();
  int rc = pthread_create(&t.impl_->handle, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  // No thread took the object, so start still frees it, and active is still false, so t's
  // destructor leaves the unset handle alone.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The new thread may have freed the object already; release() gives up the pointer without
  // touching what it points to.
  start.release();
  t.impl_->active = true;
  return t;
}

std::expected<void, std::string> spawn_detached(std::string name, std::function<void()> body, Options options) {
  auto t = spawn(std::move(name), std::move(body), options);
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

const std::string& current_thread_name() {
  (void)g_main_named;
  return t_name;
}

}  // namespace voxkite::threads
