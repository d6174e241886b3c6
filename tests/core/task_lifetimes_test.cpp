// Lifetimes and cancellation in the task runtime: the forms that are safe to write inside a
// co_await, handles that go away before their task ends, aborts of tasks that wait, the
// owning-thread rule of slot guards, and the orderly shutdown.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "core/thread_checks.hpp"

namespace kelvra::core {
namespace {

using namespace std::chrono_literals;

// Counts constructions and destructions: a temporary destroyed twice shows as one more
// destruction than construction.
struct Tally {
  std::atomic<int> made{0};
  std::atomic<int> gone{0};
};

struct Counted {
  std::shared_ptr<Tally> tally;
  std::string payload = std::string(64, 'p');  // on the heap: a double free shows under ASan
  explicit Counted(std::shared_ptr<Tally> t) : tally(std::move(t)) { tally->made++; }
  Counted(const Counted& o) : tally(o.tally), payload(o.payload) { tally->made++; }
  Counted(Counted&& o) noexcept : tally(o.tally), payload(std::move(o.payload)) { tally->made++; }
  ~Counted() { tally->gone++; }
};

TEST(TaskForms, TheApprovedFormsDestroyEveryObjectOnce) {
  auto tally = std::make_shared<Tally>();
  auto h = spawn([tally]() -> Task<std::string> {
    std::string out;
    // 1. Blocking work capturing by reference only.
    Counted local(tally);
    out += co_await blocking([&] { return local.payload.substr(0, 1); });
    // 2. Owning captures: the work is named before the co_await.
    auto work = [c = Counted(tally), s = std::string(80, 's')] { return c.payload.substr(0, 1) + s.substr(0, 1); };
    out += co_await blocking(std::move(work));
    // 3. A task's handle named first; the wait holds its own share of the task's state.
    auto body = [c = Counted(tally)]() -> Task<std::string> {
      co_await sleep_for(1ms);
      co_return c.payload.substr(0, 1);
    };
    auto inner = spawn(std::move(body));
    auto r = co_await inner.join();
    out += r.value();
    co_return out;
  });
  auto r = h.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().display();
  EXPECT_EQ(**r, "ppsp");
  // The spawned task's body (and its captures) are released with the task's frame.
  for (int i = 0; i < 200 && tally->gone.load() != tally->made.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tally->made.load(), tally->gone.load());
}

TEST(TaskHandles, JoinOutlivesTheHandleItWasCalledOn) {
  std::atomic<bool> release{false};
  auto waiter = spawn([&]() -> Task<int> {
    std::optional<TaskHandle<int>> handle = spawn([&]() -> Task<int> {
      while (!release) co_await sleep_for(1ms);
      co_return 7;
    });
    auto joining = handle->join();
    handle.reset();  // the only handle is gone before the awaited task ends
    auto r = co_await std::move(joining);
    co_return r.value() * 6;
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  auto r = waiter.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value(), 42);
}

TEST(TaskCancellation, AbortReachesATaskWaitingForTheMutexOrForAnotherTask) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> got_lock{false};
  auto locker = spawn([&]() -> Task<void> {
    auto g = co_await m.lock();
    got_lock = true;
  });
  auto sleeper = spawn([]() -> Task<int> {
    co_await sleep_for(1h);
    co_return 1;
  });
  std::atomic<bool> joined{false};
  auto joiner = spawn([&]() -> Task<void> {
    auto r = co_await sleeper.join();
    (void)r;
    joined = true;
  });
  std::this_thread::sleep_for(30ms);

  locker.abort();
  joiner.abort();
  auto lr = locker.wait_for(5s);
  auto jr = joiner.wait_for(5s);
  ASSERT_TRUE(lr.has_value()) << "abort did not reach the lock wait";
  ASSERT_TRUE(jr.has_value()) << "abort did not reach the join";
  EXPECT_TRUE(!lr->has_value() && lr->error().cancelled());
  EXPECT_TRUE(!jr->has_value() && jr->error().cancelled());
  EXPECT_EQ(sleeper.status(), TaskStatus::Running);  // only the waiter was aborted

  // The aborted waiter left the queue: releasing the lock frees it, and nobody takes it.
  held->unlock();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got_lock);
  EXPECT_FALSE(joined);
  EXPECT_FALSE(m.is_locked());
  // A later waiter is still served.
  auto next = spawn([&]() -> Task<bool> {
    auto g = co_await m.lock();
    co_return g.owns_lock();
  });
  EXPECT_TRUE(next.wait_for(5s).value().value());
  sleeper.abort();
  EXPECT_TRUE(sleeper.wait_for(5s).has_value());
}

TEST(TaskCancellation, AbortWaitsForRunningBlockingWorkThatUsesTheTasksLocals) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> after{false};
  auto h = spawn([&]() -> Task<void> {
    std::vector<int> locals(1000, 1);
    int sum = co_await blocking([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      int s = 0;
      for (int v : locals) s += v;  // the frame must still be there
      return s;
    });
    (void)sum;
    after = true;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  h.abort();
  EXPECT_FALSE(h.wait_for(50ms).has_value()) << "the task ended while its work still ran";
  release = true;
  auto r = h.wait_for(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(!r->has_value() && r->error().cancelled());
  EXPECT_FALSE(after);
}

TEST(SlotGuardDeathTest, AGuardReleasedOnAnotherThreadTripsTheCheck) {
  if (!kThreadChecks) GTEST_SKIP() << "built without thread checks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Slot<int> slot("typing_active", 0);
        auto guard = slot.acquire();
        std::thread other([g = std::move(guard)]() mutable { g.unlock(); });
        other.join();
      },
      "guard of slot 'typing_active' released on another thread");
}

// A process that still has tasks of every kind running when it leaves: sleeping, waiting for
// a lock, joining another task, awaiting blocking work, and blocking work itself.
void leave_with_running_tasks() {
  auto m = std::make_shared<AsyncMutex>();
  auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(m->try_lock());
  std::vector<TaskHandle<void>> tasks;
  auto sleeper = spawn([]() -> Task<void> { co_await sleep_for(1h); });
  tasks.push_back(sleeper);
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn([m]() -> Task<void> {
      auto g = co_await m->lock();
      co_await sleep_for(1h);
    }));
  }
  tasks.push_back(spawn([sleeper]() -> Task<void> { (void)co_await sleeper.join(); }));
  tasks.push_back(spawn([]() -> Task<void> {
    co_await blocking([] { std::this_thread::sleep_for(30ms); });
    co_await sleep_for(1h);
  }));
  tasks.push_back(spawn_blocking([] { std::this_thread::sleep_for(20ms); }));
  std::this_thread::sleep_for(5ms);
  if (!shutdown_runtime(5s)) std::_Exit(3);
  for (auto& t : tasks) {
    if (!t.is_finished()) std::_Exit(4);
  }
  // Work offered after the end is refused, not run.
  if (spawn([]() -> Task<void> { co_return; }).status() != TaskStatus::Cancelled) std::_Exit(5);
  std::exit(0);
}

TEST(RuntimeShutdownDeathTest, LeavingWithRunningTasksEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; ++run) {
    EXPECT_EXIT(leave_with_running_tasks(), ::testing::ExitedWithCode(0), "") << "run " << run;
  }
}

}  // namespace
}  // namespace kelvra::core
