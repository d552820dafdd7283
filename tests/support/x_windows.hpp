// The windows on this process's X display as a person sees them, through xdotool
// and ImageMagick: which are on the screen (by title and, for titles several windows
// share, by size), which has the focus, closing one as the window manager's close
// does (Alt+F4), and a screenshot of the whole screen.
#pragma once

#include "tests/support/app_session.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace voxkite::test {

class XWindows {
 public:
  bool ok() const { return std::getenv("DISPLAY") != nullptr; }

  // Mapped windows whose title is exactly `title` and which are at least `min_width` wide.
  std::vector<std::string> find(const std::string& title, int min_width = 0) const {
    std::vector<std::string> ids;
    std::istringstream lines(output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    for (std::string id; std::getline(lines, id);) {
      if (id.empty()) continue;
      if (min_width > 0 && width(id) < min_width) continue;
      ids.push_back(id);
    }
    return ids;
  }
  bool visible(const std::string& title, int min_width = 0) const { return !find(title, min_width).empty(); }

  // The title of the window that has the focus.
  std::optional<std::string> active_name() const {
    std::string name = output("xdotool getactivewindow getwindowname 2>/dev/null");
    if (name.empty()) return std::nullopt;
    if (name.back() == '\n') name.pop_back();
    return name;
  }

  // Brings the window forward and presses Alt+F4 (the window manager's close).
  bool close(const std::string& title, int min_width = 0) const {
    auto ids = find(title, min_width);
    if (ids.empty()) return false;
    if (run_command({"xdotool", "windowactivate", "--sync", ids.front()}) != 0) return false;
    return run_command({"xdotool", "key", "--clearmodifiers", "alt+F4"}) == 0;
  }

  // The mean brightness (0 black to 1 white) of the first window that `find` gives;
  // none when there is none. A web page that has not drawn yet shows the toolkit's
  // light background.
  std::optional<double> brightness(const std::string& title, int min_width = 0) const {
    auto ids = find(title, min_width);
    if (ids.empty()) return std::nullopt;
    std::string v = output("import -window " + ids.front() + " -colorspace gray -format '%[fx:mean]' info:- 2>/dev/null");
    if (v.empty()) return std::nullopt;
    return std::atof(v.c_str());
  }

  // A left click at (x, y) inside the first window that `find` gives.
  bool click(const std::string& title, int min_width, int x, int y) const {
    auto ids = find(title, min_width);
    if (ids.empty()) return false;
    return run_command({"xdotool", "mousemove", "--window", ids.front(), std::to_string(x), std::to_string(y),
                        "click", "1"}) == 0;
  }

  // The first window that `find` gives, as a PNG; none when there is none.
  std::optional<std::filesystem::path> capture(const std::string& title, int min_width,
                                               const std::filesystem::path& file) const {
    auto ids = find(title, min_width);
    if (ids.empty() || run_command({"import", "-window", ids.front(), file.string()}) != 0) return std::nullopt;
    return file;
  }
  // How many pixels of two pictures of one size differ by more than 10 %; none when
  // they cannot be compared.
  static std::optional<long> differing_pixels(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::string v = output("compare -metric AE -fuzz 10% '" + a.string() + "' '" + b.string() + "' null: 2>&1");
    if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.front()))) return std::nullopt;
    return std::atol(v.c_str());
  }

  // The whole screen as a PNG; none when it could not be taken.
  std::optional<std::filesystem::path> screenshot(const std::filesystem::path& file) const {
    if (run_command({"import", "-window", "root", file.string()}) != 0) return std::nullopt;
    return file;
  }

 private:
  int width(const std::string& id) const {
    std::istringstream lines(output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("WIDTH=")) return std::atoi(line.c_str() + 6);
    return 0;
  }
  static std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
};

}  // namespace voxkite::test
