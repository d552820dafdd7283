// parcellite, Debian's clipboard manager, running for a test in folders of its own
// with no tray icon; it records every new owner's text in its history file as it
// goes. Its standard input is empty: text piped to it would go onto the clipboard.
#pragma once

#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_target.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace voxkite::test {

class Parcellite {
 public:
  static bool installed() { return std::filesystem::exists("/usr/bin/parcellite"); }

  // It ends at once when it finds another parcellite of the same user in its X
  // session, which it tells by the session cookie, else by the DISPLAY name; test
  // runs side by side, each in a network of its own, all have display :0. A cookie
  // of its own keeps it apart from the others, and the display's name with its
  // screen (":0.0", the same server) from one that has no cookie.
  Parcellite()
      : process_({"sh", "-c", "case $DISPLAY in *.*) ;; *) DISPLAY=$DISPLAY.0 ;; esac; exec parcellite -n </dev/null"},
                 {"HOME=" + dir_.path().string(), "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                  "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                  "XDG_SESSION_COOKIE=voxkite-test-" + dir_.path().filename().string()},
                 false) {}
  bool started() const { return process_.started(); }

  // The texts of its history, newest first; it keeps them in records of a 32-byte
  // header's file: each record starts with its own size and the text's length, and
  // ends with the text.
  std::vector<std::string> history() const {
    const auto bytes = voxkite::fs::read_file(dir_.path() / "data" / "parcellite" / "history").value_or("");
    std::vector<std::string> texts;
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes.data() + at, 4);
      return std::size_t{v};
    };
    for (std::size_t at = 32; at + 8 <= bytes.size();) {
      const auto size = u32(at), length = u32(at + 4);
      if (size < 8 || length > size - 8 || at + size > bytes.size()) break;
      texts.push_back(bytes.substr(at + size - length, length));
      at += size;
    }
    return texts;
  }
  bool holds(const std::string& text) const { return std::ranges::count(history(), text) > 0; }
  // Offers `text` through `offer` until the manager has recorded it. A manager still
  // starting misses an owner that comes before it watches, and no second owner comes:
  // on a loaded machine the first text was never recorded. Each offer is a new owner.
  template <typename Offer>
  bool record(const std::string& text, Offer offer, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      offer();
      if (pump_until([&] { return holds(text); }, std::chrono::seconds(3))) return true;
    }
    return false;
  }

 private:
  TempDir dir_;
  Process process_;
};

}  // namespace voxkite::test
