// The Secret Service (org.freedesktop.secrets on the session bus) through libsecret.
// Items carry the schema "app.voxkite.VoxKite" with the attribute "name"; new items go
// to the default collection (the login keyring).
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include "base/threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace voxkite::platform {
namespace {

const SecretSchema kSchema = {
    "app.voxkite.VoxKite",
    SECRET_SCHEMA_NONE,
    {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// What one call hands back: its value and the error libsecret set.
template <typename R>
struct Outcome {
  R value{};
  GError* error = nullptr;
};

// Runs `call` on a thread of its own with a cancellable that is cancelled at the
// limit. libsecret's blocking calls run their own loop on the calling thread, and one
// whose unlock prompt is cancelled can stay inside that loop for good: the caller
// gives up shortly after the cancel and leaves the call to end (or not) by itself.
// None when it did not end in time.
template <typename R>
std::optional<Outcome<R>> with_limit(std::chrono::milliseconds limit, std::function<R(GCancellable*, GError**)> call) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    GCancellable* cancellable = g_cancellable_new();
    Outcome<R> outcome;
    ~Shared() {
      if (outcome.error) g_error_free(outcome.error);
      g_object_unref(cancellable);
    }
  };
  auto shared = std::make_shared<Shared>();
  auto started = threads::spawn_detached("secret-store-call", [shared, call = std::move(call)] {
    GError* error = nullptr;
    R value = call(shared->cancellable, &error);
    std::lock_guard lock(shared->mutex);
    shared->outcome.value = std::move(value);
    shared->outcome.error = error;
    shared->done = true;
    shared->cv.notify_all();
  });
  if (!started) return std::nullopt;
  std::unique_lock lock(shared->mutex);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
    g_cancellable_cancel(shared->cancellable);
    if (!shared->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return shared->done; })) return std::nullopt;
  }
  Outcome<R> out = std::move(shared->outcome);
  shared->outcome.error = nullptr;
  return out;
}

SecretStoreError no_answer(std::chrono::milliseconds limit) {
  return {SecretStoreError::Kind::Unavailable,
          "the secret service did not answer within " + std::to_string(limit.count()) + " ms"};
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
    auto done = with_limit<std::optional<std::string>>(
        options_.call_limit, [key = std::string(name)](GCancellable* c, GError** error) -> std::optional<std::string> {
          gchar* secret = secret_password_lookup_sync(&kSchema, c, error, "name", key.c_str(), nullptr);
          if (!secret) return std::nullopt;
          std::optional<std::string> value(std::in_place, secret);
          secret_password_free(secret);  // wipes the copy libsecret made
          return value;
        });
    if (!done) return std::unexpected(no_answer(options_.call_limit));
    if (done->error) return std::unexpected(to_error(std::exchange(done->error, nullptr), options_.call_limit));
    return std::move(done->value);
  }

  std::expected<void, SecretStoreError> save(std::string_view name, std::string_view secret) override {
    auto done = with_limit<bool>(options_.call_limit, [key = std::string(name), value = std::string(secret),
                                                       label = options_.label](GCancellable* c, GError** error) mutable {
      bool ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, error,
                                           "name", key.c_str(), nullptr);
      std::fill(value.begin(), value.end(), '\0');
      return ok;
    });
    if (!done) return std::unexpected(no_answer(options_.call_limit));
    if (!done->value) return std::unexpected(to_error(std::exchange(done->error, nullptr), options_.call_limit));
    if (done->error) g_error_free(std::exchange(done->error, nullptr));
    return {};
  }

  std::expected<void, SecretStoreError> remove(std::string_view name) override {
    auto done = with_limit<bool>(options_.call_limit, [key = std::string(name)](GCancellable* c, GError** error) {
      return secret_password_clear_sync(&kSchema, c, error, "name", key.c_str(), nullptr) != FALSE;
    });
    if (!done) return std::unexpected(no_answer(options_.call_limit));
    // FALSE without an error: nothing was stored under that name.
    if (done->error) return std::unexpected(to_error(std::exchange(done->error, nullptr), options_.call_limit));
    return {};
  }

  std::expected<void, SecretStoreError> ready_without_prompt() override {
    // 1: ready; 0: no default keyring or a locked one; -1: the error says why.
    auto done = with_limit<int>(options_.probe_limit, [](GCancellable* c, GError** error) {
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, c, error);
      if (!service) return -1;
      // Looking a collection up never unlocks or creates it.
      SecretCollection* collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, c, error);
      g_object_unref(service);
      if (!collection) return *error ? -1 : 0;
      bool unlocked = !secret_collection_get_locked(collection);
      g_object_unref(collection);
      return unlocked ? 1 : 0;
    });
    if (!done) return std::unexpected(no_answer(options_.probe_limit));
    if (done->value == 1) return {};
    if (done->value == 0)
      return std::unexpected(SecretStoreError{SecretStoreError::Kind::Locked, "the default keyring is locked or missing"});
    return std::unexpected(to_error(std::exchange(done->error, nullptr), options_.probe_limit));
  }

 private:
  SecretStoreOptions options_;
};

}  // namespace

std::unique_ptr<SecretStore> system_secret_store(SecretStoreOptions options) {
  return std::make_unique<SecretServiceStore>(std::move(options));
}

}  // namespace voxkite::platform
