/*
 * Wraps a credential store so that a limited call waits only so long for its answer. Such a call
 * runs on a detached thread that puts its result in a shared Answer, where the caller waits for
 * it; a call that is not limited goes straight to the inner store on the caller's own thread. One
 * read can also be started early, and a later read of that name takes over its Answer. Pending,
 * shared by the store and its threads, records that a timed-out call still runs.
 */
#include "platform/time_limited_credential_store.hpp"

#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kelvra::platform {
namespace {

// Static initialisation runs on the thread that starts the process.
const std::thread::id kMainThread = std::this_thread::get_id();

using ReadAnswer = std::expected<std::optional<std::string>, std::string>;

class TimeLimitedStore final : public TimeLimitedCredentialStore {
 public:
  TimeLimitedStore(std::shared_ptr<CredentialStore> inner, std::chrono::milliseconds limit,
                   std::function<bool()> limited_here)
      : inner_(std::move(inner)), limit_(limit), limited_here_(std::move(limited_here)),
        pending_(std::make_shared<Pending>()) {}

  ReadAnswer read(std::string_view name) override {
    // A read started ahead is waited for even when this call is not limited: it already runs on
    // another thread, and asking the inner store as well would read twice.
    if (auto ahead = take_ahead(name)) {
      if (!limited()) return wait(*ahead);
      return wait_within_limit(ahead);
    }
    // The operation owns a copy of the name, because it may still run after the caller has given
    // up and the view has ended.
    return call([name = std::string(name)](CredentialStore& s) { return s.read(name); });
  }
  std::expected<void, std::string> write(std::string_view name, std::string_view secret) override {
    drop_ahead(name);
    return call([name = std::string(name), secret = std::string(secret)](CredentialStore& s) {
      return s.write(name, secret);
    });
  }
  std::expected<void, std::string> remove(std::string_view name) override {
    drop_ahead(name);
    return call([name = std::string(name)](CredentialStore& s) { return s.remove(name); });
  }

  void read_ahead(std::string_view name) override {
    std::lock_guard lock(ahead_mutex_);
    // There is one slot: while a read of one name is held here, a request for another is ignored,
    // and that name is read in the ordinary way when needed.
    if (ahead_) return;
    // A read that cannot be started now is asked for again when it is needed.
    if (auto started = start([name = std::string(name)](CredentialStore& s) { return s.read(name); })) {
      ahead_ = std::move(*started);
      ahead_name_ = std::string(name);
    }
  }

 private:
  // Whether a call that ran out of time is still running.
  struct Pending {
    std::mutex mutex;
    bool running = false;
  };

  template <class R>
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<R> value;
    bool abandoned = false;  // under Pending's mutex
  };

  bool limited() const { return limited_here_ ? limited_here_() : on_process_main_thread(); }

  template <class F>
  auto call(F op) -> decltype(op(std::declval<CredentialStore&>())) {
    if (!limited()) return op(*inner_);
    {
      std::lock_guard lock(pending_->mutex);
      if (pending_->running) return std::unexpected(std::string(kCredentialStoreNoAnswer));
    }
    auto answer = start(std::move(op));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return wait_within_limit(*answer);
  }

  // Runs the call on a thread of its own; its answer is kept for whoever waits for it.
  template <class F, class R = std::invoke_result_t<F&, CredentialStore&>>
  std::expected<std::shared_ptr<Answer<R>>, std::string> start(F op) {
    auto answer = std::make_shared<Answer<R>>();
    try {
      // The thread holds its own shares of the inner store, the flag and the answer and does not
      // capture this, so it can outlive both the waiting caller and the store object.
      std::thread([inner = inner_, pending = pending_, answer, op = std::move(op)]() mutable {
        std::optional<R> got;
        try {
          got.emplace(op(*inner));
        } catch (const std::exception& e) {
          got.emplace(std::unexpected(std::string("the credential store failed: ") + e.what()));
        } catch (...) {
          got.emplace(std::unexpected(std::string("the credential store failed")));
        }
        {
          std::lock_guard lock(answer->mutex);
          answer->value = std::move(got);
        }
        answer->cv.notify_all();
        // The value must be stored before abandoned is looked at. A waiter giving up holds this
        // mutex while it looks for the value: either it finds one and leaves the flag alone, or it
        // marks the answer and the flag is cleared here afterwards.
        std::lock_guard lock(pending->mutex);
        if (answer->abandoned) pending->running = false;
      }).detach();
    } catch (const std::exception& e) {
      return std::unexpected(std::string("the credential store could not be asked: ") + e.what());
    }
    return answer;
  }

  template <class R>
  static R wait(Answer<R>& answer) {
    std::unique_lock lock(answer.mutex);
    answer.cv.wait(lock, [&] { return answer.value.has_value(); });
    return std::move(*answer.value);
  }

  // With a limit of 2000 ms, an answer after 1500 ms is returned; a call that takes 5000 ms gives
  // the error at 2000 ms and sets running, which its own thread clears at the end.
  template <class R>
  R wait_within_limit(const std::shared_ptr<Answer<R>>& answer) {
    std::unique_lock lock(answer->mutex);
    if (answer->cv.wait_for(lock, limit_, [&] { return answer->value.has_value(); })) return std::move(*answer->value);
    lock.unlock();
    // Still running: later calls do not pile up behind it. If it ended in the meantime, the
    // flag it cleared stays cleared.
    std::lock_guard pending_lock(pending_->mutex);
    std::lock_guard answer_lock(answer->mutex);
    if (!answer->value) pending_->running = answer->abandoned = true;
    return std::unexpected(std::string(kCredentialStoreNoAnswer));
  }

  std::shared_ptr<Answer<ReadAnswer>> take_ahead(std::string_view name) {
    std::lock_guard lock(ahead_mutex_);
    if (!ahead_ || ahead_name_ != name) return nullptr;
    // Emptying the slot gives the answer to a single reader, which matters because waiting moves
    // the value out.
    return std::exchange(ahead_, nullptr);
  }

  void drop_ahead(std::string_view name) {
    std::lock_guard lock(ahead_mutex_);
    // Only this share is let go: a read still running goes on to its end and its result is unused.
    if (ahead_ && ahead_name_ == name) ahead_.reset();
  }

  std::shared_ptr<CredentialStore> inner_;
  std::chrono::milliseconds limit_;
  std::function<bool()> limited_here_;
  std::shared_ptr<Pending> pending_;
  std::mutex ahead_mutex_;
  std::shared_ptr<Answer<ReadAnswer>> ahead_;  // the read started ahead, not yet taken
  std::string ahead_name_;
};

}  // namespace

bool on_process_main_thread() { return std::this_thread::get_id() == kMainThread; }

std::shared_ptr<TimeLimitedCredentialStore> limit_on_main_thread(std::shared_ptr<CredentialStore> inner,
                                                                std::chrono::milliseconds limit,
                                                                std::function<bool()> limited_here) {
  return std::make_shared<TimeLimitedStore>(std::move(inner), limit, std::move(limited_here));
}

}  // namespace kelvra::platform
