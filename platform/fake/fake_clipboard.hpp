// A clipboard and primary selection held in memory. Offers count fetches made with
// `fetch`, a stand-in for another program pasting (from the window given); `put`
// stands in for a copy made elsewhere (with formats, a read of everything gives them
// back whole). Records every set and clear.
#pragma once

#include "platform/clipboard.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace voxkite::platform::fake {

class FakeClipboard : public Clipboard {
 public:
  std::expected<ClipboardContent, std::string> read(Selection which, Read what = Read::Text) override;
  std::expected<std::uint64_t, std::string> set_text(std::string text, Selection which, Offer offer) override;
  std::expected<std::uint64_t, std::string> set_content(ClipboardContent content, Selection which,
                                                         Offer offer) override;
  std::expected<std::uint64_t, std::string> set_marker(Selection which) override;
  std::expected<void, std::string> clear(Selection which) override;
  std::optional<unsigned> fetch_count(std::uint64_t serial) override;
  std::optional<std::vector<std::uint64_t>> fetchers(std::uint64_t serial) override;
  // Every fetch is a request; `ask` adds one that fetches nothing (the list of formats).
  std::optional<std::vector<std::uint64_t>> requesters(std::uint64_t serial) override;
  void ask(Selection which, std::uint64_t requestor);

  // Test side.
  void put(ClipboardContent content, Selection which = Selection::Clipboard);  // held by another program
  // Another program reads the selection: counts a fetch of our offer, returns the text.
  std::optional<std::string> fetch(Selection which = Selection::Clipboard, std::uint64_t requestor = 0);
  ClipboardContent content(Selection which = Selection::Clipboard) const;
  std::vector<std::string> sets() const;  // texts set, in order ("primary: x" for PRIMARY)
  std::vector<std::string> transient_sets() const;  // the same, only those offered as transient
  // Content put back by set_content is recorded in sets() as "<formats: a, b>".
  // Called after each set (the serial given), under no lock: a stand-in for a program
  // that reacts to a new owner at once.
  std::function<void(Selection, std::uint64_t)> on_set;

  std::optional<std::string> set_error;   // every set_text fails with this
  std::optional<std::string> read_error;  // every read fails with this
  // A read of everything finds the content too large to keep (no formats, not whole).
  bool over_cap = false;
  // Fails only the set of this exact text.
  std::optional<std::string> fail_set_of;
  bool fail_marker = false;  // set_marker fails

 private:
  struct Slot {
    ClipboardContent content;
    std::uint64_t serial = 0;  // 0: not ours
    std::vector<std::uint64_t> requestors;
    std::vector<std::uint64_t> requests;
  };
  mutable std::mutex mutex_;
  std::map<Selection, Slot> slots_;
  std::uint64_t next_serial_ = 1;
  std::vector<std::string> sets_;
  std::vector<std::string> transient_sets_;
};

}  // namespace voxkite::platform::fake
