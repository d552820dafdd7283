// The clipboard and the primary selection through the data-control protocol
// (wlroots compositors, KWin), which works without a focused surface: a tray
// program never has one, and a Wayland-native GTK program without the keyboard focus
// cannot set the clipboard at all.
//
// One connection of our own, served by the thread "voxkite-wl-clipboard": every
// protocol call runs there, the callers hand their work to it and wait at most the
// clipboard's limit. Reading another program's offer goes through a pipe that the
// thread reads with the same limit. The protocol names no requester: every fetch of
// our offers is recorded with the requester unknown (0).
#include "platform/wayland_roads.hpp"

#include "base/threads.hpp"
#include "wlr-data-control-unstable-v1-client.h"

#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace voxkite::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kManagerHint[] = "x-kde-passwordManagerHint";
// How long a read of every format waits for each one's answer (LibreOffice Writer
// answers its 12 formats in about 0.3 s in all); a type still unanswered then, like
// one cut at the cap, means the content is not kept whole.
constexpr std::chrono::milliseconds kTypeWait{1000};
constexpr char kMarkerType[] = "application/x-voxkite-marker";
// The text types we offer, the best first; a read takes the first the owner has.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

bool is_text_type(std::string_view type) {
  for (std::string_view t : kTextTypes)
    if (type == t) return true;
  return type.starts_with("text/plain");
}

// A type that stands for content that is not text (an image, copied files).
bool is_other_type(std::string_view type) {
  return !is_text_type(type) && !is_meta_format(type) && type != kManagerHint && type != kMarkerType &&
         type != "COMPOUND_TEXT";
}

int index_of(Selection which) { return which == Selection::Clipboard ? 0 : 1; }

struct OfferState {
  zwlr_data_control_offer_v1* offer = nullptr;
  std::vector<std::string> types;
};

struct SourceState {
  std::uint64_t serial = 0;
  Selection which = Selection::Clipboard;
  // Each offered type with its bytes, in offer order.
  std::vector<std::pair<std::string, std::string>> formats;
  std::optional<std::string> text;
  bool other_formats = false;
  std::vector<std::uint64_t> fetches;   // one 0 per fetch of the content
  std::vector<std::uint64_t> requests;  // one 0 per request of any type
};

