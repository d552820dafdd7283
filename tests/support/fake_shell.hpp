// A stand-in of the shell's application handle for unit tests of the core: windows,
// events, tray items and dialogs are recorded instead of shown; main-thread hand-off
// runs inline on the calling thread, or is queued when `queue_work` is set. Inline
// work of the program's background threads runs beside the test's thread, so the
// journal and the window table are written under a lock (read `journal` once those
// threads are quiet).
// Tests that use it link voxkite_shell (for the Responder).
#pragma once

#include "shell/shell.hpp"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace voxkite::test {

// Each action becomes one journal line "<label>: <action>", so a window labelled "main" that is
// shown gives "main: show". Only the visible and minimized flags are kept as state. Sizes,
// positions and titles are dropped, and the getters for them return fixed values whatever was set
// before.
class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, std::function<void(std::string)> journal)
      : label_(std::move(label)), journal_(std::move(journal)) {}
  const std::string& label() const override { return label_; }
  // The assignment is an argument of `note`, so it is evaluated before the call: the flag has
  // already changed when the line reaches the journal.
  shell::Result show() override { return note("show", visible_ = true); }
  shell::Result hide() override {
    // A refused hide leaves `visible_` as it was and writes no line.
    if (fail_hide) return std::unexpected(std::string("hide failed"));
    return note("hide", visible_ = false);
  }
  shell::Result set_focus() override { return note("set_focus"); }
  shell::Result unminimize() override { return note("unminimize", minimized_ = false); }
  shell::Result minimize() override { return note("minimize", minimized_ = true); }
  shell::Result toggle_maximize() override { return note("toggle_maximize"); }
  shell::Result close() override { return note("close"); }
  // Only the line is written: the window stays in the app's table, `get_window` still finds it,
  // and pointers to it stay valid.
  shell::Result destroy() override { return note("destroy"); }
  shell::Result set_size(shell::Size) override { return note("set_size"); }
  shell::Result set_position(shell::Position) override { return note("set_position"); }
  shell::Result center() override { return note("center"); }
  shell::Result set_title(std::string_view) override { return note("set_title"); }
  shell::Result eval(std::string_view script) override { return note("eval " + std::string(script)); }
  // `done` runs before this call returns, on the caller's thread, so a caller must not hold a lock
  // that its callback takes. The script is not journalled, unlike that of `eval`.
  void eval_with_result(std::string_view, std::function<void(std::expected<std::string, std::string>)> done) override {
    done(std::string("null"));
  }
  bool is_visible() const override { return visible_; }
  bool is_minimized() const override { return minimized_; }
  bool is_maximized() const override { return false; }
  bool is_focused() const override { return false; }
  std::string title() const override { return ""; }
  double scale_factor() const override { return 1; }
  shell::Size inner_size() const override { return {}; }
  shell::Position outer_position() const override { return {}; }
  std::optional<shell::Monitor> current_monitor() const override { return std::nullopt; }
  std::string url() const override { return ""; }

  bool fail_hide = false;

 private:
  // The extra arguments exist for their side effects, such as `visible_ = true`; their values are
  // ignored.
  template <typename... T>
  shell::Result note(std::string what, T&&...) {
    journal_(label_ + ": " + what);
    return {};
  }
  std::string label_;
  // For windows made by `FakeApp` this calls back into the app through a captured `this`, so such
  // a window must not be used after its app is gone.
  std::function<void(std::string)> journal_;
  bool visible_ = false;
  bool minimized_ = false;
};

class FakeMenuItem : public shell::MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
  const std::string& id() const override { return id_; }
  // Changes the text without a journal line; a test checks it through `text()`.
  shell::Result set_text(std::string_view t) override {
    text_ = std::string(t);
    return {};
  }
  std::string text() const override { return text_; }

 private:
  std::string id_, text_;
};

