/*
 * Joins several Focus implementations, called roads, into one. A window id carries its road's
 * number in the top byte, so a later call with that id is split and sent to the road it came from.
 * Order matters when the foreground is asked for: the first road with a usable answer wins. The
 * list of roads is fixed at construction, which keeps those numbers valid for the life of the
 * chain.
 */
#include "platform/focus_chain.hpp"

#include "platform/window_classes.hpp"

#include <unistd.h>

namespace voxkite::platform {
namespace {

// A road's ids keep their low 56 bits (X11 ids have 32, the others are counters or
// process ids); the top byte names the road, from 1.
constexpr int kShift = 56;
// The cast comes before the shift because shifting a plain int by 56 is undefined; the mask is
// 0x00FFFFFFFFFFFFFF.
constexpr WindowId kLow = (WindowId{1} << kShift) - 1;

class FocusChain final : public Focus {
 public:
  FocusChain(std::vector<std::shared_ptr<Focus>> roads, bool every) : roads_(std::move(roads)), every_(every) {}

  std::optional<WindowId> foreground_window() override {
    // An id above kLow would overlap the road number, so that road is passed over and the next one
    // asked.
    for (std::size_t i = 0; i < roads_.size(); ++i)
      if (auto w = roads_[i]->foreground_window(); w && *w <= kLow) return tag(i, *w);
    return std::nullopt;
  }
  std::expected<std::optional<WindowId>, std::string> focus_inside(WindowId window) override {
    auto [road, w] = split(window);
    // An id that names no road counts as having no focus, not as an error; activate does report an
    // error for it.
    if (!road) return std::optional<WindowId>{};
    auto inside = road->focus_inside(w);
    if (!inside) return std::unexpected(inside.error());
    if (!*inside) return std::optional<WindowId>{};
    return std::optional<WindowId>(tag(index(window), **inside));
  }
  bool window_exists(WindowId window) override {
    auto [road, w] = split(window);
    return road && road->window_exists(w);
  }
  std::optional<std::int64_t> window_process(WindowId window) override {
    auto [road, w] = split(window);
    return road ? road->window_process(w) : std::nullopt;
  }
  std::optional<std::string> window_class(WindowId window) override {
    auto [road, w] = split(window);
    return road ? road->window_class(w) : std::nullopt;
  }
  // Takes a name, not a window, so no road can be picked and the shared table answers.
  ClassTraits class_traits(std::string_view class_name) const override { return window_class_traits(class_name); }
  std::expected<void, std::string> activate(WindowId window, std::optional<WindowId> focus) override {
    auto [road, w] = split(window);
    if (!road) return std::unexpected(std::string("no such window"));
    std::optional<WindowId> inner;
    // A focus window of another road would mean nothing to this one, so it is dropped and the
    // window is activated without it.
    if (focus && index(*focus) == index(window)) inner = *focus & kLow;
    return road->activate(w, inner);
  }
  std::int64_t current_process() const override { return ::getpid(); }
  bool same_client(WindowId a, WindowId b) override {
    // Within one road its own test decides, which may know more than process ids. Across roads
    // only equal, known process ids count.
    if (index(a) == index(b)) {
      auto [road, w] = split(a);
      return road && road->same_client(w, b & kLow);
    }
    auto pa = window_process(a), pb = window_process(b);
    return pa && pb && *pa == *pb;
  }
  std::optional<std::int64_t> client_process(WindowId window) override {
    auto [road, w] = split(window);
    // Forwarded so that a road's own override is used; the base version would settle for
    // window_process.
    return road ? road->client_process(w) : std::nullopt;
  }
  bool names_every_window() const override { return every_; }

 private:
  // Numbering starts at 1, so the first road's 0x2A becomes 0x010000000000002A. One byte leaves
  // room for 255 roads.
  static WindowId tag(std::size_t i, WindowId w) { return (WindowId(i + 1) << kShift) | w; }
  static std::size_t index(WindowId w) { return static_cast<std::size_t>(w >> kShift); }
  std::pair<Focus*, WindowId> split(WindowId window) const {
    const std::size_t i = index(window);
    // Top byte 0 marks an id that was never tagged, and one beyond the list belongs to no road;
    // callers must test the pointer for null.
    if (i == 0 || i > roads_.size()) return {nullptr, 0};
    // The pointer is borrowed; roads_ keeps the object alive as long as the chain.
    return {roads_[i - 1].get(), window & kLow};
  }

  const std::vector<std::shared_ptr<Focus>> roads_;
  const bool every_;
};

}  // namespace

// Pass roads in order of preference and none of them null, since they are called unchecked. The
// flag is the caller's word for the whole chain; the roads are not asked.
std::shared_ptr<Focus> focus_chain(std::vector<std::shared_ptr<Focus>> roads, bool names_every_window) {
  return std::make_shared<FocusChain>(std::move(roads), names_every_window);
}

}  // namespace voxkite::platform
