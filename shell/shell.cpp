/*
 * Platform-independent half of the shell: the one-shot answer to a page call, the permission
 * checks and the option setters that the platform's `build` draws on. Copies of a `Responder`
 * share one state, whose flag lets a single answer through to the channel. `Authority` looks up
 * its tables by exact key, then tests labels or URLs with `glob_match`; a denied match overrides
 * an allowed one. The `Builder` setters only record options and start nothing.
 */
#include "shell/shell.hpp"

#include <atomic>
#include <mutex>

namespace voxkite::shell {

// ---------------------------------------------------------------------------
// Responder

struct Responder::Shared {
  std::string command;
  std::shared_ptr<Channel> channel;
  std::atomic<bool> answered{false};

  void send(bool ok, std::string text) {
    bool expected = false;
    // The exchange tests and sets the flag in one step, so of two threads answering at once
    // exactly one goes on to the channel.
    if (!answered.compare_exchange_strong(expected, true)) return;
    if (channel) channel->send(ok, std::move(text));
  }
  // Runs when the last `Responder` copy sharing this state goes, so a handler may keep a copy and
  // answer later.
  ~Shared() {
    if (!answered.load())
      send(false, json::dump_compact(Json(std::string("command ") + command + " was dropped without an answer")));
  }
};

Responder::Responder(std::string command, std::shared_ptr<Channel> channel)
    : shared_(std::make_shared<Shared>()) {
  shared_->command = std::move(command);
  shared_->channel = std::move(channel);
}

void Responder::resolve(std::string json_text) const {
  if (shared_) shared_->send(true, std::move(json_text));
}

void Responder::reject(const Json& value) const {
  if (shared_) shared_->send(false, json::dump_compact(value));
}

// A default-constructed responder has no state and counts as answered; resolving or rejecting it
// does nothing.
bool Responder::answered() const { return !shared_ || shared_->answered.load(); }

// ---------------------------------------------------------------------------
// Grant

bool glob_match(std::string_view pattern, std::string_view text) {
  // `star` is the latest '*' in the pattern and `mark` the text position where its run currently
  // ends. With "a*c" and "abcc", the run grows from "" to "b" to "bc" before the final "c" fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Mismatch: lengthen the run of the latest '*' by one character and retry the pattern after
      // it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {
bool covered(const std::map<std::string, std::vector<GrantEntry>>& table, std::string_view key,
             std::string_view label) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  for (const auto& entry : it->second)
    for (const auto& pattern : entry.windows)
      if (glob_match(pattern, label)) return true;
  return false;
}

// Entries without a string "url" match nothing.
bool any_url_matches(const std::vector<Json>& entries, std::string_view url) {
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto it = e.find("url");
    if (it != e.end() && it->is_string() && glob_match(it->get<std::string>(), url)) return true;
  }
  return false;
}
}  // namespace

bool Authority::allows(std::string_view key, std::string_view label) const {
  return covered(allowed, key, label) && !covered(denied, key, label);
}

bool Authority::url_in_scope(std::string_view plugin, std::string_view url) const {
  auto it = global_scopes.find(std::string(plugin));
  // A plugin without scope lists may open no URL.
  if (it == global_scopes.end()) return false;
  return any_url_matches(it->second.allowed, url) && !any_url_matches(it->second.denied, url);
}

// ---------------------------------------------------------------------------
// Builder (the options; `build` is the platform's)

Builder& Builder::single_instance(SecondInstanceCallback cb) {
  // Appended in call order, which is the order of initialisation; a repeated call adds a second
  // entry but replaces the callback.
  options_.facilities.push_back(Facility::SingleInstance);
  options_.on_second_instance = std::move(cb);
  return *this;
}
Builder& Builder::desktop_commands(std::function<CommandAction(App&, const std::string&)> handler) {
  // Adds no facility, only the handler.
  options_.on_command = std::move(handler);
  return *this;
}
Builder& Builder::opener(bool open_links_in_browser) {
  options_.facilities.push_back(Facility::Opener);
  options_.open_links_in_browser = open_links_in_browser;
  return *this;
}
Builder& Builder::process() {
  options_.facilities.push_back(Facility::Process);
  return *this;
}
Builder& Builder::dialogs() {
  options_.facilities.push_back(Facility::Dialogs);
  return *this;
}
Builder& Builder::deep_link() {
  options_.facilities.push_back(Facility::DeepLink);
  return *this;
}
Builder& Builder::setup(std::function<void(App&)> hook) {
  options_.setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(std::function<void(Window&, WindowEvent&)> handler) {
  options_.on_window_event = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  options_.invoke_handler = std::move(handler);
  return *this;
}

}  // namespace voxkite::shell
