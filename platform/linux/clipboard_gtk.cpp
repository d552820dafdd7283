// The clipboard and the primary selection through GTK, on the GTK main thread.
//
// Nothing here waits on the main thread: another program's content is asked for with
// GTK's asynchronous requests (the waiting ones run a nested main loop until the
// owner answers or GTK's own 30 s timeout passes, and everything posted meanwhile
// runs inside it), and the caller on its own thread waits for the answer within our
// limit. A request whose caller has given up is not started when the main thread
// gets to it, so a set can never land after its caller reported it failed.
#include "platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

namespace voxkite::platform {
namespace {

constexpr guint kTextInfo = 0;
constexpr guint kHintInfo = 1;
constexpr guint kMarkerInfo = 2;
// The one format of a marker offer: ours alone, so nobody fetches it as text.
constexpr char kMarkerTarget[] = "application/x-voxkite-marker";
// Asked of an offer by clipboard managers: "secret" tells most of them to leave the
// offer out of their history.
constexpr char kManagerHint[] = "x-kde-passwordManagerHint";

GtkClipboard* selection_of(Selection which) {
  return gtk_clipboard_get(which == Selection::Clipboard ? GDK_SELECTION_CLIPBOARD : GDK_SELECTION_PRIMARY);
}

// Targets every owner answers that say nothing about the content.
bool is_meta_target(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  const std::string n = name ? name : "";
  g_free(name);
  return n == "TARGETS" || n == "TIMESTAMP" || n == "MULTIPLE" || n == "SAVE_TARGETS" || n == "DELETE" ||
         n.starts_with("x-special/") || n == "chromium/x-source-url" || n == kManagerHint;
}

// Main thread: the window of the selection request GDK is handling now. GTK hands
// an offer's data callback no requestor, so an X event filter notes it as the request
// arrives; the callback runs inside the handling of that same event. The filter
// also tells the clipboard of every request (GTK answers the format list itself).
Window g_requestor = 0;
// Main thread: who hears of requests (each clipboard object, while it lives).
std::vector<std::function<bool(Selection, std::uint64_t)>> g_listeners;

GdkFilterReturn note_requestor(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != SelectionRequest) return GDK_FILTER_CONTINUE;
  const auto& request = event->xselectionrequest;
  g_requestor = request.requestor;
  static const Atom clipboard = gdk_x11_get_xatom_by_name("CLIPBOARD");
  if (request.selection != clipboard && request.selection != XA_PRIMARY) return GDK_FILTER_CONTINUE;
  const Selection which = request.selection == clipboard ? Selection::Clipboard : Selection::Primary;
  // A listener whose clipboard is gone answers false and is dropped.
  std::erase_if(g_listeners, [&](const auto& listener) { return !listener(which, request.requestor); });
  return GDK_FILTER_CONTINUE;
}

// Main thread.
void watch_requests(std::function<bool(Selection, std::uint64_t)> listener) {
  static bool installed = false;
  if (!installed) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    gdk_window_add_filter(nullptr, note_requestor, nullptr);
    installed = true;
  }
  g_listeners.push_back(std::move(listener));
}

// One piece of work handed to the main thread, and its answer.
template <typename T>
struct Request {
  std::mutex mutex;
  std::condition_variable ready;
  bool abandoned = false;  // the caller stopped waiting
  bool started = false;
  std::optional<std::expected<T, std::string>> value;

  // Main thread: false when the caller has given up (the work must not be done).
  bool start() {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    started = true;
    return true;
  }
  bool given_up() {
    std::lock_guard lock(mutex);
    return abandoned;
  }
  void answer(std::expected<T, std::string> v) {
    std::lock_guard lock(mutex);
    if (value) return;
    value = std::move(v);
    ready.notify_all();
  }
};

