#pragma once
// Which offline model file transcribes a language, and which voice-activity model runs with
// it: the user's override when it exists and its metadata names no other language, else the
// registry's offline model of the language; the voice-activity file beside the model, else in
// the speech models' folder, else in the diarization folder, else fetched. Jobs and the files
// view both find them so; each logs under its own target and tag.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::core {
class EventSink;
}

namespace kelvra::models {

// Where the lookup's log lines go: the caller's target, each line opened by its tag.
struct OfflineLog {
  std::string_view target;
  std::string_view tag;
};

struct OfflineModelFiles {
  std::optional<std::filesystem::path> model;
  std::optional<std::filesystem::path> vad;  // only when found beside the override
};

// language: upper case. override_path: the preferences' offline model file, empty for none.
OfflineModelFiles resolve_offline_model(std::string_view override_path, const std::string& language, OfflineLog log);

// The language of the model with this id, upper case; "EN" (with a warning) when it is not listed.
std::string offline_target_language(std::string_view active_model_id, OfflineLog log);

// The voice-activity model: `beside` when given, else the places above, else fetched from
// vad_url into the speech models' folder ("system-log" lines to the sink tell of the fetch);
// none when the fetch fails, which the caller reports.
std::optional<std::filesystem::path> find_or_fetch_offline_vad(core::EventSink* sink,
                                                               std::optional<std::filesystem::path> beside,
                                                               const std::string& vad_url, OfflineLog log);

}  // namespace kelvra::models
