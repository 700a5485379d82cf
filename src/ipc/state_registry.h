#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace helmwise::ipc {

// The application's managed state, one value per type: the set-up step
// adds each (the updater's state, for one), commands look theirs up by type.
// Callable from any thread; a value keeps its address until the registry
// ends.
class StateRegistry {
 public:
  // Keeps `value` unless a value of this type is already managed; true when
  // it was kept.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, added] = slots_.try_emplace(std::type_index(typeid(T)));
    if (added) it->second = std::make_shared<T>(std::move(value));
    return added;
  }

  // The managed value of type T, or nullptr when there is none.
  template <class T>
  T* state() {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex mutex_;
  // Move-only values too (a state with its own lock).
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace helmwise::ipc
