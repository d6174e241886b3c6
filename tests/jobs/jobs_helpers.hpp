#pragma once
// What the job tests share: a job's task run to its end from the test's thread, and a job
// context over a recording sink.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "automation/queue.hpp"
#include "core/tasks.hpp"
#include "support/recording_event_sink.hpp"

namespace kelvra::jobs::testing {

// Runs the task body on the runtime and waits for its value.
template <class F>
auto run_task(F body) {
  auto handle = core::spawn(std::move(body));
  auto result = handle.wait();
  EXPECT_TRUE(result.has_value()) << "the task did not finish";
  return std::move(*result);
}

struct ContextFixture {
  std::shared_ptr<kelvra::testing::RecordingEventSink> sink = std::make_shared<kelvra::testing::RecordingEventSink>();
  automation::QueueSignals signals;
  automation::CurrentJobSlot current = core::make_shared_slot<std::optional<records::Job>>("current_job");
  automation::JobContext context() const { return {sink, current, signals}; }
};

}  // namespace kelvra::jobs::testing
