#include "core/slot.hpp"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/capture_log.hpp"

namespace kelvra::core {
namespace {

// Fails while holding the slot's lock, as a crashing holder would.
template <class T>
void poison(Slot<T>& slot, T new_value) {
  try {
    auto g = slot.acquire();
    *g = std::move(new_value);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(Slot, StrictLockOfHealthySlotHoldsUntilReleased) {
  Slot<int> slot("prefs.general", 7);
  auto g = lock_or_err(slot);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 7);
  auto other = std::async(std::launch::async, [&] { return *lock_or_recover(slot); });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  g->unlock();
  EXPECT_EQ(other.get(), 7);
  EXPECT_FALSE(slot.poisoned());
}

TEST(Slot, PoisonedSlotFailsStrictlyAndIsFreeStraightAfter) {
  testing::ScopedLogCapture logs;
  Slot<int> slot("prefs.general", 1);
  poison(slot, 42);
  ASSERT_TRUE(slot.poisoned());

  auto strict = lock_or_err(slot);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), AppErrorKind::LockPoisoned);
  EXPECT_EQ(strict.error().display(), "Internal state lock poisoned: prefs.general");
  // The text form carries the same text and releases the lock too.
  auto text = lock_or_text(slot);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Internal state lock poisoned: prefs.general");

  // The strict helper released the lock before returning: another thread gets it at once.
  auto other = std::async(std::launch::async, [&] { return *lock_or_recover(slot); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(other.get(), 42);

  // Every lenient lock logs again and sees the value the failed holder left.
  logs.sink().clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*lock_or_recover(slot), 42);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.level, LogLevel::Error);
    EXPECT_EQ(r.target, "nuvrel_kelvra::error");
    EXPECT_EQ(r.message, "[WARN] Mutex 'prefs.general' was poisoned, recovering inner value");
  }
  EXPECT_FALSE(lock_or_err(slot).has_value());  // stays poisoned
}

TEST(Slot, CallSiteNameAndFixedNameForms) {
  Slot<int> slot("whatever", 0);
  poison(slot, 1);
  EXPECT_EQ(lock_or_err(slot, "").error().display(), "Internal state lock poisoned: ");
  // The text form keeps a call-site name over the slot's own.
  EXPECT_EQ(lock_or_text(slot, "current_model").error(), "Internal state lock poisoned: current_model");
  EXPECT_EQ(lock_oauth_session(slot).error().display(), "Internal state lock poisoned: oauth_session");
  EXPECT_EQ(lock_device_watcher(slot).error().display(), "Internal state lock poisoned: device_watcher");
  EXPECT_EQ(lock_history_items(slot).error().display(), "Internal state lock poisoned: items");
  testing::ScopedLogCapture logs;
  (void)lock_fs_watcher(slot);
  (void)lock_watchers(slot);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "[WARN] Mutex 'fs_watcher' was poisoned, recovering inner value");
  EXPECT_EQ(recs[1].message, "[WARN] Mutex 'watchers' was poisoned, recovering inner value");
}

struct LocksDuringUnwind {
  Slot<int>& slot;
  ~LocksDuringUnwind() {
    auto g = lock_or_recover(slot);  // clean-up that locks while an exception unwinds
    *g = 5;
  }
};

TEST(Slot, GuardMadeDuringUnwindingDoesNotPoison) {
  auto slot = make_shared_slot<int>("pool", 0);
  try {
    LocksDuringUnwind cleanup{*slot};
    throw std::runtime_error("already failing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot->poisoned());
  auto g = lock_or_err(slot);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 5);
}

TEST(Slot, MovedGuardKeepsLockAndPoisonsOnce) {
  Slot<std::string> slot("typer", "a");
  {
    auto g1 = slot.acquire();
    auto g2 = std::move(g1);
    *g2 += "b";
  }
  EXPECT_FALSE(slot.poisoned());
  EXPECT_EQ(*lock_or_recover(slot), "ab");
}

}  // namespace
}  // namespace kelvra::core
