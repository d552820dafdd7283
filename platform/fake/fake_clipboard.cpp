/*
 * Keeps a slot for each selection: its content, the serial of the offer and who asked for it.
 * Setting something gives the slot a fresh serial and empties those lists, so questions about the
 * replaced offer find none. Serial 0 marks a slot this program does not own, for which no requests
 * are tallied. The test plays the other programs through put, fetch and ask, and reads the log of
 * sets afterwards.
 */
#include "platform/fake/fake_clipboard.hpp"

namespace voxkite::platform::fake {

std::expected<ClipboardContent, std::string> FakeClipboard::read(Selection which, Read what) {
  std::lock_guard lock(mutex_);
  if (read_error) return std::unexpected(*read_error);
  ClipboardContent content = slots_[which].content;
  // Decided anew at each read, on a copy of the slot: a text read, or one over the cap, loses the
  // formats but keeps the text.
  content.whole = what == Read::Everything && !over_cap;
  if (!content.whole) content.formats.clear();
  return content;
}

std::expected<std::uint64_t, std::string> FakeClipboard::set_content(ClipboardContent content, Selection which,
                                                                     Offer offer) {
  // Done before the lock is taken, as set_text and set_marker lock the same mutex themselves.
  if (content.formats.empty()) {
    if (content.text) return set_text(std::move(*content.text), which, offer);
    return set_marker(which);
  }
  std::uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    if (set_error) return std::unexpected(*set_error);
    // The log entry names the formats in order: image/png and text/html on the primary selection
    // give "primary: <formats: image/png, text/html>".
    std::string record = "<formats:";
    for (std::size_t i = 0; i < content.formats.size(); ++i)
      record += (i ? ", " : " ") + content.formats[i].target;
    record += ">";
    if (which == Selection::Primary) record = "primary: " + record;
    sets_.push_back(record);
    if (offer == Offer::Transient) transient_sets_.push_back(record);
    auto& slot = slots_[which];
    content.whole = false;
    slot = Slot{std::move(content), next_serial_++, {}, {}};
    serial = slot.serial;
  }
  // Called after the lock is released, so the hook may fetch or read from this clipboard. It runs
  // before the caller learns the serial, like a fetch that comes at once.
  if (on_set) on_set(which, serial);
  return serial;
}

std::expected<std::uint64_t, std::string> FakeClipboard::set_text(std::string text, Selection which, Offer offer) {
  std::uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    if (set_error) return std::unexpected(*set_error);
    // Refused before anything is logged or replaced, so the earlier offer and its serial stay.
    if (fail_set_of && *fail_set_of == text) return std::unexpected(std::string("refused"));
    const std::string record = which == Selection::Primary ? "primary: " + text : text;
    sets_.push_back(record);
    if (offer == Offer::Transient) transient_sets_.push_back(record);
    auto& slot = slots_[which];
    slot.content = ClipboardContent{std::move(text), false};
    slot.serial = next_serial_++;
    slot.requestors.clear();
    slot.requests.clear();
    serial = slot.serial;
  }
  if (on_set) on_set(which, serial);
  return serial;
}

std::expected<std::uint64_t, std::string> FakeClipboard::set_marker(Selection which) {
  std::lock_guard lock(mutex_);
  if (set_error) return std::unexpected(*set_error);
  if (fail_marker) return std::unexpected(std::string("refused"));
  sets_.push_back(which == Selection::Primary ? "primary: <marker>" : "<marker>");
  auto& slot = slots_[which];
  // A marker goes neither to on_set nor to the transient log.
  slot = Slot{ClipboardContent{}, next_serial_++, {}, {}};
  return slot.serial;
}

std::expected<void, std::string> FakeClipboard::clear(Selection which) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[which];
  // Content with serial 0 was put there by another program and stays; the call is logged either
  // way.
  if (slot.serial != 0) slot = Slot{};
  sets_.push_back(which == Selection::Primary ? "primary: <cleared>" : "<cleared>");
  return {};
}

std::optional<unsigned> FakeClipboard::fetch_count(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  for (auto& [which, slot] : slots_)
    if (slot.serial == serial && serial != 0) return static_cast<unsigned>(slot.requestors.size());
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> FakeClipboard::fetchers(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  for (auto& [which, slot] : slots_)
    if (slot.serial == serial && serial != 0) return slot.requestors;
  return std::nullopt;
}

void FakeClipboard::put(ClipboardContent content, Selection which) {
  std::lock_guard lock(mutex_);
  slots_[which] = Slot{std::move(content), 0, {}, {}};
}

std::optional<std::string> FakeClipboard::fetch(Selection which, std::uint64_t requestor) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[which];
  if (slot.serial != 0) {
    slot.requestors.push_back(requestor);
    // A fetch goes in both lists, a question from ask just in this one: an ask and then a fetch by
    // window 7 give fetch_count 1 and requesters 7, 7.
    slot.requests.push_back(requestor);
  }
  return slot.content.text;
}

void FakeClipboard::ask(Selection which, std::uint64_t requestor) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[which];
  if (slot.serial != 0) slot.requests.push_back(requestor);
}

std::optional<std::vector<std::uint64_t>> FakeClipboard::requesters(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  for (auto& [which, slot] : slots_)
    if (slot.serial == serial && serial != 0) return slot.requests;
  return std::nullopt;
}

ClipboardContent FakeClipboard::content(Selection which) const {
  std::lock_guard lock(mutex_);
  // Looked up with find, because operator[] may add a slot and so cannot be used in a const
  // method.
  auto it = slots_.find(which);
  return it == slots_.end() ? ClipboardContent{} : it->second.content;
}

std::vector<std::string> FakeClipboard::sets() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

std::vector<std::string> FakeClipboard::transient_sets() const {
  std::lock_guard lock(mutex_);
  return transient_sets_;
}

}  // namespace voxkite::platform::fake
