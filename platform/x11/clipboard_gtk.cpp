// The clipboard and the primary selection through GTK, on the GTK main thread.
//
// Nothing here waits on the main thread: another program's content is asked for with
// GTK's asynchronous requests (the waiting ones run a nested main loop until the
// owner answers or GTK's own 30 s timeout passes, and everything posted meanwhile
// runs inside it), and the caller on its own thread waits for the answer within our
// limit. A request whose caller has given up is not started when the main thread
// gets to it, so a set can never land after its caller reported it failed.
//
// A read of everything asks for the owner's formats one after another (GTK takes an
// answer in INCR pieces by itself, and sends ours so); the formats have three
// quarters of the limit, the text the rest.
#include "platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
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
constexpr guint kFormatInfo = 16;  // the first of a put-back content's formats, in order
// The one format of a marker offer: ours alone, so nobody fetches it as text.
constexpr char kMarkerTarget[] = "application/x-voxkite-marker";
// Asked of an offer by clipboard managers: "secret" tells most of them to leave the
// offer out of their history.
constexpr char kManagerHint[] = "x-kde-passwordManagerHint";

GtkClipboard* selection_of(Selection which) {
  return gtk_clipboard_get(which == Selection::Clipboard ? GDK_SELECTION_CLIPBOARD : GDK_SELECTION_PRIMARY);
}

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string n = name ? name : "";
  g_free(name);
  return n;
}

