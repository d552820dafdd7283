/*
 * Writes one crash envelope to disk from inside a signal handler. `install` stores the prepared
 * strings and takes over the signals; the two publish functions then keep ready-made tag JSON in
 * fixed buffers, so the handler copies bytes and allocates nothing for them. On a signal,
 * `on_signal` claims `g_fatal`, `write_crash_file` streams the envelope through `Writer`, and the
 * signal is raised again under its earlier disposition. `claim_fatal` takes the same flag, so a
 * report under way elsewhere keeps the handler from writing a second one.
 */
#include "src/crash/crash_reporting_signal.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace voxkite::crash_reporting::signal {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kTagBytes = 4096;
constexpr std::size_t kAltStackBytes = 64 * 1024;

Prepared g_prepared;  // written once before the handlers are installed
std::atomic<std::uint64_t> g_bound_id{0};
// Indexed by signal number, so 65 slots cover 0 to 64.
struct sigaction g_previous[65];
std::atomic<int> g_fatal{0};
std::atomic<unsigned> g_file_counter{0};

char g_origin_tags[2][kTagBytes];
std::size_t g_origin_len[2];
std::atomic<int> g_origin_active{-1};

thread_local char t_tags[kTagBytes];
// -1 means the thread has no usable tags and the handler falls back to the origin tags. It is
// volatile sig_atomic_t because a handler can interrupt this same thread between any two steps of
// an update.
thread_local volatile sig_atomic_t t_tags_len = -1;

// An alternate stack for the thread, so that a stack overflow can still be reported.
struct AltStack {
  void* memory = nullptr;
  // An alternate stack belongs to one thread, so each thread has to register its own. On failure
  // `memory` stays null and the next call tries again.
  void ensure() {
    if (memory) return;
    memory = std::malloc(kAltStackBytes);
    if (!memory) return;
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
      std::free(memory);
      memory = nullptr;
    }
  }
  // The stack is disabled before it is freed; otherwise a late signal could run on released
  // memory.
  ~AltStack() {
    if (!memory) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    std::free(memory);
  }
};
thread_local AltStack t_alt_stack;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

const char* signal_description(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating-point exception";
    case SIGILL: return "Illegal instruction";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
  }
}

