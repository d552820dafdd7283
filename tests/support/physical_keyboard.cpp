/*
 * Finds the first slave keyboard without "XTEST" in its name over a private X connection, then
 * sends key events as that device until destruction.
 */
#include "tests/support/physical_keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace voxkite::test {

struct PhysicalKeyboard::Device {
  Display* display = nullptr;
  XDevice* keyboard = nullptr;
};

PhysicalKeyboard::PhysicalKeyboard() : device_(std::make_unique<Device>()) {
  device_->display = XOpenDisplay(nullptr);
  if (!device_->display) return;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(device_->display, XIAllDevices, &count);
  int id = -1;
  // The id stays -1 until a match, which also ends the loop; without one no device is opened and
  // key() does nothing.
  for (int i = 0; i < count && id < 0; ++i)
    if (devices[i].use == XISlaveKeyboard && !std::strstr(devices[i].name, "XTEST")) id = devices[i].deviceid;
  XIFreeDeviceInfo(devices);
  if (id >= 0) device_->keyboard = XOpenDevice(device_->display, static_cast<XID>(id));
}

PhysicalKeyboard::~PhysicalKeyboard() {
  // The device was opened on this connection, so it must be closed first.
  if (device_->keyboard) XCloseDevice(device_->display, device_->keyboard);
  if (device_->display) XCloseDisplay(device_->display);
}

bool PhysicalKeyboard::ok() const { return device_->keyboard != nullptr; }

void PhysicalKeyboard::key(unsigned keycode, bool down) {
  if (!ok()) return;
  XTestFakeDeviceKeyEvent(device_->display, device_->keyboard, keycode, down ? True : False, nullptr, 0, CurrentTime);
  // Xlib buffers requests; this sends the event and waits until the server has processed it.
  XSync(device_->display, False);
}

}  // namespace voxkite::test
