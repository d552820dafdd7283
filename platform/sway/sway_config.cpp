#include "platform/sway/sway_config.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <vector>

namespace voxkite::platform::sway {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// sway's modifier names (compared without case); 0 for a key name.
unsigned modifier_bit(std::string_view name) {
  static const std::pair<const char*, unsigned> kNames[] = {
      {"shift", 1}, {"lock", 2},  {"control", 4}, {"ctrl", 4}, {"mod1", 8},  {"alt", 8},
      {"mod2", 16}, {"mod3", 32}, {"mod4", 64},   {"super", 64}, {"mod5", 128}};
  const std::string l = lower(name);
  for (auto& [n, bit] : kNames)
    if (l == n) return bit;
  return 0;
}

// A key name as sway reads it: xkbcommon's name without regard to case, where a name
// that differs from another only in case means the lower-case keysym ("A" is "a",
// "ESCAPE" is Escape); 0 for none.
xkb_keysym_t keysym_of(const std::string& name) {
  return xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
}

// Words of a line, split at white space outside quotes, each with the offset just
// past its end.
struct Word {
  std::string text;
  std::size_t end = 0;
  bool operator==(std::string_view s) const { return text == s; }
  bool starts_with(std::string_view s) const { return text.starts_with(s); }
};

std::vector<Word> words(std::string_view line) {
  std::vector<Word> out;
  std::string cur;
  char quote = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back({std::move(cur), at}), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back({std::move(cur), line.size()});
  return out;
}

// A line that variables make longer than this is no binding of a real configuration
// (values that double each other grow without bound): it is left out.
constexpr std::size_t kMaxLine = 16 * 1024;

std::optional<std::string> replace_variables(std::string line,
                                             const std::vector<std::pair<std::string, std::string>>& vars) {
  // Longest names first, so that $mod never eats the start of $modifier.
  for (const auto& [name, value] : vars) {
    for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + value.size())) {
      line.replace(at, name.size(), value);
      if (line.size() > kMaxLine) return std::nullopt;
    }
  }
  return line;
}

// The flags of a binding that make it sway's own kind, never the program's.
bool other_kind(std::string_view flag) {
  return flag == "--to-code" || flag == "--locked" || flag == "--inhibited" || flag == "--border" ||
         flag == "--whole-window" || flag == "--exclude-titlebar" || flag.starts_with("--input-device");
}

// One `bindsym` (its words after the keyword, or a block's line with its flags).
void add_binding(const std::vector<std::string>& flags_in, const std::vector<Word>& w, std::size_t from,
                 std::string_view line, std::map<std::string, UserBinding>& out) {
  UserBinding b;
  std::vector<std::string> flags = flags_in;
  std::size_t i = from;
  for (; i < w.size() && w[i].starts_with("--"); ++i) flags.push_back(w[i].text);
  if (i + 1 >= w.size()) return;  // no command
  for (const auto& f : flags) {
    if (other_kind(f)) return;
    if (f == "--release") {
      b.release = true;
      continue;
    }
    b.flags += (b.flags.empty() ? "" : " ") + f;
  }
  b.combo = w[i].text;
  // The command as the line gives it, from the word after the key on.
  b.command = std::string(trim(line.substr(w[i].end)));
  if (b.command.empty()) return;
  const std::string id = binding_identity(b.combo, b.release);
  if (!id.empty()) out[id] = std::move(b);  // a later line replaces an earlier one, as in sway
}

}  // namespace

std::string binding_identity(std::string_view combo, bool release) {
  unsigned mods = 0;
  std::set<xkb_keysym_t> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = combo.find('+', start);
    std::string part(combo.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // "Ctrl++" or a trailing "+" names the plus key.
    if (part.empty() && plus != std::string_view::npos) {
      part = "plus";
      ++plus;
    }
    if (part.empty()) return {};
    if (unsigned bit = modifier_bit(part)) {
      mods |= bit;
    } else {
      const xkb_keysym_t k = keysym_of(part);
      if (k == XKB_KEY_NoSymbol) return {};
      keys.insert(k);
    }
    if (plus == std::string_view::npos || plus >= combo.size()) break;
    start = plus + 1;
  }
  if (keys.empty()) return {};
  std::string id = (release ? "r" : "p") + std::to_string(mods);
  for (xkb_keysym_t k : keys) id += ":" + std::to_string(k);
  return id;
}

std::map<std::string, UserBinding> user_bindings(std::string_view config) {
  std::map<std::string, UserBinding> out;
  std::vector<std::pair<std::string, std::string>> vars;
  // The open blocks: "mode" (another mode's bindings), "bindsym" (a block of
  // bindings with shared flags), or any other ("input", "bar", ...).
  struct Block {
    std::string kind;
    std::vector<std::string> flags;
  };
  std::vector<Block> blocks;
  std::istringstream in{std::string(config)};
  std::string physical, line;
  while (std::getline(in, physical)) {
    // A line ending in a backslash goes on in the next one.
    if (!physical.empty() && physical.back() == '\\') {
      physical.pop_back();
      line += physical;
      continue;
    }
    line += physical;
    std::string text(trim(line));
    line.clear();
    if (text.empty() || text.front() == '#') continue;
    if (text == "}") {
      if (!blocks.empty()) blocks.pop_back();
      continue;
    }
    auto w0 = words(text);
    if (w0.empty()) continue;
    if (w0[0] == "set" && w0.size() >= 3 && blocks.empty() && w0[1].starts_with("$")) {
      auto value = replace_variables(std::string(trim(std::string_view(text).substr(w0[1].end))), vars);
      std::erase_if(vars, [&](auto& v) { return v.first == w0[1].text; });
      if (value) vars.emplace_back(w0[1].text, std::move(*value));
      std::stable_sort(vars.begin(), vars.end(), [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
      continue;
    }
    auto replaced = replace_variables(text, vars);
    if (!replaced) continue;
    text = std::move(*replaced);
    auto w = words(text);
    if (w.empty()) continue;
    const bool opens = w.back() == "{";
    // Another mode's bindings, and the lines of "input", "bar" and such blocks.
    const bool elsewhere = std::any_of(blocks.begin(), blocks.end(), [](auto& b) { return b.kind != "bindsym"; });
    if (opens) {
      Block b{w[0] == "mode" || w[0] == "bindsym" ? w[0].text : "other", {}};
      if (b.kind == "bindsym")
        for (std::size_t i = 1; i + 1 < w.size(); ++i) b.flags.push_back(w[i].text);
      blocks.push_back(std::move(b));
      continue;
    }
    if (elsewhere) continue;
    if (!blocks.empty()) {
      add_binding(blocks.back().flags, w, 0, text, out);
      continue;
    }
    if (w[0] == "bindsym") add_binding({}, w, 1, text, out);
  }
  return out;
}

std::optional<std::string> restore_command(const UserBinding& b) {
  // sway's IPC splits commands at ";" and "," outside quotes and takes the quotes off
  // a quoted word, so one pair of quotes the command itself does not use carries it
  // whole.
  const bool has_double = b.command.find('"') != std::string::npos;
  const bool has_single = b.command.find('\'') != std::string::npos;
  if ((has_double && has_single) || b.command.find('\\') != std::string::npos) return std::nullopt;
  const char q = has_double ? '\'' : '"';
  std::string out = "bindsym ";
  if (!b.flags.empty()) out += b.flags + " ";
  if (b.release) out += "--release ";
  return out + b.combo + " " + q + b.command + q;
}

}  // namespace voxkite::platform::sway