// A format whose content is not text (an image, copied files).
bool is_other_format(GdkAtom atom) {
  const std::string n = atom_name(atom);
  GdkAtom one[] = {atom};
  return !is_meta_format(n) && n != kManagerHint && n != kMarkerTarget && !gtk_targets_include_text(one, 1);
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

// A read of every format: each asked for in turn, the text last. Held by every
// callback still to come and by the time limit's timer; main thread only.
struct FullRead {
  std::shared_ptr<Request<ClipboardContent>> request;
  GtkClipboard* clipboard = nullptr;
  std::vector<GdkAtom> formats;  // still to be read from `next` on
  std::size_t next = 0;
  std::size_t total = 0;
  bool formats_done = false;
  guint timer = 0;
  ClipboardContent content;
};
using FullReadRef = std::shared_ptr<FullRead>;

void read_next_format(const FullReadRef& read);

// The formats are given up (not whole) or complete: the text follows.
void end_formats(const FullReadRef& read, bool whole) {
  if (read->formats_done) return;
  read->formats_done = true;
  if (read->timer) g_source_remove(read->timer);
  read->timer = 0;
  read->content.whole = whole;
  if (!whole) read->content.formats.clear();
  if (read->request->given_up()) return;
  GdkAtom* atoms = read->formats.data();
  if (!gtk_targets_include_text(atoms, static_cast<gint>(read->formats.size())))
    return read->request->answer(std::move(read->content));
  gtk_clipboard_request_text(read->clipboard, on_text, new ReadRequest{read->request, std::move(read->content)});
}

void on_format(GtkClipboard*, GtkSelectionData* data, gpointer user_data) {
  std::unique_ptr<FullReadRef> ref(static_cast<FullReadRef*>(user_data));
  const FullReadRef& read = *ref;
  if (read->formats_done || read->request->given_up()) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  // A negative length: the owner refused this format; it is not part of the content.
  if (length >= 0) {
    read->total += static_cast<std::size_t>(length);
    if (read->total > kKeepCap) return end_formats(read, false);
    const GdkAtom type = gtk_selection_data_get_data_type(data);
    read->content.formats.push_back(ClipboardFormat{
        atom_name(read->formats[read->next]),
        std::string(reinterpret_cast<const char*>(bytes ? bytes : reinterpret_cast<const guchar*>("")),
                    static_cast<std::size_t>(length)),
        atom_name(type), gtk_selection_data_get_format(data)});
  }
  ++read->next;
  read_next_format(read);
}

void read_next_format(const FullReadRef& read) {
  while (read->next < read->formats.size() && is_meta_format(atom_name(read->formats[read->next]))) ++read->next;
  if (read->next == read->formats.size()) return end_formats(read, true);
  gtk_clipboard_request_contents(read->clipboard, read->formats[read->next], on_format, new FullReadRef(read));
}

// The formats' share of the limit: what is left is for the text.
gboolean on_formats_late(gpointer user_data) {
  const FullReadRef& read = *static_cast<FullReadRef*>(user_data);
  read->timer = 0;
  end_formats(read, false);
  return G_SOURCE_REMOVE;
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  std::unique_ptr<FullReadRef> ref(static_cast<FullReadRef*>(data));
  const FullReadRef& read = *ref;
  if (read->request->given_up()) return;
  if (!atoms || count <= 0) {
    read->content.whole = read->timer != 0;
    if (read->timer) g_source_remove(read->timer);
    return read->request->answer(std::move(read->content));
  }
  read->clipboard = clipboard;
  read->formats.assign(atoms, atoms + count);
  for (GdkAtom atom : read->formats)
    if (is_other_format(atom)) read->content.other_formats = true;
  if (read->timer) return read_next_format(read);
  end_formats(read, false);  // the text alone
}

class GtkClipboardAccess final : public Clipboard, public std::enable_shared_from_this<GtkClipboardAccess> {
 public:
  GtkClipboardAccess(MainThread main_thread, std::chrono::milliseconds limit)
      : main_(std::move(main_thread)), limit_(limit) {}

  std::expected<ClipboardContent, std::string> read(Selection which, Read what) override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = current_.find(which); it != current_.end()) return content_of(offers_[it->second], what);
    }
    if (main_.is_current && main_.is_current())
      return std::unexpected(std::string("the clipboard is not read on the main thread"));
    auto request = std::make_shared<Request<ClipboardContent>>();
    auto self = shared_from_this();
    // The formats have three quarters of the limit; the text is asked for after them.
    const auto formats_limit = static_cast<guint>(std::max<std::int64_t>(1, limit_.count() * 3 / 4));
    const bool posted = main_.post && main_.post([self, request, which, what, formats_limit] {
      if (!request->start()) return;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->current_.find(which); it != self->current_.end())
          return request->answer(content_of(self->offers_[it->second], what));
      }
      auto read = std::make_shared<FullRead>();
      read->request = request;
      if (what == Read::Everything)
        read->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, formats_limit, on_formats_late, new FullReadRef(read),
                                         [](gpointer p) { delete static_cast<FullReadRef*>(p); });
      gtk_clipboard_request_targets(selection_of(which), on_targets, new FullReadRef(read));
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

  std::expected<std::uint64_t, std::string> set_content(ClipboardContent content, Selection which,
                                                         Offer offer) override {
    if (content.formats.empty()) {
      if (content.text) return set_text(std::move(*content.text), which, offer);
      return set_marker(which);
    }
    auto self = shared_from_this();
    return on_main<std::uint64_t>([self, content = std::move(content), which, offer]() mutable {
      OfferData data;
      data.text = content.text.value_or("");
      data.other_formats = content.other_formats;
      data.formats = std::move(content.formats);
      return self->offer_on_main(std::move(data), which, offer);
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
    std::vector<std::uint64_t> requestors;  // one per fetch of the content
    std::vector<std::uint64_t> requests;    // one per request of any kind
    bool marker = false;
    // Content put back whole: every format answered with its own bytes.
    std::vector<ClipboardFormat> formats;
    bool other_formats = false;
  };
  static ClipboardContent content_of(const OfferData& offer, Read what) {
    if (offer.marker) return ClipboardContent{std::nullopt, false, {}, what == Read::Everything};
    const bool everything = what == Read::Everything;
    const bool has_text = offer.formats.empty() || !offer.text.empty();
    return ClipboardContent{has_text ? std::optional(offer.text) : std::nullopt, offer.other_formats,
                            everything ? offer.formats : std::vector<ClipboardFormat>{}, everything};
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
    std::optional<ClipboardFormat> format;
    {
      std::lock_guard lock(owner->mutex_);
      auto it = owner->offers_.find(holder->serial);
      if (it == owner->offers_.end()) return;
      it->second.requestors.push_back(requestor);
      if (info >= kFormatInfo) {
        if (info - kFormatInfo >= it->second.formats.size()) return;
        format = it->second.formats[info - kFormatInfo];
      } else {
        text = it->second.text;
      }
    }
    if (!format) return gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size())), void();
    // GTK sends an answer larger than one request in pieces (INCR) by itself.
    const GdkAtom type = gdk_atom_intern(format->type.empty() ? format->target.c_str() : format->type.c_str(), FALSE);
    gtk_selection_data_set(data, type, format->unit, reinterpret_cast<const guchar*>(format->bytes.data()),
                           static_cast<gint>(format->bytes.size()));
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
    OfferData data;
    data.text = std::move(text);
    data.marker = marker;
    return offer_on_main(std::move(data), which, offer);
  }

  std::expected<std::uint64_t, std::string> offer_on_main(OfferData data, Selection which, Offer offer) {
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
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (data.marker) {
      gtk_target_list_add(list, gdk_atom_intern_static_string(kMarkerTarget), 0, kMarkerInfo);
    } else if (!data.formats.empty()) {
      for (std::size_t i = 0; i < data.formats.size(); ++i)
        gtk_target_list_add(list, gdk_atom_intern(data.formats[i].target.c_str(), FALSE), 0,
                            kFormatInfo + static_cast<guint>(i));
    } else {
      gtk_target_list_add_text_targets(list, kTextInfo);
    }
    if (offer == Offer::Transient) gtk_target_list_add(list, gdk_atom_intern_static_string(kManagerHint), 0, kHintInfo);
    std::uint64_t serial;
    {
      std::lock_guard lock(mutex_);
      serial = next_serial_++;
      offers_[serial] = std::move(data);
    }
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
