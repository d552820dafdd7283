// A pointer of a test's own on the seat of the compositor WAYLAND_DISPLAY names
// (wlroots' virtual-pointer protocol), for the clicks a user makes: a headless seat
// has no pointer, and without one no client gets pointer events.
#pragma once

#include <memory>
#include <string>

namespace voxkite::test {

class VirtualPointer {
 public:
  // None, with the reason in `why`, when the compositor offers no virtual pointer.
  static std::unique_ptr<VirtualPointer> create(std::string& why);
  ~VirtualPointer();
  // `count` clicks of the left button at (x, y) of an output layout of `width` x `height`.
  bool click(unsigned x, unsigned y, unsigned width, unsigned height, int count);

  struct Impl;

 private:
  VirtualPointer() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxkite::test