class FakeMenu : public shell::Menu {
 public:
  // Shared with whoever created the items, so a later `set_text` on an item shows here too.
  std::vector<std::shared_ptr<shell::MenuItem>> items;
};

class FakeApp : public shell::App {
 public:
  FakeApp() { context_.package.version = "0.1.23"; }

  const shell::Context& context() const override { return context_; }
  // `fail_dispatch` wins over the other two outcomes, and then the work is dropped without being
  // run. Otherwise the result is success, whether the work has run already or only waits for
  // `drain`.
  shell::Result run_on_main_thread(std::function<void()> work) override {
    if (fail_dispatch) return std::unexpected(std::string("event loop gone"));
    // Work handed over on the main thread runs at once even with `queue_work` set, and so ahead of
    // items still queued by other threads.
    if (queue_work && !on_main_thread()) {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(work));
      return {};
    }
    work();
    return {};
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Runs the queued work items in order on the calling thread.
  void drain() {
    for (;;) {
      std::function<void()> w;
      {
        // The lock covers only taking the item out. `w` runs without it, since work that queues
        // more would otherwise block on the same mutex. Items added meanwhile are run by this same
        // loop, which ends once it finds the queue empty.
        std::lock_guard lock(mutex_);
        if (queued_.empty()) return;
        w = std::move(queued_.front());
        queued_.pop_front();
      }
      w();
    }
  }

