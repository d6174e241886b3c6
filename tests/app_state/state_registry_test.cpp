/*
 * Checks a registry that stores one shared value per type and hands back the same object on
 * lookup. The `try_` calls report a duplicate or missing type to the caller, while `manage` and
 * `get` end the process.
 */
#include "core/state_registry.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"

namespace kelvra::core {
namespace {

struct JobQueue {
  int jobs = 0;
};

TEST(StateRegistry, HoldsOneValuePerTypeAndFindsItByType) {
  StateRegistry registry;
  auto app = app_state::AppState::create();
  registry.manage(app);
  registry.manage(std::make_shared<JobQueue>(JobQueue{3}));

  EXPECT_EQ(registry.get<app_state::AppState>(), app);
  EXPECT_EQ(registry.get<JobQueue>()->jobs, 3);
  EXPECT_EQ(registry.try_get<int>(), nullptr);
  EXPECT_FALSE(registry.try_manage(std::make_shared<JobQueue>()));
  // A null pointer is refused even though no int is registered yet.
  EXPECT_FALSE(registry.try_manage(std::shared_ptr<int>()));
  EXPECT_EQ(registry.get<JobQueue>()->jobs, 3) << "a refused registration changes nothing";
}

TEST(StateRegistry, OfConcurrentRegistrationsOfOneTypeExactlyOneWins) {
  StateRegistry registry;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread offers a different value, but only the number of successes is checked, since
      // any of the eight may win.
      if (registry.try_manage(std::make_shared<JobQueue>(JobQueue{i}))) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_NE(registry.try_get<JobQueue>(), nullptr);
}

TEST(StateRegistryDeathTest, ASecondRegistrationOrALookupBeforeRegistrationIsFatal) {
  // In this style the child process runs the test again from the start instead of continuing from
  // a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StateRegistry registry;
        registry.manage(app_state::AppState::create());
        registry.manage(app_state::AppState::create());
      },
      "already registered");
  EXPECT_DEATH(
      {
        StateRegistry registry;
        (void)registry.get<JobQueue>();
      },
      "no state of this type is registered");
}

}  // namespace
}  // namespace kelvra::core
