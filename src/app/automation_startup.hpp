#pragma once
// The automation the setup step registers: the store of jobs.json and watchers.json on the
// data folder, and the job queue filled from jobs.json, watching the application state's
// meeting flag, queue interrupt and model-loading lock, whose jobs the job runner runs; and the
// watched folders, whose jobs reach that queue once it is registered.

#include <memory>

#include "automation/startup_states.hpp"

namespace kelvra::models {
class ModelServices;
}

namespace kelvra::app {

// runner: what runs each job; null: the job runner over the registered application state
// (every job fails when none is registered), switching speech models through `models`
// (without them a job that names another streaming model fails).
std::shared_ptr<automation::AutomationStartup> make_automation_startup(
    std::shared_ptr<automation::JobRunner> runner = nullptr, std::shared_ptr<models::ModelServices> models = nullptr);

}  // namespace kelvra::app
