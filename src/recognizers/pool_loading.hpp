// Bringing a model into the transcriber pool for a session that is about to start.
//
// Loading a model takes seconds: it runs on the blocking pool, outside the pool's lock, so
// that the audio threads of running sessions keep their pool. Two starts that race may both
// load the same model; the pool keeps the first and the second load is dropped.

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "recognizers/model_info.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "records/settings_parts.hpp"

namespace kelvra::recognizers {

struct PoolModel {
  std::string key;
  bool reused = false;  // the pool held it already
};

struct PoolLoadError {
  bool poisoned = false;  // the pool's lock was poisoned: `text` says so as it stands
  std::string text;       // otherwise the load's own failure, for the caller to introduce

  // The text for the user: a load failure after the caller's introduction.
  std::string message(std::string_view introduction) const {
    return poisoned ? text : std::string(introduction) + text;
  }
};

// `before_load` runs just before a load that is needed (not when the pool holds the model).
core::Task<std::expected<PoolModel, PoolLoadError>> load_into_pool(const core::SharedSlot<TranscriberPool>& pool,
                                                                  const ModelInfo& model,
                                                                  const records::StreamingParams& params,
                                                                  const std::function<void()>& before_load = {});

}  // namespace kelvra::recognizers
