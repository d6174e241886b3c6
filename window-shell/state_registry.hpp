#pragma once
// The type-keyed state registry of the shell: one value per type, registered once and looked
// up by any holder of the shell.
//
// Stand-in until core::StateRegistry is available; users name only shell::StateRegistry.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kelvra::shell {

class StateRegistry {
 public:
  // False when a value of this type is registered already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Null when no value of this type is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lk(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace kelvra::shell
