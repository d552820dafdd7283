#include "src/account/account_binding.hpp"

#include "base/log.hpp"

namespace voxkite {
namespace stdfs = std::filesystem;

namespace {

ConfigState* registered_config(const AccountBinding& binding) {
  return binding.config_state ? binding.config_state() : nullptr;
}

// The shortcuts and the cancel key follow a record that replaced the live settings
// from outside the settings window; what the registration says is not reported.
void reapply_shortcuts(const AccountBinding& binding, const ZerinConfig& record) {
  if (!binding.hooks) return;
  const SettingsHooks& hooks = *binding.hooks;
  if (hooks.apply_hotkey_settings)
    (void)hooks.apply_hotkey_settings(record.recording_mode, record.hotkey, record.push_to_talk_hotkey,
                                      record.polish_hotkey);
  std::string cancel = normalize_cancel_hotkey(record.cancel_hotkey);
  std::optional<std::uint32_t> vk = hooks.key_code_to_vk ? hooks.key_code_to_vk(cancel) : std::nullopt;
  if (hooks.set_cancel_key_code) hooks.set_cancel_key_code(vk.value_or(27));
}

}  // namespace

std::expected<void, std::string> bind_user_data(const AccountBinding& binding, std::string_view raw_id) {
  auto id = sanitize_account_id(raw_id);
  if (!id) return std::unexpected(std::string("Invalid account id in session."));
  if (bound_user_id(binding.paths) == id) return {};
  if (auto migrated = migrate_legacy_user_data(binding.paths, *id); !migrated) return migrated;
  set_bound_user_id(binding.paths, *id);
  if (ConfigState* config = registered_config(binding)) {
    LoadedConfig loaded = binding.sources ? load_config(binding.paths, *binding.sources) : load_config(binding.paths);
    config->replace(loaded.config);
    config->set_save_path(loaded.save_path);
    reapply_shortcuts(binding, loaded.config);
  }
  log::err("[voxkite] bound local data to user {}", *id);
  return {};
}

void unbind_user_data(const AccountBinding& binding) {
  set_bound_user_id(binding.paths, std::nullopt);
  if (ConfigState* config = registered_config(binding)) {
    // The signed-out settings are a file of their own, loaded as an account's is on
    // sign-in; defaults written over it would lose them at the next save.
    auto path = user_config_path(binding.paths);
    std::error_code ec;
    if (path && stdfs::symlink_status(*path, ec).type() != stdfs::file_type::not_found) {
      LoadedConfig loaded = binding.sources ? load_config(binding.paths, *binding.sources) : load_config(binding.paths);
      config->replace(loaded.config);
      config->set_save_path(loaded.save_path);
      reapply_shortcuts(binding, loaded.config);
    } else {
      ZerinConfig record = ZerinConfig::defaults();
      ensure_profiles(record);
      migrate_provider_defaults(record);
      config->replace(record);
      config->set_save_path(path ? std::optional<stdfs::path>(*path) : std::nullopt);
      reapply_shortcuts(binding, record);
    }
  }
  log::err("[voxkite] unbound local user data");
}

}  // namespace voxkite