  // The pointer is borrowed from the table. It holds until `create_window` is called again with
  // the same label.
  shell::Window* get_window(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<shell::Window*> windows() override {
    std::lock_guard lock(windows_mutex_);
    std::vector<shell::Window*> out;
    // The map sorts by label, so "a" comes before "b" whichever was created first.
    for (auto& [l, w] : windows_) out.push_back(w.get());
    return out;
  }
  std::expected<shell::Window*, std::string> create_window(const shell::WindowConfig& config) override {
    // Written before `windows_mutex_` is taken, so the two locks are not held together here.
    note("create_window " + config.label);
    std::lock_guard lock(windows_mutex_);
    auto& w = windows_[config.label];
    // A second window with the same label replaces the first and destroys it, leaving earlier
    // pointers to it dangling. Of the config only the label is used, and the new window starts
    // hidden.
    w = std::make_unique<FakeWindow>(config.label, [this](std::string line) { note(std::move(line)); });
    return w.get();
  }
  // The result is dereferenced unchecked because `create_window` above has no failing path, and
  // the cast holds because the table stores `FakeWindow` objects only.
  FakeWindow& add_window(const std::string& label) { return static_cast<FakeWindow&>(**create_window({.label = label})); }

  shell::Result emit(std::string_view event, const shell::Json& payload) override {
    // A failed emit leaves no line. `emit_to` does not look at this flag and goes on succeeding.
    if (fail_emit) return std::unexpected(std::string("emit failed"));
    note("emit " + std::string(event) + " " + json::dump_compact(payload));
    return {};
  }
  shell::Result emit_to(std::string_view label, std::string_view event, const shell::Json& payload) override {
    note("emit_to " + std::string(label) + " " + std::string(event) + " " + json::dump_compact(payload));
    return {};
  }
  std::vector<shell::Monitor> available_monitors() override { return {}; }
  std::optional<shell::Monitor> primary_monitor() override { return std::nullopt; }
  std::optional<shell::Monitor> monitor_from_point(shell::Position) override { return std::nullopt; }
  std::optional<shell::Position> cursor_position() override { return std::nullopt; }

  std::expected<std::shared_ptr<shell::MenuItem>, std::string> create_menu_item(std::string id, std::string text) override {
    // Fails just the item whose id matches, so a test can break one item of a menu while the
    // others are created.
    if (fail_menu_item == id) return std::unexpected("menu item " + id + " failed");
    auto item = std::make_shared<FakeMenuItem>(std::move(id), std::move(text));
    return item;
  }
  std::expected<std::shared_ptr<shell::Menu>, std::string> create_menu(
      const std::vector<std::shared_ptr<shell::MenuItem>>& items) override {
    auto m = std::make_shared<FakeMenu>();
    m->items = items;
    return m;
  }
  std::expected<shell::Image, std::string> decode_png(const std::uint8_t* data, std::size_t size) override {
    shell::Image img;
    // The bytes are copied as they are and nothing is decoded, so data that is no PNG succeeds
    // too.
    img.png.assign(data, data + size);
    return img;
  }
  std::expected<std::shared_ptr<shell::Tray>, std::string> create_tray(shell::TrayConfig config) override {
    if (fail_tray) return std::unexpected(std::string("no tray here"));
    // Must come before the move below, which takes `config.id` away.
    note("create_tray " + config.id);
    tray = std::move(config);
    return std::make_shared<shell::Tray>();
  }
  void show_message_dialog(const shell::MessageDialog& d) override {
    note("dialog " + d.title + " | " + d.message);
  }
  shell::Result open_url(std::string_view url) override {
    note("open_url " + std::string(url));
    return {};
  }
  shell::Result register_url_schemes() override {
    // Noted before the failure check, so a failed attempt is in the journal too, unlike a failed
    // `create_tray`.
    note("register_url_schemes");
    if (fail_schemes) return std::unexpected(std::string("cannot write the desktop entry"));
    return {};
  }
  void handle_deep_link_arguments(const std::vector<std::string>& args) override {
    std::string all;
    // Each argument gets a leading space: {"a", "b"} gives "deep_link a b", and no arguments give
    // just "deep_link".
    for (auto& a : args) all += " " + a;
    note("deep_link" + all);
  }
  // Throwing keeps the promise not to return without ending the test process. The test catches
  // `ExitCalled` and reads the code; on a background thread an uncaught one would terminate the
  // process.
  [[noreturn]] void exit(int code) override { throw ExitCalled{code}; }
  // Uses -1 as its mark, so a test cannot tell it from `exit(-1)`.
  [[noreturn]] void restart() override { throw ExitCalled{-1}; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir; }
  std::filesystem::path data_dir = "/tmp";

  struct ExitCalled {
    int code;
  };

  // Adds a line to the journal (any thread).
  void note(std::string line) {
    std::lock_guard lock(journal_mutex_);
    journal.push_back(std::move(line));
  }

  shell::Context context_;
  std::vector<std::string> journal;
  // The config of the last tray created, empty until `create_tray` has succeeded once.
  std::optional<shell::TrayConfig> tray;
  // This switch and the `fail_` ones below are read without a lock, so set them before other
  // threads use the app.
  bool queue_work = false;
  bool fail_dispatch = false;
  bool fail_emit = false;
  bool fail_tray = false;
  bool fail_schemes = false;
  std::string fail_menu_item;

 private:
  // The thread that constructs the app counts as the main one, so construct it on the test's own
  // thread.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::function<void()>> queued_;
  mutable std::mutex journal_mutex_;
  // Guards the table only, not the flags inside the windows.
  std::mutex windows_mutex_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

// A responder that records its one answer.
struct RecordedAnswer {
  struct Channel : shell::Responder::Channel {
    std::mutex m;
    // Every answer is kept as (ok, text) in the order sent, so a test can notice a second one.
    std::vector<std::pair<bool, std::string>> answers;
    void send(bool ok, std::string text) override {
      std::lock_guard lock(m);
      answers.emplace_back(ok, std::move(text));
    }
  };
  // Shared with the responders made below, so an answer sent after this struct is gone still has a
  // channel to land in.
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  shell::Responder responder(std::string command) { return shell::Responder(std::move(command), channel); }
  // Returns a copy made under the lock, so a test can look at it while another thread is still
  // answering.
  std::vector<std::pair<bool, std::string>> answers() {
    std::lock_guard lock(channel->m);
    return channel->answers;
  }
};

}  // namespace voxkite::test
