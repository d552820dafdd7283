// The registry of shared state: one value per type, registered once and found again
// by its type from any thread. Values are stored on the heap and never move, so a
// reference handed out stays valid until the process ends.
//
// Thread rules: `manage` and both lookups are safe from any thread; the registry's
// lock is held only while a type is inserted or searched, never while a state is used.
#pragma once

#include <cxxabi.h>

#include "base/log.hpp"
#include "base/process_end.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace voxkite::shell {

// The type's full C++ name ("voxkite::ConfigState").
inline std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}
// A state type may name itself for the strict lookup's message with a member
// `static constexpr std::string_view kStateName`; otherwise the C++ name is used.
template <typename T>
std::string type_name() {
  if constexpr (requires { T::kStateName; })
    return std::string(T::kStateName);
  else
    return demangle(typeid(T).name());
}

// A fatal error (reported as a crash where reporting is on): "state() called before
// manage() for <type>" on stderr, and the calling thread stops; on the main thread
// the process ends with exit code 101.
[[noreturn]] inline void unmanaged_state(const std::string& type) {
  process_end::fatal("state() called before manage() for " + type);
}

class StateRegistry {
 public:
  // Registers `value` under its type; false (and `value` discarded) when the type is
  // registered already.
  template <typename T>
  bool manage(T value) {
    auto holder = std::make_shared<T>(std::move(value));
    return insert(typeid(T), std::move(holder));
  }
  // Constructs the value in place (for states that hold mutexes and cannot move).
  template <typename T, typename... Args>
  bool emplace(Args&&... args) {
    auto holder = std::make_shared<T>(std::forward<Args>(args)...);
    return insert(typeid(T), std::move(holder));
  }

  // The optional lookup: nullptr when the type was never registered.
  template <typename T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The strict lookup: a type that was never registered is a programming error.
  template <typename T>
  T& get() const {
    if (auto* v = try_get<T>()) return *v;
    unmanaged_state(type_name<T>());
  }

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(type, std::move(value)).second;
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace voxkite::shell
