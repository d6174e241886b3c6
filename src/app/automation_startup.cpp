#include "app/automation_startup.hpp"

#include <utility>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "jobs/runner.hpp"
#include "paths/app_paths.hpp"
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

  // The watcher's host has a store object of its own on the data folder, and finds the job
  // queue when it needs one: the queue is registered after the watching starts.
  std::shared_ptr<automation::WatcherState> create_watcher_state(std::weak_ptr<shell::Shell> weak) override {
    std::weak_ptr<core::EventSink> events;
    if (auto app = weak.lock()) events = std::shared_ptr<core::EventSink>(app);
    auto store = std::make_shared<automation::AutomationStore>(paths::app_data_dir());
    auto host = std::make_shared<automation::WatcherHost>(
        std::move(events), std::move(store), [weak]() -> std::shared_ptr<automation::JobQueue> {
          auto app = weak.lock();
          return app ? app->state().try_get<automation::JobQueue>() : nullptr;
        });
    return automation::new_watcher_state(std::move(host));
  }

  // A folder that cannot be watched is logged and skipped; without a file-system watcher the
  // start-up stops.
  core::TextResult<> start_folder_watchers(automation::WatcherState& watchers) override {
    return automation::start_folder_watchers(watchers);
  }

  std::shared_ptr<automation::JobQueue> create_job_queue(std::weak_ptr<shell::Shell> weak,
                                                         std::shared_ptr<automation::AutomationStore> store) override {
    automation::QueueSignals signals;
    std::weak_ptr<core::EventSink> events;
    auto runner = runner_;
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
        if (!runner) runner = std::make_shared<jobs::Runner>(state, jobs::default_job_environment(app));
      }
    }
    // Without a registered state the program's runner fails each job ("The application state
    // is gone").
    if (!runner) runner = std::make_shared<jobs::Runner>(std::weak_ptr<app_state::AppState>(), jobs::default_job_environment());
    return automation::new_job_queue(std::move(events), std::move(store), std::move(signals), std::move(runner));
  }

 private:
  std::shared_ptr<automation::JobRunner> runner_;
};

}  // namespace

std::shared_ptr<automation::AutomationStartup> make_automation_startup(std::shared_ptr<automation::JobRunner> runner) {
  return std::make_shared<AppAutomation>(std::move(runner));
}

}  // namespace kelvra::app
