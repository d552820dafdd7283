// A secret store in memory for unit tests: it can be made to stop answering or to
// refuse, and it counts what it was asked.
#pragma once

#include "platform/secret_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace voxkite::platform::fake {

class FakeSecretStore final : public SecretStore {
 public:
  enum class Mode { Answering, Unavailable, Locked, Refusing };

  std::expected<std::optional<std::string>, SecretStoreError> load(std::string_view name) override;
  std::expected<void, SecretStoreError> save(std::string_view name, std::string_view secret) override;
  std::expected<void, SecretStoreError> remove(std::string_view name) override;
  // Locked: not ready, yet `load` and `save` answer, as after the user unlocked it
  // when asked. Otherwise as every call.
  std::expected<void, SecretStoreError> ready_without_prompt() override;

  void set_mode(Mode mode);
  // What is stored under `name`, looked at without counting as a call.
  std::optional<std::string> peek(const std::string& name) const;
  void put(const std::string& name, const std::string& secret);
  int loads() const;
  int saves() const;
  int removes() const;
  int prompts() const;  // calls made while locked, each of which would have asked the user

 private:
  std::expected<void, SecretStoreError> check();

  mutable std::mutex mutex_;
  Mode mode_ = Mode::Answering;
  std::map<std::string, std::string> items_;
  int loads_ = 0, saves_ = 0, removes_ = 0, prompts_ = 0;
};

}  // namespace voxkite::platform::fake
