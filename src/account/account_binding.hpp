// Account binding: the per-user directory follows the signed-in account, and the
// live settings follow the directory. It sits above both the per-user folders
// (src/settings/user_data) and the settings (src/settings/config), so neither needs the other.
#pragma once

#include "src/settings/config.hpp"
#include "src/settings/user_data.hpp"

#include <functional>
#include <string_view>

namespace voxkite {

// What binding and unbinding reload: the registered settings state (nullptr until
// the set-up has registered it; then binding skips the reload), the shortcut hooks of
// dictation control (null: nothing re-registered) and where the settings loader looks
// (null: its defaults).
struct AccountBinding {
  UserDataContext paths;
  std::function<ConfigState*()> config_state;
  const SettingsHooks* hooks = nullptr;
  const ConfigSources* sources = nullptr;
};

// Makes the account's directory the active one: the one-time move, the bound id, the
// live settings reloaded from that account's config.json and the shortcuts registered
// anew. Binding the id already bound does nothing. Errors: "Invalid account id in
// session." and those of `migrate_legacy_user_data` (the binding is then unchanged).
std::expected<void, std::string> bind_user_data(const AccountBinding& binding, std::string_view raw_id);
// Back to "_logged_out" with the default settings (config.json is not touched).
void unbind_user_data(const AccountBinding& binding);

}  // namespace voxkite
