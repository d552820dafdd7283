#include "src/program/app_icons.hpp"

#if defined(VOXKITE_SOURCE_DIR) && __has_include("icons/32x32.png")
// The bytes of the icon file, placed in read-only data by the assembler.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "voxkite_app_icon_png:\n"
    ".incbin \"" VOXKITE_SOURCE_DIR "/icons/32x32.png\"\n"
    "voxkite_app_icon_png_end:\n"
    ".popsection\n");
extern "C" const std::uint8_t voxkite_app_icon_png[];
extern "C" const std::uint8_t voxkite_app_icon_png_end[];

namespace voxkite {
std::span<const std::uint8_t> app_icon_png() { return {voxkite_app_icon_png, voxkite_app_icon_png_end}; }
}  // namespace voxkite
#else
namespace voxkite {
std::span<const std::uint8_t> app_icon_png() { return {}; }
}  // namespace voxkite
#endif
