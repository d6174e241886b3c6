#pragma once
// The meeting command that has its body here: loading the current speech model into the
// transcriber pool before a meeting starts, so that the start does not wait for it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "state/preferences.hpp"

namespace kelvra::models {
class ModelServices;
}
namespace kelvra::recognizers {
class TranscriberPool;
}

namespace kelvra::commands {

inline constexpr std::string_view kMeetingCommandsTarget = "nuvrel_kelvra::commands::recording::meeting";
inline constexpr std::string_view kNoModelForMeeting = "No model loaded - please select a transcription model first";

// What the preparation takes of the application state; the caller keeps it alive while the
// task runs.
struct MeetingPreparation {
  core::AsyncMutex& model_loading_lock;
  core::Slot<std::optional<std::string>>& current_model;
  core::SharedSlot<recognizers::TranscriberPool> pool;
  state::Preferences preferences;
  models::ModelServices* models = nullptr;  // null: no model is known
};

// "Meeting mode ready: <model id>", holding the model-loading lock throughout.
core::Task<core::TextResult<std::string>> prepare_meeting_mode(MeetingPreparation context);

}  // namespace kelvra::commands
