// The desktop's store of secrets (on Linux the Secret Service, e.g. GNOME Keyring
// or KWallet), holding small secrets by name for the signed-in user.
//
// Every call blocks until the store answers or gives up within its own bound; none
// of them ever puts the secret itself into an error text. Safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxkite::platform {

struct SecretStoreError {
  enum class Kind {
    Unavailable,  // no store answered (no session bus, no service, timed out)
    Locked,       // the store answered, but using it would ask the user (locked, or no keyring yet)
    Failed,       // the store answered and refused
  };
  Kind kind = Kind::Unavailable;
  std::string message;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret stored under `name`; none when there is none.
  virtual std::expected<std::optional<std::string>, SecretStoreError> load(std::string_view name) = 0;
  // Stores (or replaces) the secret under `name`.
  virtual std::expected<void, SecretStoreError> save(std::string_view name, std::string_view secret) = 0;
  // Deletes the secret under `name`; deleting what is not there succeeds.
  virtual std::expected<void, SecretStoreError> remove(std::string_view name) = 0;
  // Whether the store can be used now without asking the user anything: it answers
  // within its short probe limit and its default keyring exists and is unlocked.
  // Never prompts. `load` and `save` may ask to unlock (or create) the keyring.
  virtual std::expected<void, SecretStoreError> ready_without_prompt() = 0;
};

struct SecretStoreOptions {
  // Every call is cancelled after this long, so that a keyring waiting on an
  // unlock prompt nobody answers cannot hold its caller (start-up included).
  std::chrono::milliseconds call_limit{std::chrono::seconds(10)};
  // The limit of `ready_without_prompt`, which runs on the way to the first window.
  std::chrono::milliseconds probe_limit{300};
  // The label shown for new items in keyring managers.
  std::string label = "VoxKite sign-in";
};

// The system's store (on Linux the Secret Service through libsecret).
std::unique_ptr<SecretStore> system_secret_store(SecretStoreOptions options = {});

}  // namespace voxkite::platform