// Formats into a fixed buffer and writes it out when full; no allocation.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { flush(); }
  void put(const char* s, std::size_t n) {
    while (n > 0) {
      if (len_ == sizeof(buf_)) flush();
      std::size_t k = n < sizeof(buf_) - len_ ? n : sizeof(buf_) - len_;
      std::memcpy(buf_ + len_, s, k);
      len_ += k;
      s += k;
      n -= k;
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void dec(unsigned long long v) {
    char tmp[24];
    int i = 0;
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (i) put(&tmp[--i], 1);
  }
  // Digits come out lowest first and are written in reverse, padded with zeros: hex(0x2a, 4)
  // writes "002a". `tmp` limits `min_digits` to 17.
  void hex(unsigned long long v, int min_digits) {
    char tmp[17];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v || i < min_digits);
    while (i) put(&tmp[--i], 1);
  }
  // A short write continues from where it stopped, and an interrupted one is repeated. Any other
  // failure drops the buffered bytes, but `len_` still goes back to 0: with a full buffer `put`
  // would otherwise copy 0 bytes a turn and never end.
  void flush() {
    std::size_t off = 0;
    while (off < len_) {
      ssize_t w = ::write(fd_, buf_ + off, len_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    len_ = 0;
  }

 private:
  int fd_;
  char buf_[1024];
  std::size_t len_ = 0;
};

// Every step can be undone, so different inputs give different results.
unsigned long long mix(unsigned long long x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Appends the decimal digits of v to a path buffer.
std::size_t append_dec(char* out, std::size_t at, std::size_t cap, unsigned long long v) {
  char tmp[24];
  int i = 0;
  do {
    tmp[i++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (i && at + 1 < cap) out[at++] = tmp[--i];
  out[at] = 0;
  return at;
}

// Text that does not fit is cut at cap - 1 characters and still ends in a zero. `at` must be below
// `cap`.
std::size_t append_str(char* out, std::size_t at, std::size_t cap, const char* s) {
  while (*s && at + 1 < cap) out[at++] = *s++;
  out[at] = 0;
  return at;
}

void write_crash_file(int sig) {
  char final_path[4096];
  char temp_path[4096];
  std::size_t n = append_str(final_path, 0, sizeof(final_path), g_prepared.cache_dir.c_str());
  n = append_str(final_path, n, sizeof(final_path), "/crash-");
  n = append_dec(final_path, n, sizeof(final_path), static_cast<unsigned long long>(getpid()));
  n = append_str(final_path, n, sizeof(final_path), "-");
  n = append_dec(final_path, n, sizeof(final_path), g_file_counter.fetch_add(1));
  // n + 1 takes the terminating zero along.
  std::memcpy(temp_path, final_path, n + 1);
  append_str(final_path, n, sizeof(final_path), ".envelope");
  append_str(temp_path, n, sizeof(temp_path), ".partial");

  int fd = ::open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                            (static_cast<unsigned long long>(mono.tv_nsec) << 20) ^
                            static_cast<unsigned long long>(getpid());
  // The two seeds differ, so the halves of the id do too.
  unsigned long long id_hi = mix(seed), id_lo = mix(seed ^ 0x5555);
  {
    // The block ends before the close because Writer's destructor flushes the last bytes and needs
    // the descriptor open.
    Writer w(fd);
    auto event_id = [&] {
      w.hex(id_hi, 16);
      w.hex(id_lo, 16);
    };
    w.put("{\"event_id\":\"");
    event_id();
    w.put("\",\"dsn\":");
    w.put(g_prepared.envelope_dsn.data(), g_prepared.envelope_dsn.size());
    w.put("}\n{\"type\":\"event\"}\n{\"event_id\":\"");
    event_id();
    w.put("\",\"timestamp\":");
    w.dec(static_cast<unsigned long long>(now.tv_sec));
    w.put(".");
    // Padded to three digits: 7,000,000 ns is 7 ms and must be written ".007", since ".7" would
    // read as 700 ms.
    long ms = now.tv_nsec / 1000000;
    char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                      static_cast<char>('0' + ms % 10)};
    w.put(digits, 3);
    w.put(",\"level\":\"fatal\",");
    w.put(g_prepared.fixed_fields.data(), g_prepared.fixed_fields.size());
    w.put(",\"tags\":");
    sig_atomic_t own = t_tags_len;
    int origin = g_origin_active.load();
    if (own >= 0) {
      w.put(t_tags, static_cast<std::size_t>(own));
    } else if (origin >= 0) {
      w.put(g_origin_tags[origin], g_origin_len[origin]);
    } else {
      w.put("{}");
    }
    w.put(",\"exception\":{\"values\":[{\"type\":\"");
    w.put(signal_name(sig));
    w.put("\",\"value\":\"");
    w.put(signal_description(sig));
    w.put("\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"number\":");
    w.dec(static_cast<unsigned long long>(sig));
    w.put(",\"name\":\"");
    w.put(signal_name(sig));
    w.put("\"}}},\"stacktrace\":{\"frames\":[");
    void* frames[64];
    // Keeps the 64 innermost frames; a deeper stack loses its outermost callers.
    int count = backtrace(frames, 64);
    // Frame 0 is this handler; the caller-most frame comes first.
    bool first = true;
    for (int i = count - 1; i >= 1; --i) {
      if (!first) w.put(",");
      first = false;
      w.put("{\"instruction_addr\":\"0x");
      w.hex(reinterpret_cast<std::uintptr_t>(frames[i]), 1);
      w.put("\"}");
    }
    w.put("]}}]}}\n");
  }
  ::close(fd);
  ::rename(temp_path, final_path);
}

void on_signal(int sig, siginfo_t*, void*) {
  int expected = 0;
  // Only the first claim writes. A second crashing thread, or a fault inside the writing itself,
  // goes straight to the earlier disposition.
  if (g_fatal.compare_exchange_strong(expected, 1)) write_crash_file(sig);
  // Hand the signal on as if we had never been here.
  sigaction(sig, &g_previous[sig], nullptr);
  // The signal is blocked while its handler runs, so this one stays pending and is delivered on
  // return.
  raise(sig);
}

}  // namespace

void install(Prepared prepared) {
  static std::once_flag once;
  // Later calls are ignored, their argument included. The strings are stored before any handler
  // exists, because a signal may arrive as soon as the first sigaction succeeds.
  std::call_once(once, [&] {
    g_prepared = std::move(prepared);
    g_bound_id.store(g_prepared.client_id);
    void* warm[4];
    backtrace(warm, 4);  // loads the unwinder now, not inside a handler
    t_alt_stack.ensure();
    for (int sig : kSignals) {
      struct sigaction sa{};
      sa.sa_sigaction = on_signal;
      // Without SA_ONSTACK the handler would start on the very stack that overflowed.
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &g_previous[sig]);
    }
  });
}

bool is_bound(std::uint64_t client_id) { return client_id != 0 && g_bound_id.load() == client_id; }

void publish_origin_tags(const std::string& tags_json) {
  // Oversized text is ignored and the earlier origin tags stay in force.
  if (tags_json.size() >= kTagBytes) return;
  // Fills the buffer the handler is not pointed at: an active index of -1 or 1 gives 0, and 0
  // gives 1. Bytes and length must be in place before the index is stored.
  int next = g_origin_active.load() == 0 ? 1 : 0;
  std::memcpy(g_origin_tags[next], tags_json.data(), tags_json.size());
  g_origin_len[next] = tags_json.size();
  g_origin_active.store(next);
}

void publish_thread_tags(const std::string& tags_json) {
  t_alt_stack.ensure();
  // Marked as absent first, so a signal during the copy does not report half-written JSON.
  // Oversized text leaves it so, unlike the origin tags, which keep their old value.
  t_tags_len = -1;
  if (tags_json.size() >= kTagBytes) return;
  std::memcpy(t_tags, tags_json.data(), tags_json.size());
  t_tags_len = static_cast<sig_atomic_t>(tags_json.size());
}

bool claim_fatal() {
  int expected = 0;
  return g_fatal.compare_exchange_strong(expected, 1);
}
// Until this is called, a fatal signal on any thread writes no file.
void release_fatal() { g_fatal.store(0); }

// Bypasses `g_fatal`, so it can run repeatedly; each call takes the next file number.
void write_crash_file_for_test(int signal_number) { write_crash_file(signal_number); }

}  // namespace voxkite::crash_reporting::signal
