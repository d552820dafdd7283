// The Secret Service (org.freedesktop.secrets on the session bus) through libsecret.
// Items carry the schema "app.voxkite.VoxKite" with the attribute "name"; new items go
// to the default collection (the login keyring).
#pragma once

#include "platform/secret_store.hpp"

#include <chrono>
#include <memory>

namespace voxkite::platform {

struct SecretServiceOptions {
  // Every call is cancelled after this long, so that a keyring waiting on an
  // unlock prompt nobody answers cannot hold its caller (start-up included).
  std::chrono::milliseconds call_limit{std::chrono::seconds(10)};
  // The label shown for new items in keyring managers.
  std::string label = "VoxKite sign-in";
};

std::unique_ptr<SecretStore> make_secret_service_store(SecretServiceOptions options = {});

}  // namespace voxkite::platform
