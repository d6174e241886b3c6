/*
 * Checks how a command call gets its answer: taken by a handler, declined, or cut short by an
 * exception. The tests pass out a resolver whose callback appends to a list, answer it directly or
 * send it through dispatch_invocation, then read the list to see what arrived. The callback holds
 * a plain pointer to the Answers object, so that object has to outlive any answer.
 */
#include "window-shell/command_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra::shell {
namespace {

// The mutex covers answers arriving from several threads; the tests read the list without it,
// after those threads are joined.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> list;
  Resolver resolver() {
    return Resolver([this](bool ok, std::string json) {
      std::lock_guard lk(mutex);
      list.emplace_back(ok, std::move(json));
    });
  }
};

TEST(Resolver, OnlyTheFirstAnswerOfAllCopiesIsDelivered) {
  Answers answers;
  Resolver r = answers.resolver();
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([copy = r, i, &delivered] {
      // Odd threads resolve and even ones reject, four of each. Either kind may win the race, so
      // the count is checked and not the text.
      if (i % 2 ? copy.resolve("1") : copy.reject_text("no")) ++delivered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(answers.list.size(), 1u);
  EXPECT_TRUE(r.answered());
  EXPECT_FALSE(r.resolve("2"));
}

TEST(Resolver, ErrorTextsTravelAsJsonStrings) {
  Answers answers;
  answers.resolver().reject_text("bad \"args\"\n");
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_FALSE(answers.list[0].first);
  // The outer quotes belong to the JSON text, and the newline arrives as a backslash and an n.
  EXPECT_EQ(answers.list[0].second, R"("bad \"args\"\n")");
}

TEST(DispatchInvocation, CallsNoHandlerTakesAreAnsweredNotFound) {
  struct Case {
    const char* name;
    InvokeHandler handler;
  };
  const Case cases[] = {
      {"no handler", nullptr},
      {"declined", [](Invocation) { return false; }},
  };
  for (const auto& c : cases) {
    Answers answers;
    dispatch_invocation(c.handler, Invocation{"main", "get_nothing", "{}", answers.resolver()});
    ASSERT_EQ(answers.list.size(), 1u) << c.name;
    EXPECT_FALSE(answers.list[0].first) << c.name;
    EXPECT_EQ(answers.list[0].second, "\"Command get_nothing not found\"") << c.name;
  }
}

TEST(DispatchInvocation, TheHandlerAnswersWhatItTakesEvenLater) {
  Answers answers;
  Resolver kept;
  dispatch_invocation(
      [&](Invocation inv) {
        EXPECT_EQ(inv.window_label, "editor");
        EXPECT_EQ(inv.command, "echo");
        kept = inv.resolver;
        return true;
      },
      Invocation{"editor", "echo", R"({"a":1})", answers.resolver()});
  // An answer sent by the dispatcher here would use up the resolver, and the later resolve would
  // be lost.
  EXPECT_TRUE(answers.list.empty()) << "a taken call is the handler's to answer";
  kept.resolve(R"({"a":1})");
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0], (std::pair<bool, std::string>{true, R"({"a":1})"}));
}

TEST(DispatchInvocation, AHandlerThatThrowsStillAnswers) {
  Answers answers;
  dispatch_invocation([](Invocation) -> bool { throw std::runtime_error("boom"); },
                      Invocation{"main", "explode", "{}", answers.resolver()});
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_FALSE(answers.list[0].first);
}

}  // namespace
}  // namespace kelvra::shell
