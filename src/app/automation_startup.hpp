#pragma once
// The automation the setup step registers: the store of jobs.json and watchers.json on the
// data folder, and the job queue filled from jobs.json, watching the application state's
// meeting flag, queue interrupt and model-loading lock; and the watched folders, whose jobs
// reach that queue once it is registered.

#include <memory>

#include "automation/startup_states.hpp"

namespace kelvra::app {

// runner: what runs each job (null: every job fails, naming its kind, until the job kinds
// are built).
std::shared_ptr<automation::AutomationStartup> make_automation_startup(
    std::shared_ptr<automation::JobRunner> runner = nullptr);

}  // namespace kelvra::app
