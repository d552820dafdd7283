// The X server's own keyboard device, driven through XTest: the keyboard under the
// user's fingers. The program's key synthesis presses keys on the server's XTest
// keyboard, a device of its own; keys typed here are not on it, as on a desktop.
// (No X headers here: their macros break the loopback stand-ins' headers.)
#pragma once

#include <memory>

namespace voxkite::test {

class PhysicalKeyboard {
 public:
  PhysicalKeyboard();
  ~PhysicalKeyboard();
  // False when there is no display or the server has no keyboard of its own.
  bool ok() const;
  // A key by its keycode, whatever the layout makes of it.
  void press(unsigned keycode) { key(keycode, true); }
  void release(unsigned keycode) { key(keycode, false); }
  void key(unsigned keycode, bool down);

 private:
  struct Device;
  std::unique_ptr<Device> device_;
};

}  // namespace voxkite::test
