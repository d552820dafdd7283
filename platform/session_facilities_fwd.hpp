// The facilities' names, for headers that speak of a facility without the whole
// session layer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace voxkite::platform {

enum class Facility : std::uint8_t { Shortcuts, PushToTalk, PasteKeys, Clipboard, Focus };
inline constexpr std::array<Facility, 5> kFacilities = {Facility::Shortcuts, Facility::PushToTalk, Facility::PasteKeys,
                                                        Facility::Clipboard, Facility::Focus};
// "shortcuts", "push_to_talk", "paste_keys", "clipboard", "focus" (log line and page keys).
std::string_view facility_key(Facility f);

}  // namespace voxkite::platform
