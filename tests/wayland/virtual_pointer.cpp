/*
 * Connects to the compositor as a separate Wayland client and sends left clicks through a virtual
 * pointer. Creation collects the seat and the pointer manager from the registry, makes the pointer
 * and waits for the compositor's answer; clicking then needs only that pointer and the connection.
 * Requests are merely queued, so round trips are what reveal a refusal.
 */
#include "tests/wayland/virtual_pointer.hpp"

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace voxkite::test {

// Members stay null until bound, which is how create tells what the compositor lacks.
struct VirtualPointer::Impl {
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
};

namespace {

// The first seat and manager win; later ones are ignored, so clicks go to one seat only.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* impl = static_cast<VirtualPointer::Impl*>(data);
  if (!impl->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    impl->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (!impl->manager && std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    impl->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kListener{on_global, on_global_remove};

// Milliseconds cut to the protocol's 32 bits, so the value wraps after about 49.7 days.
std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::unique_ptr<VirtualPointer> VirtualPointer::create(std::string& why) {
  // The constructor is private, so std::make_unique cannot be used. Each early return below
  // destroys p, which closes the connection.
  std::unique_ptr<VirtualPointer> p(new VirtualPointer);
  p->impl_ = std::make_unique<Impl>();
  auto& i = *p->impl_;
  i.display = wl_display_connect(nullptr);
  if (!i.display) return why = "cannot connect to the compositor", nullptr;
  wl_registry* registry = wl_display_get_registry(i.display);
  wl_registry_add_listener(registry, &kListener, &i);
  // on_global runs during this wait; without it seat and manager would still be null.
  wl_display_roundtrip(i.display);
  if (!i.manager || !i.seat) return why = "the compositor offers no virtual pointer", nullptr;
  i.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(i.manager, i.seat);
  if (wl_display_roundtrip(i.display) < 0) return why = "the compositor refused the virtual pointer", nullptr;
  return p;
}

VirtualPointer::~VirtualPointer() {
  // The display is null when connecting failed, and must not be disconnected then.
  if (impl_ && impl_->display) wl_display_disconnect(impl_->display);
}

bool VirtualPointer::click(unsigned x, unsigned y, unsigned width, unsigned height, int count) {
  auto& i = *impl_;
  zwlr_virtual_pointer_v1_motion_absolute(i.pointer, now_ms(), x, y, width, height);
  zwlr_virtual_pointer_v1_frame(i.pointer);
  for (int n = 0; n < count; ++n) {
    for (auto state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
      zwlr_virtual_pointer_v1_button(i.pointer, now_ms(), BTN_LEFT, state);
      zwlr_virtual_pointer_v1_frame(i.pointer);
      wl_display_flush(i.display);
      // Flushing before the pause makes press and release reach the compositor about 20 ms apart.
      // A count of 2 sends four button events over some 80 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // False when the connection has failed; it does not tell whether a window took the click.
  return wl_display_roundtrip(i.display) >= 0;
}

}  // namespace voxkite::test
