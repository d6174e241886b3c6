/*
 * Runs coroutines and blocking jobs through the task runtime and checks how each ends: with a
 * value, a cancellation or a crash. A handle's wait() yields an expected whose error side
 * describes the task's own end, apart from any error the task returns as its value. wait_for()
 * wraps that in one more layer, empty on timeout. The mutex tests then check exclusion across
 * suspended tasks and plain threads. Short real sleeps give a wrong wake-up or early acquire time
 * to show.
 */
#include "core/tasks.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "support/fake_clock.hpp"

namespace kelvra::core {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, ValueOfATaskAndOfBlockingWork) {
  auto h = spawn([]() -> Task<int> {
    int a = co_await blocking([] { return 20; });
    co_return a + 22;
  });
  auto r = h.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(h.status(), TaskStatus::Finished);

  auto b = spawn_blocking([] { return std::string("done"); });
  EXPECT_EQ(b.wait().value(), "done");

  auto v = spawn([]() -> Task<void> { co_return; });
  EXPECT_TRUE(v.wait().has_value());
}

TEST(Tasks, ResultValuesCarryTheirOwnErrors) {
  auto h = spawn([]() -> Task<std::expected<int, std::string>> { co_return std::unexpected("No model loaded"); });
  auto r = h.wait();
  ASSERT_TRUE(r.has_value());  // the task finished; its value is an error
  EXPECT_EQ(r->error(), "No model loaded");
}

TEST(Tasks, AbortedTaskReportsCancelled) {
  std::atomic<bool> after_sleep{false};
  // The captures live in the closure, not in the coroutine frame, so spawn has to keep the closure
  // alive until the task ends.
  auto h = spawn([&]() -> Task<void> {
    co_await sleep_for(60s);
    after_sleep = true;
  });
  std::this_thread::sleep_for(20ms);
  h.abort();
  auto r = h.wait_for(5s);
  ASSERT_TRUE(r.has_value()) << "abort did not end the sleep";
  // The outer layer said the wait ended in time; this inner one says how the task ended.
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().cancelled());
  EXPECT_EQ(r->error().display(), "task was cancelled");
  EXPECT_FALSE(after_sleep);
}

TEST(Tasks, AbortBeforeBlockingWorkStartsMeansItNeverRuns) {
  Runtime rt(2, 1);
  std::atomic<bool> release{false};
  std::atomic<bool> ran{false};
  // Occupy the pool's only thread so the second job has to queue.
  auto first = rt.spawn_blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto h = rt.spawn_blocking([&] { ran = true; });
  // The abort must come before the release: once the only pool thread is free it could take this
  // job and set ran.
  h.abort();
  release = true;
  EXPECT_FALSE(h.wait().has_value());
  EXPECT_EQ(h.status(), TaskStatus::Cancelled);
  EXPECT_FALSE(ran);
  // The abort touched only the queued job. This wait also keeps release alive until the spinning
  // job has stopped reading it.
  EXPECT_TRUE(first.wait().has_value());
}

TEST(Tasks, ThrowingTaskReportsCrashedAndTheRuntimeGoesOn) {
  auto h = spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  });
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().crashed());
  EXPECT_EQ(r.error().display(), "task panicked: boom");

  auto b = spawn_blocking([]() -> int { throw std::logic_error("bad"); });
  EXPECT_EQ(b.wait().error().display(), "task panicked: bad");

  // A crash inside awaited blocking work reaches the awaiting task as its own crash.
  auto nested = spawn([]() -> Task<int> { co_return co_await blocking([]() -> int { throw std::runtime_error("deep"); }); });
  // The prefix appears twice because the blocking work's crash text becomes the message of the
  // awaiting task's crash.
  EXPECT_EQ(nested.wait().error().display(), "task panicked: task panicked: deep");

  EXPECT_EQ(spawn([]() -> Task<int> { co_return 1; }).wait().value(), 1);
}

TEST(Tasks, JoinFromAnotherTask) {
  auto inner = spawn([]() -> Task<int> {
    co_await sleep_for(5ms);
    co_return 7;
  });
  // Capturing the handle by value lets the outer task join while the test still holds its own
  // copy.
  auto outer = spawn([inner]() -> Task<int> {
    auto r = co_await inner.join();
    co_return r.value() * 6;
  });
  EXPECT_EQ(outer.wait().value(), 42);
}

TEST(Tasks, SleepFollowsTheFakeClock) {
  testing::ScopedFakeClock fake;
  std::atomic<int> fired{0};
  auto h = run_after(500ms, [&] { fired++; });
  // Without this wait the clock could move before the task sleeps, and the 499 ms would not count
  // towards its 500 ms.
  ASSERT_TRUE(fake->wait_for_sleepers(1));
  fake->advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired, 0);
  fake->advance(1ms);
  ASSERT_TRUE(h.wait_for(5s).has_value());
  EXPECT_EQ(fired, 1);

  // Abort still ends a fake sleep at once.
  auto sleeping = spawn([]() -> Task<void> { co_await sleep_for(1h); });
  ASSERT_TRUE(fake->wait_for_sleepers(1));
  // The fake clock is not advanced here, so only the abort can end the one-hour sleep.
  sleeping.abort();
  auto r = sleeping.wait_for(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sleeping.status(), TaskStatus::Cancelled);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndAwaitingLockGetsItAfterRelease) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(m.try_lock().has_value());

  std::atomic<bool> acquired{false};
  auto waiter = spawn([&]() -> Task<void> {
    auto g = co_await m.lock();
    acquired = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(acquired);
  held->unlock();
  ASSERT_TRUE(waiter.wait_for(5s).has_value());
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(m.is_locked());  // the waiter's guard went with its task

  // A blocking waiter on a plain thread is served in turn too.
  auto g = m.lock_blocking();
  std::atomic<bool> second{false};
  std::thread t([&] {
    auto g2 = m.lock_blocking();
    second = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second);
  g.unlock();
  t.join();
  EXPECT_TRUE(second);
  // The thread's guard ended with its lambda, before join() returned, so the mutex must be free
  // again.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ManyTasksSerialise) {
  AsyncMutex m;
  // A plain int on purpose: the mutex alone guards it. Two overlapping tasks could both read 7 and
  // both write 8, and the total would end below 50.
  int counter = 0;
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 50; ++i) {
    hs.push_back(spawn([&]() -> Task<void> {
      auto g = co_await m.lock();
      int v = counter;
      // Suspending between the read and the write, with the guard held, gives other tasks a chance
      // to interleave if the lock did not hold across a suspension.
      co_await sleep_for(100us);
      counter = v + 1;
    }));
  }
  for (auto& h : hs) ASSERT_TRUE(h.wait().has_value());
  EXPECT_EQ(counter, 50);
}

}  // namespace
}  // namespace kelvra::core
