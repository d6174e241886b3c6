/*
 * Runs a live mode's body on a named thread and passes its value back through an Outcome owned by
 * both thread and handle. The thread sets done last; finished() polls it, while join() waits for
 * the thread and then reads the value or panic text. Shared ownership lets a detached thread
 * finish writing after its handle is gone.
 */
#include "app_state/processing_thread.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/thread.hpp"

namespace kelvra::live {

struct ProcessingThread::Outcome {
  std::optional<ProcessingResult> value;
  std::string panic;
  std::atomic<bool> done{false};
};

ProcessingThread::ProcessingThread(std::thread thread, std::shared_ptr<Outcome> outcome)
    : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

core::TextResult<ProcessingThread> ProcessingThread::spawn(std::string name, Body body) {
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread t([name, body = std::move(body), outcome]() mutable {
      core::set_current_thread_name(name);
      core::run_guarded(name, [&] { outcome->value = body(); }, outcome->panic);
      // Pairs with the acquire load in finished(): a caller that sees true also sees the outcome
      // written before it.
      outcome->done.store(true, std::memory_order_release);
    });
    return ProcessingThread(std::move(t), std::move(outcome));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

ProcessingThread& ProcessingThread::operator=(ProcessingThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the process.
    detach();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

ProcessingThread::~ProcessingThread() { detach(); }

void ProcessingThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

bool ProcessingThread::finished() const { return !outcome_ || outcome_->done.load(std::memory_order_acquire); }

core::TextResult<ProcessingResult> ProcessingThread::join() {
  if (thread_.joinable()) thread_.join();
  // A moved-from handle has no Outcome and yields an empty result, not an error.
  if (!outcome_) return ProcessingResult{};
  if (!outcome_->value) return std::unexpected(outcome_->panic);
  return std::move(*outcome_->value);
}

}  // namespace kelvra::live
