// The Secret Service (org.freedesktop.secrets on the session bus) through libsecret.
// Items carry the schema "app.voxkite.VoxKite" with the attribute "name"; new items go
// to the default collection (the login keyring).
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace voxkite::platform {
namespace {

const SecretSchema kSchema = {
    "app.voxkite.VoxKite",
    SECRET_SCHEMA_NONE,
    {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Runs `call` with a cancellable that a watchdog cancels at the limit. libsecret's
// blocking calls run their own loop on the calling thread, so any thread may use them.
template <typename Call>
auto with_limit(std::chrono::milliseconds limit, Call&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

SecretStoreError to_error(GError* error, std::chrono::milliseconds limit) {
  SecretStoreError out;
  if (!error) {
    out.kind = SecretStoreError::Kind::Failed;
    out.message = "the secret service gave no reason";
    return out;
  }
  bool unavailable = false;
  if (error->domain == G_IO_ERROR) {
    unavailable = true;  // no bus to connect to, cancelled at the limit, closed connection
  } else if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_UNKNOWN_METHOD:  // no default collection (no login keyring)
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        unavailable = true;
        break;
      default:
        break;
    }
  } else if (error->domain == SECRET_ERROR) {
    unavailable = error->code == SECRET_ERROR_NO_SUCH_OBJECT;
  }
  bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  out.kind = locked ? SecretStoreError::Kind::Locked
                    : unavailable ? SecretStoreError::Kind::Unavailable : SecretStoreError::Kind::Failed;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    out.message = "the secret service did not answer within " + std::to_string(limit.count()) + " ms";
  else
    out.message = error->message ? error->message : "unknown secret service error";
  g_error_free(error);
  return out;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(SecretStoreOptions options) : options_(std::move(options)) {}

  std::expected<std::optional<std::string>, SecretStoreError> load(std::string_view name) override {
    std::string key(name);
    GError* error = nullptr;
    gchar* secret = with_limit(options_.call_limit, [&](GCancellable* c) {
      return secret_password_lookup_sync(&kSchema, c, &error, "name", key.c_str(), nullptr);
    });
    if (error) return std::unexpected(to_error(error, options_.call_limit));
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> value(std::in_place, secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return value;
  }

  std::expected<void, SecretStoreError> save(std::string_view name, std::string_view secret) override {
    std::string key(name);
    std::string value(secret);
    GError* error = nullptr;
    gboolean ok = with_limit(options_.call_limit, [&](GCancellable* c) {
      return secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, options_.label.c_str(), value.c_str(), c,
                                        &error, "name", key.c_str(), nullptr);
    });
    std::fill(value.begin(), value.end(), '\0');
    if (!ok) return std::unexpected(to_error(error, options_.call_limit));
    return {};
  }

  std::expected<void, SecretStoreError> remove(std::string_view name) override {
    std::string key(name);
    GError* error = nullptr;
    with_limit(options_.call_limit, [&](GCancellable* c) {
      return secret_password_clear_sync(&kSchema, c, &error, "name", key.c_str(), nullptr);
    });
    // FALSE without an error: nothing was stored under that name.
    if (error) return std::unexpected(to_error(error, options_.call_limit));
    return {};
  }

  std::expected<void, SecretStoreError> ready_without_prompt() override {
    GError* error = nullptr;
    // 1: ready; 0: no default keyring or a locked one; -1: `error` says why.
    int state = with_limit(options_.probe_limit, [&](GCancellable* c) {
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, c, &error);
      if (!service) return -1;
      // Looking a collection up never unlocks or creates it.
      SecretCollection* collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, c, &error);
      g_object_unref(service);
      if (!collection) return error ? -1 : 0;
      bool unlocked = !secret_collection_get_locked(collection);
      g_object_unref(collection);
      return unlocked ? 1 : 0;
    });
    if (state == 1) return {};
    if (state == 0) return std::unexpected(SecretStoreError{SecretStoreError::Kind::Locked, "the default keyring is locked or missing"});
    return std::unexpected(to_error(error, options_.probe_limit));
  }

 private:
  SecretStoreOptions options_;
};

}  // namespace

std::unique_ptr<SecretStore> system_secret_store(SecretStoreOptions options) {
  return std::make_unique<SecretServiceStore>(std::move(options));
}

}  // namespace voxkite::platform
