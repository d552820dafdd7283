/*
 * Holds secrets in a map and lets the current mode decide whether a call reaches it. load, save
 * and remove count themselves first and then ask check, so refused calls are counted too.
 * Test-side access through put and peek passes by both the mode and the counters. Every public
 * method takes the one mutex.
 */
#include "platform/fake/fake_secret_store.hpp"

namespace voxkite::platform::fake {

// Expects the caller to hold mutex_, which it changes prompts_ under; locking again here would
// deadlock.
std::expected<void, SecretStoreError> FakeSecretStore::check() {
  switch (mode_) {
    case Mode::Answering: return {};
    case Mode::Locked:
      // Locked calls succeed but are tallied: one load and one save while locked make prompts() 2.
      ++prompts_;
      return {};
    case Mode::Unavailable:
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::Unavailable, "no secret service"});
    case Mode::Refusing:
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::Failed, "refused"});
  }
  return {};
}

std::expected<std::optional<std::string>, SecretStoreError> FakeSecretStore::load(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++loads_;
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  auto it = items_.find(std::string(name));
  // A missing name is a success with an empty value, so callers can tell it from a store that
  // failed.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, SecretStoreError> FakeSecretStore::save(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++saves_;
  if (auto ok = check(); !ok) return ok;
  // Replaces an earlier secret of the same name.
  items_[std::string(name)] = std::string(secret);
  return {};
}

std::expected<void, SecretStoreError> FakeSecretStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (auto ok = check(); !ok) return ok;
  // Removing a name that is not stored succeeds as well.
  items_.erase(std::string(name));
  return {};
}

std::expected<void, SecretStoreError> FakeSecretStore::ready_without_prompt() {
  std::lock_guard lock(mutex_);
  // Tested before check, which would count a prompt that this call must not cause.
  if (mode_ == Mode::Locked)
    return std::unexpected(SecretStoreError{SecretStoreError::Kind::Locked, "the keyring is locked"});
  if (mode_ == Mode::Refusing) return {};
  return check();
}

void FakeSecretStore::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::optional<std::string> FakeSecretStore::peek(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeSecretStore::put(const std::string& name, const std::string& secret) {
  std::lock_guard lock(mutex_);
  items_[name] = secret;
}

int FakeSecretStore::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}
int FakeSecretStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}
int FakeSecretStore::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}
int FakeSecretStore::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

}  // namespace voxkite::platform::fake
