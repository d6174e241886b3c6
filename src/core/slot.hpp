#pragma once
// Named, lock-guarded slots and the strict and lenient helpers that take them.
//
// A slot poisons itself when its guard is released while an exception unwinds past it
// that began after the guard was made; a guard made during unwinding (clean-up code)
// does not poison. Nothing clears the flag, and the value stays usable.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread_checks.hpp"

namespace kelvra::core {

inline constexpr std::string_view kErrorTarget = "nuvrel_kelvra::error";

template <class T>
class Slot;

template <class T>
class SlotGuard {
 public:
  SlotGuard(SlotGuard&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_(other.exceptions_),
        owner_(other.owner_) {}
  SlotGuard& operator=(SlotGuard&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::exchange(other.slot_, nullptr);
      lock_ = std::move(other.lock_);
      exceptions_ = other.exceptions_;
      owner_ = other.owner_;
    }
    return *this;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { release(); }

  T& operator*() const { return slot_->value_; }
  T* operator->() const { return &slot_->value_; }
  T& get() const { return slot_->value_; }

  // Releases the lock early; the guard is empty afterwards.
  void unlock() { release(); }

 private:
  friend class Slot<T>;
  SlotGuard(Slot<T>* slot, std::unique_lock<std::mutex> lock)
      : slot_(slot), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {
    if constexpr (kThreadChecks) {
      owner_ = std::this_thread::get_id();
      note_slot_guard_taken();
    }
  }

  void release() noexcept {
    if (!slot_) return;
    if constexpr (kThreadChecks) {
      // A guard kept across a co_await can resume on another worker thread.
      if (owner_ != std::this_thread::get_id()) {
        thread_rule_broken("guard of slot '" + slot_->name() + "' released on another thread than the one that took it");
      }
      note_slot_guard_released();
    }
    if (std::uncaught_exceptions() > exceptions_) slot_->poisoned_.store(true, std::memory_order_release);
    lock_.unlock();
    slot_ = nullptr;
  }

  Slot<T>* slot_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
  std::thread::id owner_{};
};

template <class T>
class Slot {
 public:
  explicit Slot(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  const std::string& name() const { return name_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Takes the lock, waiting as long as it takes, whatever the poisoned flag says.
  SlotGuard<T> acquire() { return SlotGuard<T>(this, std::unique_lock<std::mutex>(mutex_)); }

  // Takes the lock only when it is free at once; nothing when another holder has it.
  std::optional<SlotGuard<T>> try_acquire() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return SlotGuard<T>(this, std::move(lock));
  }

 private:
  friend class SlotGuard<T>;
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A slot reached through a shared handle: copies of the handle keep the cell alive.
template <class T>
using SharedSlot = std::shared_ptr<Slot<T>>;

template <class T>
SharedSlot<T> make_shared_slot(std::string name, T value = T{}) {
  return std::make_shared<Slot<T>>(std::move(name), std::move(value));
}

// Strict: a poisoned slot becomes LockPoisoned carrying the name, and the lock is released
// before the error is returned, so the caller holds nothing.
template <class T>
Result<SlotGuard<T>> lock_or_err(Slot<T>& slot, std::string_view name) {
  SlotGuard<T> guard = slot.acquire();
  if (!slot.poisoned()) return guard;
  std::string owned(name);
  guard.unlock();
  return fail(AppError::lock_poisoned(std::move(owned)));
}

// Lenient: a poisoned slot is logged at error level and its value used all the same.
template <class T>
SlotGuard<T> lock_or_recover(Slot<T>& slot, std::string_view name) {
  SlotGuard<T> guard = slot.acquire();
  if (slot.poisoned()) {
    log_error(kErrorTarget, "[WARN] Mutex '{}' was poisoned, recovering inner value", name);
  }
  return guard;
}

template <class T>
Result<SlotGuard<T>> lock_or_err(Slot<T>& slot) {
  return lock_or_err(slot, slot.name());
}
template <class T>
SlotGuard<T> lock_or_recover(Slot<T>& slot) {
  return lock_or_recover(slot, slot.name());
}
template <class T>
Result<SlotGuard<T>> lock_or_err(const SharedSlot<T>& slot) {
  return lock_or_err(*slot, slot->name());
}
template <class T>
SlotGuard<T> lock_or_recover(const SharedSlot<T>& slot) {
  return lock_or_recover(*slot, slot->name());
}

// Strict, for callers that answer with a text: a poisoned slot becomes the poison text itself
// ("Internal state lock poisoned: " and the name).
template <class T>
TextResult<SlotGuard<T>> lock_or_text(Slot<T>& slot, std::string_view name) {
  auto guard = lock_or_err(slot, name);
  if (!guard) return std::unexpected(app_error_to_string(std::move(guard.error())));
  return std::move(*guard);
}
template <class T>
TextResult<SlotGuard<T>> lock_or_text(Slot<T>& slot) {
  return lock_or_text(slot, slot.name());
}
template <class T>
TextResult<SlotGuard<T>> lock_or_text(const SharedSlot<T>& slot) {
  return lock_or_text(*slot);
}

// Fixed-name forms.
template <class T>
Result<SlotGuard<T>> lock_oauth_session(Slot<T>& slot) {
  return lock_or_err(slot, "oauth_session");
}
template <class T>
Result<SlotGuard<T>> lock_device_watcher(Slot<T>& slot) {
  return lock_or_err(slot, "device_watcher");
}
template <class T>
Result<SlotGuard<T>> lock_history_items(Slot<T>& slot) {
  return lock_or_err(slot, "items");
}
template <class T>
SlotGuard<T> lock_fs_watcher(Slot<T>& slot) {
  return lock_or_recover(slot, "fs_watcher");
}
template <class T>
SlotGuard<T> lock_watchers(Slot<T>& slot) {
  return lock_or_recover(slot, "watchers");
}

}  // namespace kelvra::core
