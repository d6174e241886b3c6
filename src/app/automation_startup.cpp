#include "app/automation_startup.hpp"

#include <utility>

#include "app_state/app_state.hpp"
#include "core/log.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::app {

namespace {

class AppAutomation final : public automation::AutomationStartup {
 public:
  explicit AppAutomation(std::shared_ptr<automation::JobRunner> runner) : runner_(std::move(runner)) {}

  std::shared_ptr<automation::AutomationStore> create_store() override {
    auto store = automation::new_automation_store();
    if (!store) {
      core::log_error(core::kRootTarget, "{}", store.error());
      return nullptr;
    }
    return std::move(*store);
  }

  std::shared_ptr<automation::WatcherState> create_watcher_state(std::weak_ptr<shell::Shell>) override {
    return std::make_shared<automation::WatcherState>();
  }

  void start_folder_watchers(automation::WatcherState&) override {}

  std::shared_ptr<automation::JobQueue> create_job_queue(std::weak_ptr<shell::Shell> weak,
                                                         std::shared_ptr<automation::AutomationStore> store) override {
    automation::QueueSignals signals;
    std::weak_ptr<core::EventSink> events;
    if (auto app = weak.lock()) {
      events = std::shared_ptr<core::EventSink>(app);
      if (auto state = app->state().try_get<app_state::AppState>()) {
        signals.meeting_mode_active = state->meeting_mode_active;
        signals.queue_interrupt = state->queue_interrupt;
        // Dictation's start and the model switch hold the lock while a model loads.
        std::weak_ptr<app_state::AppState> held = state;
        signals.model_loading = [held] {
          auto s = held.lock();
          return s && s->model_loading_lock.is_locked();
        };
      }
    }
    return automation::new_job_queue(std::move(events), std::move(store), std::move(signals), runner_);
  }

 private:
  std::shared_ptr<automation::JobRunner> runner_;
};

}  // namespace

std::shared_ptr<automation::AutomationStartup> make_automation_startup(std::shared_ptr<automation::JobRunner> runner) {
  return std::make_shared<AppAutomation>(std::move(runner));
}

}  // namespace kelvra::app
