// An account module wired to test doubles: a private application data directory,
// the user-data and account states, a settings state that can be registered later,
// recorded shortcut re-registrations, events and hook calls.
#pragma once

#include "platform/fake/fake_secret_store.hpp"
#include "src/account/auth.hpp"
#include "src/settings/config.hpp"
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace voxkite::test {

// Wires a real account module to in-memory states, recording hooks and a temporary directory, so a
// test can drive it and then check what it did. The constructor points `app` at the sibling
// members and fills the hooks with lambdas that capture `this`, so the harness has to stay at one
// address. Hook calls append to the records under `mu`, and the const readers take the same lock.
// No config and no fake secret store exist until `register_config` and `use_secret_store` create
// them.
struct AuthHarness {
  TempDir tmp;
  UserDataState user_state;
  AuthState auth_state;
  std::unique_ptr<ConfigState> config;  // registered when set
  SettingsHooks settings_hooks;
  std::unique_ptr<platform::fake::FakeSecretStore> secrets;  // used when set before `app` is read

  // Guards the records and counters below. It is not recursive: a test that holds it while calling
  // into the module deadlocks if a hook fires on the same thread.
  mutable std::mutex mu;
  std::vector<std::pair<std::string, json::ordered_json>> events;
  std::vector<std::string> applied_hotkeys;  // "mode|hotkey|ptt|polish"
  std::vector<std::uint32_t> cancel_codes;
  int syncs = 0;
  int scrubs = 0;

  // Declared after everything it points to, so it is destroyed first.
  AuthApp app;

  AuthHarness() {
    app.state = &auth_state;
    app.binding.paths = UserDataContext{
        [this]() -> std::expected<std::filesystem::path, std::string> { return tmp.path() / "share" / "com.voxkite.app"; },
        &user_state};
    // Looked up on each call, so the module gets null until `register_config` has run and the new
    // state afterwards.
    app.binding.config_state = [this] { return config.get(); };
    app.binding.hooks = &settings_hooks;
    settings_hooks.apply_hotkey_settings = [this](std::string_view mode, std::string_view hotkey, std::string_view ptt,
                                                  std::string_view polish)
        -> std::expected<AppliedHotkeys, std::string> {
      std::lock_guard lock(mu);
      // Mode "m", hotkey "F8", push-to-talk "F9" and an empty polish key are recorded as
      // "m|F8|F9|".
      applied_hotkeys.push_back(std::string(mode) + "|" + std::string(hotkey) + "|" + std::string(ptt) + "|" +
                                std::string(polish));
      // Echoes the requested keys as applied, so registration succeeds for every input.
      return AppliedHotkeys{std::string(hotkey), std::string(ptt), std::string(polish)};
    };
    // Knows two names only; another key such as "F9" yields no code, which lets tests take the
    // unknown-key path.
    settings_hooks.key_code_to_vk = [](std::string_view key) -> std::optional<std::uint32_t> {
      if (key == "Escape") return 27;
      if (key == "F8") return 119;
      return std::nullopt;
    };
    settings_hooks.set_cancel_key_code = [this](std::uint32_t vk) {
      std::lock_guard lock(mu);
      cancel_codes.push_back(vk);
    };
    app.hooks.emit = [this](std::string_view event, const json::ordered_json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(event), payload);
    };
    app.hooks.sync_desktop_prefs = [this] {
      std::lock_guard lock(mu);
      ++syncs;
    };
    app.hooks.scrub_history_pipeline_fields = [this] {
      std::lock_guard lock(mu);
      ++scrubs;
    };
  }

  void use_secret_store() {
    secrets = std::make_unique<platform::fake::FakeSecretStore>();
    app.secrets = secrets.get();
  }
  // A second call destroys the earlier state, so pointers taken from it dangle.
  void register_config() { config = std::make_unique<ConfigState>(); }

  std::filesystem::path app_dir() const { return tmp.path() / "share" / "VoxKite"; }
  std::filesystem::path token_file() const { return app_dir() / "supabase_refresh_token"; }
  std::filesystem::path user_config(const std::string& id) const { return app_dir() / "users" / id / "config.json"; }

  // The exact bytes on disk, untrimmed; a missing file and an unreadable one both give none.
  std::optional<std::string> file_token() const {
    auto r = fs::read_file(token_file());
    if (!r) return std::nullopt;
    return *r;
  }
  // Writes the file directly, bypassing the module, and aborts the test program if the write
  // fails.
  void put_file_token(std::string_view token) const {
    std::filesystem::create_directories(app_dir());
    if (!fs::write_file_atomic(token_file(), token)) std::abort();
  }
  std::optional<std::string> bound() const { return user_state.bound(); }
  std::optional<std::string> access() const { return auth_state.access_token(); }
  std::vector<std::string> event_names() const {
    std::lock_guard lock(mu);
    std::vector<std::string> v;
    for (auto& e : events) v.push_back(e.first);
    return v;
  }
  int sync_count() const {
    std::lock_guard lock(mu);
    return syncs;
  }
  int scrub_count() const {
    std::lock_guard lock(mu);
    return scrubs;
  }
};

// With `store` unable to keep secrets, a saved refresh token (trimmed) lands in the
// owner-only file, reads back, and is gone after sign-out.
inline void expect_refresh_token_in_owner_only_file(AuthHarness& h, platform::SecretStore* store,
                                                    std::string_view written) {
  // Stays set on the harness after this function returns.
  h.app.secrets = store;
  ASSERT_TRUE(write_refresh_token(h.app, written));
  // The expected value is fixed, so `written` must trim to "file-token", for example "
  // file-token\n".
  EXPECT_EQ(h.file_token(), "file-token");
  struct stat st{};
  ASSERT_EQ(::stat(h.token_file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_refresh_token(h.app).value(), "file-token");
  ASSERT_TRUE(auth_logout(h.app));
  EXPECT_FALSE(h.file_token());
}

}  // namespace voxkite::test
