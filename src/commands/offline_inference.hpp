#pragma once
// Offline transcription from the pages: the file pickers, the probe for the offline model of
// a speech model's language, loading the offline recogniser and transcribing a WAV file with
// it. Nothing here changes the process's working folder: every path is made absolute first.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "speech-binding/offline_tolva.hpp"

namespace kelvra::app_state {
class AppState;
}
namespace kelvra::shell {
class Shell;
}

namespace kelvra::commands {

inline constexpr std::string_view kOfflineTarget = "nuvrel_kelvra::commands::offline_inference";
inline constexpr std::string_view kOfflineNotLoaded = "Offline model not loaded";
inline constexpr std::string_view kOfflineLoaded = "Model loaded successfully";

enum class PickerKind { Wav, Model, Silero, Audio, DiarizationModel, LanguageModel };
// The shell's open dialog for one file with the picker's filter; nothing when cancelled.
core::Task<std::optional<std::filesystem::path>> pick_offline_file(std::shared_ptr<shell::Shell> app, PickerKind kind);

// {"language","model_path","silero_path"} as compact JSON; never fails.
std::string probe_offline_models_in_downloads(app_state::AppState& state, std::string_view model_id);

core::Task<core::TextResult<std::string>> load_offline_model(std::shared_ptr<app_state::AppState> state,
                                                                       std::string model_path,
                                                                       std::optional<std::string> silero_path);
core::Task<core::TextResult<speech_binding::OfflineRecognizerResult>> transcribe_wav_offline(
    std::shared_ptr<app_state::AppState> state, std::string wav_path, std::optional<std::string> silero_path);

// The result's JSON form: {"text","lang","json","timestamps","tokens"}.
std::string offline_result_json(const speech_binding::OfflineRecognizerResult& result);

}  // namespace kelvra::commands
