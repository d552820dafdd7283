// The focused element of a target program as the accessibility bus tells it, waited for
// while the GLib main loop runs.
#pragma once

#include "platform/accessibility.hpp"
#include "tests/support/text_target.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace voxkite::test {

// The focused element of process `pid` once it is a text field, within `limit`; else
// the last one seen (none, or another kind), for the caller's assertions to show.
inline std::optional<platform::FocusedElement> await_focused_field(platform::Accessibility& a11y, std::int64_t pid,
                                                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<platform::FocusedElement> element;
  pump_until([&] {
    element = a11y.focused_element(pid);
    return element && element->kind == platform::ElementKind::Edit;
  }, limit);
  return element;
}

}  // namespace voxkite::test
