#include "platform/wayland/xkb_keymap.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace voxkite::platform::wayland {

DefaultKeymap::~DefaultKeymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

std::expected<void, std::string> DefaultKeymap::compile() {
  if (keymap_) return {};
  if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context_) return std::unexpected(std::string("xkbcommon: no context"));
  // Null names: the desktop's defaults.
  keymap_ = xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap_) return std::unexpected(std::string("xkbcommon: the keyboard map does not compile"));
  return {};
}

std::optional<xkb_keycode_t> DefaultKeymap::code_of(xkb_keysym_t sym, bool* shifted) const {
  if (!keymap_) return std::nullopt;
  for (xkb_level_index_t level = 0; level < (shifted ? 2u : 1u); ++level)
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap_); code <= xkb_keymap_max_keycode(keymap_); ++code) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == sym) {
          if (shifted) *shifted = level == 1;
          return code;
        }
    }
  return std::nullopt;
}

namespace {

xkb_keysym_t keysym_of(Key key) {
  switch (key) {
    case Key::Control: return XKB_KEY_Control_L;
    case Key::Shift: return XKB_KEY_Shift_L;
    case Key::Insert: return XKB_KEY_Insert;
  }
  return XKB_KEY_NoSymbol;
}

}  // namespace

std::expected<void, std::string> KeycodeSession::press(Key key) {
  auto code = keymap_.code_of(keysym_of(key));
  if (!code) return std::unexpected(std::string("the keyboard map has no such key"));
  return down(*code);
}

std::expected<void, std::string> KeycodeSession::release(Key key) {
  auto code = keymap_.code_of(keysym_of(key));
  if (!code) return std::unexpected(std::string("the keyboard map has no such key"));
  return up(*code);
}

std::expected<void, std::string> KeycodeSession::click(Key key) {
  if (auto r = press(key); !r) return r;
  return release(key);
}

std::expected<void, std::string> KeycodeSession::click_character(char32_t character) {
  const xkb_keysym_t sym = xkb_utf32_to_keysym(character);
  bool shifted = false;
  auto code = sym == XKB_KEY_NoSymbol ? std::nullopt : keymap_.code_of(sym, &shifted);
  if (!code)
    return std::unexpected(fmt::format("no key of the keyboard map types U+{:04X}", static_cast<std::uint32_t>(character)));
  std::optional<xkb_keycode_t> shift;
  if (shifted) {
    shift = keymap_.code_of(XKB_KEY_Shift_L);
    if (!shift) return std::unexpected(std::string("the keyboard map has no Shift key"));
    if (auto r = down(*shift); !r) return r;
  }
  if (auto r = down(*code); !r) return r;
  if (auto r = up(*code); !r) return r;
  if (shift) return up(*shift);
  return {};
}

void KeycodeSession::release_held() {
  while (!held_.empty()) {
    (void)send(held_.back(), false);
    held_.pop_back();
  }
}

std::expected<void, std::string> KeycodeSession::down(xkb_keycode_t code) {
  auto r = send(code, true);
  if (r) held_.push_back(code);
  return r;
}

std::expected<void, std::string> KeycodeSession::up(xkb_keycode_t code) {
  auto r = send(code, false);
  std::erase(held_, code);
  return r;
}

}  // namespace voxkite::platform::wayland