struct ReadRequest {
  std::shared_ptr<Request<ClipboardContent>> request;
  ClipboardContent content;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ReadRequest> read(static_cast<ReadRequest*>(data));
  if (text) read->content.text = std::string(text);
  read->request->answer(std::move(read->content));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<ReadRequest> read(static_cast<ReadRequest*>(data));
  if (read->request->given_up()) return;
  if (!atoms || count <= 0) return read->request->answer(ClipboardContent{});
  const bool has_text = gtk_targets_include_text(atoms, count);
  for (gint i = 0; i < count; ++i)
    if (!is_meta_target(atoms[i]) && !has_text) read->content.other_formats = true;
  if (!has_text) return read->request->answer(std::move(read->content));
  gtk_clipboard_request_text(clipboard, on_text, read.release());
}

class GtkClipboardAccess final : public Clipboard, public std::enable_shared_from_this<GtkClipboardAccess> {
 public:
  GtkClipboardAccess(MainThread main_thread, std::chrono::milliseconds limit)
      : main_(std::move(main_thread)), limit_(limit) {}

  std::expected<ClipboardContent, std::string> read(Selection which) override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = current_.find(which); it != current_.end()) return content_of(offers_[it->second]);
    }
    if (main_.is_current && main_.is_current())
      return std::unexpected(std::string("the clipboard is not read on the main thread"));
    auto request = std::make_shared<Request<ClipboardContent>>();
    auto self = shared_from_this();
    const bool posted = main_.post && main_.post([self, request, which] {
      if (!request->start()) return;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->current_.find(which); it != self->current_.end())
          return request->answer(content_of(self->offers_[it->second]));
      }
      gtk_clipboard_request_targets(selection_of(which), on_targets, new ReadRequest{request, {}});
    });
    if (!posted) return std::unexpected(std::string("the main thread does not take work"));
    return await(*request, false);
  }

  std::expected<std::uint64_t, std::string> set_text(std::string text, Selection which, Offer offer) override {
    auto self = shared_from_this();
    return on_main<std::uint64_t>([self, text = std::move(text), which, offer]() mutable {
      return self->set_on_main(std::move(text), which, offer);
    });
  }

  std::expected<std::uint64_t, std::string> set_marker(Selection which) override {
    auto self = shared_from_this();
    return on_main<std::uint64_t>([self, which] { return self->set_on_main({}, which, Offer::Transient, true); });
  }

  std::expected<void, std::string> clear(Selection which) override {
    auto self = shared_from_this();
    auto outcome = on_main<bool>([self, which]() -> std::expected<bool, std::string> {
      bool ours;
      {
        std::lock_guard lock(self->mutex_);
        ours = self->current_.contains(which);
      }
      if (ours) gtk_clipboard_clear(selection_of(which));
      return true;
    });
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  }

  std::optional<unsigned> fetch_count(std::uint64_t serial) override {
    std::lock_guard lock(mutex_);
    for (auto& [which, current] : current_)
      if (current == serial) return static_cast<unsigned>(offers_[serial].requestors.size());
    return std::nullopt;
  }

  std::optional<std::vector<std::uint64_t>> fetchers(std::uint64_t serial) override {
    std::lock_guard lock(mutex_);
    for (auto& [which, current] : current_)
      if (current == serial) return offers_[serial].requestors;
    return std::nullopt;
  }

  std::optional<std::vector<std::uint64_t>> requesters(std::uint64_t serial) override {
    std::lock_guard lock(mutex_);
    for (auto& [which, current] : current_)
      if (current == serial) return offers_[serial].requests;
    return std::nullopt;
  }

 private:
  struct OfferData {
    std::string text;
    std::vector<std::uint64_t> requestors;  // one per fetch of the text
    std::vector<std::uint64_t> requests;    // one per request of any kind
    bool marker = false;
  };
  static ClipboardContent content_of(const OfferData& offer) {
    if (offer.marker) return {};
    return ClipboardContent{offer.text, false};
  }
  // What GTK holds for one offer until it is cleared.
  struct Holder {
    std::weak_ptr<GtkClipboardAccess> owner;
    std::uint64_t serial;
    Selection which;
  };

  static void on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
    auto* holder = static_cast<Holder*>(user_data);
    const std::uint64_t requestor = std::exchange(g_requestor, 0);
    if (info == kMarkerInfo) {
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, nullptr, 0);
      return;
    }
    if (info == kHintInfo) {
      static constexpr char kSecret[] = "secret";
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(kSecret),
                             sizeof kSecret - 1);
      return;
    }
    auto owner = holder->owner.lock();
    if (!owner) return;
    std::string text;
    {
      std::lock_guard lock(owner->mutex_);
      auto it = owner->offers_.find(holder->serial);
      if (it == owner->offers_.end()) return;
      it->second.requestors.push_back(requestor);
      text = it->second.text;
    }
    gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
  }

  static void on_clear(GtkClipboard*, gpointer user_data) {
    auto* holder = static_cast<Holder*>(user_data);
    if (auto owner = holder->owner.lock()) {
      std::lock_guard lock(owner->mutex_);
      auto it = owner->current_.find(holder->which);
      if (it != owner->current_.end() && it->second == holder->serial) owner->current_.erase(it);
      owner->offers_.erase(holder->serial);
    }
    delete holder;
  }

  std::expected<std::uint64_t, std::string> set_on_main(std::string text, Selection which, Offer offer,
                                                       bool marker = false) {
    if (!listening_) {
      listening_ = true;
      watch_requests([weak = weak_from_this()](Selection selection, std::uint64_t requestor) {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard lock(self->mutex_);
        if (auto it = self->current_.find(selection); it != self->current_.end())
          self->offers_[it->second].requests.push_back(requestor);
        return true;
      });
    }
    std::uint64_t serial;
    {
      std::lock_guard lock(mutex_);
      serial = next_serial_++;
      offers_[serial] = OfferData{std::move(text), {}, {}, marker};
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (marker)
      gtk_target_list_add(list, gdk_atom_intern_static_string(kMarkerTarget), 0, kMarkerInfo);
    else
      gtk_target_list_add_text_targets(list, kTextInfo);
    if (offer == Offer::Transient) gtk_target_list_add(list, gdk_atom_intern_static_string(kManagerHint), 0, kHintInfo);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* holder = new Holder{weak_from_this(), serial, which};
    // Replacing our own earlier offer runs its clear callback first.
    const bool taken = gtk_clipboard_set_with_data(selection_of(which), targets, static_cast<guint>(count), on_get,
                                                   on_clear, holder);
    gtk_target_table_free(targets, count);
    std::lock_guard lock(mutex_);
    if (!taken) {
      delete holder;
      offers_.erase(serial);
      return std::unexpected(std::string("the selection could not be taken"));
    }
    current_[which] = serial;
    return serial;
  }

  // Waits for the answer within the limit. Work the main thread has not started by
  // then is given up and never done; `finish_started` waits a little longer for work
  // that has started (it runs to its end on the main thread without waiting on
  // anyone), else a late answer is dropped.
  template <typename T>
  std::expected<T, std::string> await(Request<T>& request, bool finish_started) {
    std::unique_lock lock(request.mutex);
    auto answered = [&] { return request.value.has_value(); };
    if (request.ready.wait_for(lock, limit_, answered)) return std::move(*request.value);
    if (finish_started && request.started && request.ready.wait_for(lock, limit_, answered))
      return std::move(*request.value);
    const bool started = request.started;
    request.abandoned = true;
    if (!started) return std::unexpected(std::string("the main thread did not answer in time"));
    return std::unexpected(std::string("the selection's owner did not answer in time"));
  }

  // Runs `work` (which must not wait) on the main thread.
  template <typename T, typename Work>
  std::expected<T, std::string> on_main(Work work) {
    if (main_.is_current && main_.is_current()) return work();
    auto request = std::make_shared<Request<T>>();
    const bool posted = main_.post && main_.post([request, work = std::move(work)]() mutable {
      if (!request->start()) return;
      request->answer(work());
    });
    if (!posted) return std::unexpected(std::string("the main thread does not take work"));
    return await(*request, true);
  }

  MainThread main_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::map<std::uint64_t, OfferData> offers_;
  std::map<Selection, std::uint64_t> current_;
  std::uint64_t next_serial_ = 1;
  bool listening_ = false;  // main thread
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard(MainThread main_thread, std::chrono::milliseconds limit) {
  return std::make_shared<GtkClipboardAccess>(std::move(main_thread), limit);
}

}  // namespace voxkite::platform
