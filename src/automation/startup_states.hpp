#pragma once
// The three automation states that the start-up registers with the window shell: the store
// of jobs.json and watchers.json, the watched folders with their watchers, and the job queue
// (filled from jobs.json; its worker starts only when the user interface asks). Placeholders
// of the types until the automation lands; the start-up reaches them through
// AutomationStartup.

#include <memory>

namespace kelvra::shell {
class Shell;
}

namespace kelvra::automation {

struct AutomationStore {};
struct WatcherState {};
struct JobQueue {};

class AutomationStartup {
 public:
  virtual ~AutomationStartup() = default;
  virtual std::shared_ptr<AutomationStore> create_store() = 0;
  virtual std::shared_ptr<WatcherState> create_watcher_state(std::weak_ptr<shell::Shell> app) = 0;
  // Watches every enabled folder (scanning those that ask for it); failures are logged.
  virtual void start_folder_watchers(WatcherState& watchers) = 0;
  // Queues the stored jobs that are queued, and those left processing (queued again).
  virtual std::shared_ptr<JobQueue> create_job_queue(std::weak_ptr<shell::Shell> app,
                                                     std::shared_ptr<AutomationStore> store) = 0;
};

// Until the automation lands: empty states, no folder watched.
class EmptyAutomation final : public AutomationStartup {
 public:
  std::shared_ptr<AutomationStore> create_store() override { return std::make_shared<AutomationStore>(); }
  std::shared_ptr<WatcherState> create_watcher_state(std::weak_ptr<shell::Shell>) override {
    return std::make_shared<WatcherState>();
  }
  void start_folder_watchers(WatcherState&) override {}
  std::shared_ptr<JobQueue> create_job_queue(std::weak_ptr<shell::Shell>, std::shared_ptr<AutomationStore>) override {
    return std::make_shared<JobQueue>();
  }
};

}  // namespace kelvra::automation
