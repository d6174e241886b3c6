#pragma once
// The three automation states that the start-up registers with the window shell: the store
// of jobs.json and watchers.json, the watched folders with their watchers, and the job queue
// (filled from jobs.json; its worker starts only when the user interface asks). The start-up
// reaches them through AutomationStartup.

#include <expected>
#include <memory>
#include <string>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "automation/watcher.hpp"
#include "core/error.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::automation {

class AutomationStartup {
 public:
  virtual ~AutomationStartup() = default;
  // Null when the data folder cannot be made: the start-up then stops.
  virtual std::shared_ptr<AutomationStore> create_store() = 0;
  virtual std::shared_ptr<WatcherState> create_watcher_state(std::weak_ptr<shell::Shell> app) = 0;
  // Watches every enabled folder (scanning those that ask for it); a folder that cannot be
  // watched is logged and skipped. An error (kCreateWatcherFailed) when the file-system
  // watcher itself cannot be made: the start-up then stops.
  virtual core::TextResult<> start_folder_watchers(WatcherState& watchers) = 0;
  // Queues the stored jobs that are queued, and those left processing (queued again).
  virtual std::shared_ptr<JobQueue> create_job_queue(std::weak_ptr<shell::Shell> app,
                                                     std::shared_ptr<AutomationStore> store) = 0;
};

}  // namespace kelvra::automation
