// The clipboard and the primary selection through GTK, on the GTK main thread.
#include "platform/clipboard.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace voxkite::platform {
namespace {

GtkClipboard* selection_of(Selection which) {
  return gtk_clipboard_get(which == Selection::Clipboard ? GDK_SELECTION_CLIPBOARD : GDK_SELECTION_PRIMARY);
}

// Targets every owner answers that say nothing about the content.
bool is_meta_target(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  const std::string n = name ? name : "";
  g_free(name);
  return n == "TARGETS" || n == "TIMESTAMP" || n == "MULTIPLE" || n == "SAVE_TARGETS" || n == "DELETE" ||
         n.starts_with("x-special/") || n == "chromium/x-source-url";
}

class GtkClipboardAccess final : public Clipboard, public std::enable_shared_from_this<GtkClipboardAccess> {
 public:
  GtkClipboardAccess(MainThread main_thread, std::chrono::milliseconds limit)
      : main_(std::move(main_thread)), limit_(limit) {}

  std::expected<ClipboardContent, std::string> read(Selection which) override {
    auto self = shared_from_this();
    return on_main<ClipboardContent>([self, which]() -> std::expected<ClipboardContent, std::string> {
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->current_.find(which); it != self->current_.end())
          return ClipboardContent{self->offers_[it->second].text, false};
      }
      GtkClipboard* clipboard = selection_of(which);
      GdkAtom* targets = nullptr;
      gint count = 0;
      if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) return ClipboardContent{};
      ClipboardContent content;
      const bool has_text = gtk_targets_include_text(targets, count);
      for (gint i = 0; i < count; ++i)
        if (!is_meta_target(targets[i]) && !has_text) content.other_formats = true;
      g_free(targets);
      if (has_text) {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (text) {
          content.text = std::string(text);
          g_free(text);
        }
      }
      return content;
    });
  }

  std::expected<std::uint64_t, std::string> set_text(std::string text, Selection which) override {
    auto self = shared_from_this();
    return on_main<std::uint64_t>([self, text = std::move(text), which]() mutable -> std::expected<std::uint64_t, std::string> {
      return self->set_on_main(std::move(text), which);
    });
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
      if (current == serial) return offers_[serial].fetches;
    return std::nullopt;
  }

 private:
  struct Offer {
    std::string text;
    unsigned fetches = 0;
  };
  // What GTK holds for one offer until it is cleared.
  struct Holder {
    std::weak_ptr<GtkClipboardAccess> owner;
    std::uint64_t serial;
    Selection which;
  };

  static void on_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer user_data) {
    auto* holder = static_cast<Holder*>(user_data);
    auto owner = holder->owner.lock();
    if (!owner) return;
    std::string text;
    {
      std::lock_guard lock(owner->mutex_);
      auto it = owner->offers_.find(holder->serial);
      if (it == owner->offers_.end()) return;
      ++it->second.fetches;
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

  std::expected<std::uint64_t, std::string> set_on_main(std::string text, Selection which) {
    std::uint64_t serial;
    {
      std::lock_guard lock(mutex_);
      serial = next_serial_++;
      offers_[serial] = Offer{std::move(text), 0};
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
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

  template <typename T, typename Work>
  std::expected<T, std::string> on_main(Work work) {
    if (main_.is_current && main_.is_current()) return work();
    struct Reply {
      std::mutex mutex;
      std::condition_variable ready;
      std::optional<std::expected<T, std::string>> value;
    };
    auto reply = std::make_shared<Reply>();
    const bool posted = main_.post && main_.post([reply, work = std::move(work)]() mutable {
      auto value = work();
      std::lock_guard lock(reply->mutex);
      reply->value = std::move(value);
      reply->ready.notify_all();
    });
    if (!posted) return std::unexpected(std::string("the main thread does not take work"));
    std::unique_lock lock(reply->mutex);
    if (!reply->ready.wait_for(lock, limit_, [&] { return reply->value.has_value(); }))
      return std::unexpected(std::string("the main thread did not answer in time"));
    return std::move(*reply->value);
  }

  MainThread main_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::map<std::uint64_t, Offer> offers_;
  std::map<Selection, std::uint64_t> current_;
  std::uint64_t next_serial_ = 1;
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard(MainThread main_thread, std::chrono::milliseconds limit) {
  return std::make_shared<GtkClipboardAccess>(std::move(main_thread), limit);
}

}  // namespace voxkite::platform
