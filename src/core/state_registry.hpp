#pragma once
// A registry of long-lived states keyed by their type: one value per type, registered once
// and looked up from anywhere for the rest of the run.
//
//   registry.manage(std::make_shared<AppState>(...));
//   auto state = registry.get<AppState>();        // fatal when nothing was registered
//   if (auto queue = registry.try_get<JobQueue>()) ...
//
// Registering a second value of one type, or looking up a type that was never registered,
// is a fault of the program: it is logged and the process aborts.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "core/log.hpp"

namespace kelvra::core {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers the value for its type; false (and nothing changed) when the type already has
  // one or the value is null.
  template <class T>
  bool try_manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::unique_lock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Registers the value for its type; a second registration of the type is fatal.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!value) fatal("a null state cannot be registered", typeid(T).name());
    if (!try_manage<T>(std::move(value))) fatal("a state of this type is already registered", typeid(T).name());
  }

  // The registered value, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered value; a lookup of a type never registered is fatal.
  template <class T>
  std::shared_ptr<T> get() const {
    auto value = try_get<T>();
    if (!value) fatal("no state of this type is registered", typeid(T).name());
    return value;
  }

 private:
  [[noreturn]] static void fatal(std::string_view what, std::string_view type) {
    log_error(kRootTarget, "state registry: {}: {}", what, type);
    std::abort();
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kelvra::core
