// Tasks reach the main thread without holding a worker; what goes wrong there comes back as
// the caller's own error; a page call whose answer was dropped is still answered.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "core/thread_checks.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::shell::headless {
namespace {

using namespace std::chrono_literals;

TEST(OnMain, ATaskRunsWorkOnTheMainThreadAndGetsItsValueOrError) {
  auto shell = HeadlessShell::create();
  auto h = core::spawn([shell]() -> core::Task<std::string> {
    std::string seen;
    auto where = co_await shell->on_main([&] { return shell->is_main_thread(); });
    seen += (where && *where) ? "main;" : "elsewhere;";
    // Results that are already ShellResults are passed through as they are.
    auto refused = co_await shell->on_main([&]() -> ShellResult<int> { return shell_error("refused"); });
    seen += refused ? "?" : refused.error() + ";";
    // A throwing function is reported as itself, not as a loop that went away.
    auto thrown = co_await shell->on_main([&]() -> int { throw std::runtime_error("no such window"); });
    seen += thrown ? "?" : thrown.error();
    co_return seen;
  });
  auto r = h.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, "main;refused;main-thread call failed: no such window");

  // The blocking form reports a throwing function the same way.
  auto blocking = shell->run_on_main([]() -> int { throw std::logic_error("bad geometry"); });
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error(), "main-thread call failed: bad geometry");
}

TEST(OnMainDeathTest, TheBlockingFormIsRefusedOnARuntimeWorkerAndUnderASlotGuard) {
  if (!core::kThreadChecks) GTEST_SKIP() << "built without thread checks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto shell = HeadlessShell::create();
        auto h = core::spawn([shell]() -> core::Task<void> {
          (void)shell->run_on_main([] {});
          co_return;
        });
        (void)h.wait();
      },
      "run_on_main called on a task-runtime worker");
  EXPECT_DEATH(
      {
        auto shell = HeadlessShell::create();
        core::Slot<bool> typing("typing_active", false);
        auto guard = typing.acquire();
        (void)shell->run_on_main([] {});
      },
      "run_on_main called while holding a slot guard");
}

TEST(PageCalls, AResolverDroppedUnansweredRejectsItsCall) {
  auto shell = HeadlessShell::create();
  shell->set_invoke_handler([](Invocation inv) {
    // Taken, then forgotten: the last copy of the resolver goes with the invocation.
    return inv.command == "forgetful";
  });
  auto reply = shell->invoke("main", "forgetful");
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << "the page would wait for ever";
  auto r = reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"command forgetful ended without an answer\"");
}

}  // namespace
}  // namespace kelvra::shell::headless