class DataControlClipboard final : public Clipboard, public std::enable_shared_from_this<DataControlClipboard> {
 public:
  explicit DataControlClipboard(std::chrono::milliseconds limit) : limit_(limit) {}
  ~DataControlClipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (loop_.joinable()) loop_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::expected<void, std::string> start() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return std::unexpected(std::string("cannot connect to the Wayland compositor"));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    if (wl_display_roundtrip(display_) < 0) return fail("the Wayland compositor did not answer");
    if (!manager_) return fail("the compositor offers no data control (zwlr_data_control_manager_v1)");
    if (!seat_) return fail("the compositor has no seat");
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
    // The current selections arrive now.
    if (wl_display_roundtrip(display_) < 0) return fail("the compositor refused data control");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
    auto thread = threads::spawn("voxkite-wl-clipboard", [this] { run(); });
    if (!thread) return fail("clipboard thread: " + thread.error());
    loop_ = std::move(*thread);
    return {};
  }

  std::expected<ClipboardContent, std::string> read(Selection which, Read what) override {
    return on_loop<ClipboardContent>([=, this] { return read_now(which, what); });
  }
  std::expected<std::uint64_t, std::string> set_text(std::string text, Selection which, Offer offer) override {
    SourceState s;
    for (const char* t : kTextTypes) s.formats.emplace_back(t, text);
    s.text = std::move(text);
    return offer_now(std::move(s), which, offer);
  }
  std::expected<std::uint64_t, std::string> set_content(ClipboardContent content, Selection which,
                                                        Offer offer) override {
    if (content.formats.empty()) {
      if (content.text) return set_text(std::move(*content.text), which, offer);
      return set_marker(which);
    }
    SourceState s;
    for (auto& f : content.formats)
      if (!is_meta_format(f.target)) s.formats.emplace_back(f.target, std::move(f.bytes));
    s.text = std::move(content.text);
    s.other_formats = content.other_formats;
    return offer_now(std::move(s), which, offer);
  }
  std::expected<std::uint64_t, std::string> set_marker(Selection which) override {
    SourceState s;
    s.formats.emplace_back(kMarkerType, "");
    return offer_now(std::move(s), which, Offer::Transient);
  }
  std::expected<void, std::string> clear(Selection which) override {
    auto done = on_loop<bool>([=, this] {
      auto& mine = owned_[index_of(which)];
      if (!mine) return true;
      drop_source(mine);
      if (which == Selection::Clipboard) zwlr_data_control_device_v1_set_selection(device_, nullptr);
      else zwlr_data_control_device_v1_set_primary_selection(device_, nullptr);
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }
  std::optional<unsigned> fetch_count(std::uint64_t serial) override {
    auto f = fetchers(serial);
    if (!f) return std::nullopt;
    return static_cast<unsigned>(f->size());
  }
  std::optional<std::vector<std::uint64_t>> fetchers(std::uint64_t serial) override {
    std::lock_guard lock(mutex_);
    for (const auto& [source, s] : sources_)
      if (s.serial == serial) return s.fetches;
    return std::nullopt;
  }
  std::optional<std::vector<std::uint64_t>> requesters(std::uint64_t serial) override {
    std::lock_guard lock(mutex_);
    for (const auto& [source, s] : sources_)
      if (s.serial == serial) return s.requests;
    return std::nullopt;
  }

 private:
  // ---- the loop thread ----------------------------------------------------------

  void run() {
    const int fd = wl_display_get_fd(display_);
    for (;;) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        work.swap(work_);
      }
      for (auto& w : work) w();
      std::uint64_t ignored;
      if (broken_) {
        pollfd p{wake_fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        (void)!::read(wake_fd_, &ignored, sizeof ignored);
        continue;
      }
      if (wl_display_dispatch_pending(display_) < 0) lost();
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) lost();
      if (broken_) continue;
      if (wl_display_prepare_read(display_) != 0) continue;  // events already queued
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(display_) < 0) lost();
      } else {
        wl_display_cancel_read(display_);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) lost();
      (void)!::read(wake_fd_, &ignored, sizeof ignored);
    }
    std::lock_guard lock(mutex_);
    for (auto& [source, s] : sources_) zwlr_data_control_source_v1_destroy(source);
    sources_.clear();
    for (auto& o : current_) o = {};
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  // The compositor went away or ended our device: every offer of ours is gone.
  void lost() {
    broken_ = true;
    owned_[0] = owned_[1] = nullptr;
    std::lock_guard lock(mutex_);
    sources_.clear();
  }

  template <typename T>
  std::expected<T, std::string> on_loop(std::function<std::expected<T, std::string>()> work) {
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<std::expected<T, std::string>> answer;
    };
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::unexpected(std::string("the clipboard is closed"));
      work_.push_back([this, slot, work = std::move(work)] {
        auto answer = broken_ ? std::expected<T, std::string>(std::unexpected(std::string(
                                    "the connection to the Wayland compositor was lost")))
                              : work();
        std::lock_guard lock(slot->m);
        slot->answer = std::move(answer);
        slot->cv.notify_all();
      });
    }
    wake();
    std::unique_lock lock(slot->m);
    // The loop may need the whole limit for a read; a little more for the hand-over.
    if (!slot->cv.wait_for(lock, limit_ + std::chrono::milliseconds(250), [&] { return slot->answer.has_value(); }))
      return std::unexpected(std::string("the clipboard did not answer in time"));
    return std::move(*slot->answer);
  }
  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  std::expected<std::uint64_t, std::string> offer_now(SourceState state, Selection which, Offer offer) {
    return on_loop<std::uint64_t>([this, state = std::move(state), which, offer]() mutable
                                  -> std::expected<std::uint64_t, std::string> {
      if (which == Selection::Primary && !primary_)
        return std::unexpected(std::string("the compositor's data control has no primary selection"));
      auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
      zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
      for (const auto& [type, bytes] : state.formats) zwlr_data_control_source_v1_offer(source, type.c_str());
      if (offer == Offer::Transient) zwlr_data_control_source_v1_offer(source, kManagerHint);
      state.which = which;
      state.serial = ++serial_;
      const auto serial = state.serial;
      auto& mine = owned_[index_of(which)];
      if (mine) drop_source(mine);
      {
        std::lock_guard lock(mutex_);
        sources_[source] = std::move(state);
      }
      mine = source;
      if (which == Selection::Clipboard) zwlr_data_control_device_v1_set_selection(device_, source);
      else zwlr_data_control_device_v1_set_primary_selection(device_, source);
      return serial;
    });
  }

  void drop_source(zwlr_data_control_source_v1*& source) {
    {
      std::lock_guard lock(mutex_);
      sources_.erase(source);
    }
    zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
  }

  // An owner that answers nothing within the limit gives an error, not empty content.
  std::expected<ClipboardContent, std::string> read_now(Selection which, Read what) {
    ClipboardContent out;
    // The selection events the compositor has sent by now: a copy made just before
    // this read is what it reads.
    if (wl_display_roundtrip(display_) < 0) {
      lost();
      return std::unexpected(std::string("the connection to the Wayland compositor was lost"));
    }
    // Our own offer is answered from memory: the compositor would ask this very thread.
    if (auto* mine = owned_[index_of(which)]) {
      std::lock_guard lock(mutex_);
      const auto& s = sources_.at(mine);
      out.text = s.text;
      out.other_formats = s.other_formats;
      if (what == Read::Everything) {
        for (const auto& [type, bytes] : s.formats) out.formats.push_back({type, bytes, "", 8});
        out.whole = true;
      }
      return out;
    }
    const auto& current = current_[index_of(which)];
    // Nothing on the selection: all of nothing is kept.
    if (!current.offer) {
      out.whole = what == Read::Everything;
      return out;
    }
    const auto deadline = Clock::now() + limit_;
    for (const auto& type : current.types)
      if (is_other_type(type)) out.other_formats = true;
    for (const char* t : kTextTypes) {
      if (std::ranges::find(current.types, std::string(t)) == current.types.end()) continue;
      std::string bytes;
      if (receive(current.offer, t, deadline, kKeepCap, bytes) == Got::Whole) out.text = std::move(bytes);
      else if (Clock::now() >= deadline) return std::unexpected(std::string("the clipboard's owner did not answer"));
      break;
    }
    if (what != Read::Everything) return out;
    std::size_t total = 0;
    out.whole = true;
    for (const auto& type : current.types) {
      if (is_meta_format(type)) continue;
      std::string bytes;
      // A type its owner lists but does not answer (a bridged offer's owner may be
      // gone) is left out as a refused one is, after a short wait of its own.
      const auto type_deadline = std::min(deadline, Clock::now() + kTypeWait);
      const Got got = receive(current.offer, type.c_str(), type_deadline, kKeepCap - total, bytes);
      if (got != Got::Whole) {
        if (Clock::now() >= deadline && !out.text && out.formats.empty())
          return std::unexpected(std::string("the clipboard's owner did not answer"));
        // A type late, cut at the cap or lost on the way spoils the whole: putting back
        // the rest would lose it without a word. (A refusing owner answers nothing: an
        // empty type, kept as such.)
        out.whole = false;
        out.formats.clear();
        break;
      }
      total += bytes.size();
      out.formats.push_back({type, std::move(bytes), "", 8});
    }
    return out;
  }

  // The owner's answer for `type`, at most `cap` bytes by `deadline`.
  enum class Got { Whole, Late, OverCap, Failed };
  Got receive(zwlr_data_control_offer_v1* offer, const char* type, Clock::time_point deadline, std::size_t cap,
              std::string& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Got::Failed;
    zwlr_data_control_offer_v1_receive(offer, type, fds[1]);
    ::close(fds[1]);
    wl_display_flush(display_);
    Got got = Got::Late;
    char chunk[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n == 0) {
        got = Got::Whole;
        break;
      }
      if (n < 0) {
        got = Got::Failed;
        break;
      }
      if (out.size() + static_cast<std::size_t>(n) > cap) {
        got = Got::OverCap;
        break;
      }
      out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return got;
  }

  // ---- protocol events (the loop thread) -------------------------------------------

  void on_send(zwlr_data_control_source_v1* source, const char* type, int fd) {
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      auto it = sources_.find(source);
      if (it == sources_.end()) {
        ::close(fd);
        return;
      }
      auto& s = it->second;
      s.requests.push_back(0);
      if (std::string_view(type) == kManagerHint) {
        bytes = "secret";
      } else {
        for (const auto& [t, b] : s.formats)
          if (t == type) bytes = b;
        if (std::string_view(type) != kMarkerType) s.fetches.push_back(0);
      }
    }
    // The reader may take its time: the bytes go out on a thread of their own, so the
    // loop never waits for another program.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto writer = threads::spawn_detached("voxkite-wl-send", [fd, bytes = std::move(bytes)] {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    if (!writer) ::close(fd);
  }

  void on_cancelled(zwlr_data_control_source_v1* source) {
    for (auto& mine : owned_)
      if (mine == source) mine = nullptr;
    {
      std::lock_guard lock(mutex_);
      sources_.erase(source);
    }
    zwlr_data_control_source_v1_destroy(source);
  }

  void on_selection(Selection which, zwlr_data_control_offer_v1* offer) {
    auto& current = current_[index_of(which)];
    if (current.offer && current.offer != offer) zwlr_data_control_offer_v1_destroy(current.offer);
    current = {};
    if (!offer) return;
    current.offer = offer;
    if (auto it = pending_.find(offer); it != pending_.end()) {
      current.types = std::move(it->second);
      pending_.erase(it);
    }
  }

  std::expected<void, std::string> fail(std::string message) {
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    device_ = nullptr;
    manager_ = nullptr;
    seat_ = nullptr;
    registry_ = nullptr;
    display_ = nullptr;
    return std::unexpected(std::move(message));
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (!self->manager_ && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
      const std::uint32_t v = std::min<std::uint32_t>(version, 2);
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, v));
      self->primary_ = v >= 2;
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

  static void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    static_cast<DataControlClipboard*>(data)->pending_[offer].emplace_back(type);
  }
  static constexpr zwlr_data_control_offer_v1_listener kOfferListener{offer_type};

  static void device_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->pending_[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
  }
  static void device_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<DataControlClipboard*>(data)->on_selection(Selection::Clipboard, offer);
  }
  static void device_finished(void* data, zwlr_data_control_device_v1*) {
    static_cast<DataControlClipboard*>(data)->lost();
  }
  static void device_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<DataControlClipboard*>(data)->on_selection(Selection::Primary, offer);
  }
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener{device_data_offer, device_selection,
                                                                        device_finished, device_primary};

  static void source_send(void* data, zwlr_data_control_source_v1* source, const char* type, std::int32_t fd) {
    static_cast<DataControlClipboard*>(data)->on_send(source, type, fd);
  }
  static void source_cancelled(void* data, zwlr_data_control_source_v1* source) {
    static_cast<DataControlClipboard*>(data)->on_cancelled(source);
  }
  static constexpr zwlr_data_control_source_v1_listener kSourceListener{source_send, source_cancelled};

  const std::chrono::milliseconds limit_;
  // The loop thread's alone once it runs.
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  bool primary_ = false;
  bool broken_ = false;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> pending_;
  OfferState current_[2];
  zwlr_data_control_source_v1* owned_[2] = {nullptr, nullptr};  // our offer on each selection
  std::uint64_t serial_ = 0;
  int wake_fd_ = -1;
  threads::Thread loop_;

  std::mutex mutex_;  // guards what other threads read: the sources, the work, stopping_
  std::map<zwlr_data_control_source_v1*, SourceState> sources_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
};

}  // namespace

std::expected<std::shared_ptr<Clipboard>, std::string> data_control_clipboard(std::chrono::milliseconds limit) {
  auto clipboard = std::make_shared<DataControlClipboard>(limit);
  if (auto r = clipboard->start(); !r) return std::unexpected(r.error());
  return clipboard;
}

}  // namespace voxkite::platform
