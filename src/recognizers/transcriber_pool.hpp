#pragma once
// The loaded streaming models, each once per set of recogniser parameters, and the named
// streams that run on them. The caller holds the pool's slot lock for every operation except
// pool_model_key and load_model_outside_lock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "recognizers/model_info.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "recognizers/turn_detector.hpp"
#include "records/settings_parts.hpp"

namespace kelvra::state {
struct VadPrefs;
struct ModelPrefs;
}  // namespace kelvra::state

namespace kelvra::recognizers {

inline constexpr std::string_view kPoolTarget = "nuvrel_kelvra::transcriber_pool";

using ModelHandle = std::shared_ptr<const speech_binding::OnlineRecognizer>;

// The voice-activity and turn settings a new stream applies to its recogniser. The job queue
// passes zeros with `enabled` false.
struct StreamVadSettings {
  std::uint32_t threshold_ms = 0;
  float min_speech_duration = 0;  // seconds
  bool enabled = false;
  // The user's turn, reset and padding choices, applied as the stream is created.
  bool turn_detection = true;
  bool forced_reset = false;
  std::uint32_t silence_padding_ms = 100;
};

// The settings of a dictation, meeting or subtitles stream from the user's preferences (the
// caller holds prefs.vad, then prefs.models).
StreamVadSettings stream_vad_settings(const state::VadPrefs& vad, const state::ModelPrefs& models);

// The same, read under the two sections' locks in that order; a poisoned prefs.vad is the
// failure, prefs.models is read leniently.
core::TextResult<StreamVadSettings> stream_vad_settings(const core::SharedSlot<state::VadPrefs>& vad,
                                                        const core::SharedSlot<state::ModelPrefs>& models);

// What the housekeeping sees of one named stream.
struct PoolStreamInfo {
  std::string name;
  // The stream's last use; absent means it never counts as idle.
  std::optional<std::chrono::steady_clock::time_point> last_activity;
  // Created for an automation job (not a dictation, meeting, subtitles or replay stream).
  bool background = false;
};

struct PoolStream {
  std::unique_ptr<StreamingRecognizer> recognizer;  // null only for entries added by add_stream
  std::string model_key;
  bool background = false;
  std::optional<std::chrono::steady_clock::time_point> last_activity_override;
};

// "<id>:<hash as 16 lowercase hexadecimal digits>".
std::string pool_model_key(std::string_view model_id, const records::StreamingParams& params);
std::string pool_model_key(std::string_view model_id, std::uint64_t params_hash);

struct LoadedModel {
  std::string key;
  ModelHandle handle;
};

// Loads a recogniser without touching any pool; may run on any thread.
core::TextResult<LoadedModel> load_model_outside_lock(const ModelInfo& model, const records::StreamingParams& params);

class TranscriberPool {
 public:
  bool has_model(const std::string& key) const { return models_.contains(key); }
  std::optional<ModelHandle> get_model(const std::string& key) const;
  bool has_stream(const std::string& name) const { return streams_.contains(name); }
  PoolStream* get_stream_mut(const std::string& name);
  // Takes the stream out of the pool; the caller drops it (with its engine stream).
  std::optional<PoolStream> remove_stream(const std::string& name);

  core::TextResult<> create_stream(const std::string& name, const std::string& model_key, bool background,
                                                 const StreamVadSettings& vad, std::shared_ptr<TurnDetector> turn_detector);
  core::TextResult<> create_stream_with_model(const std::string& name, const ModelInfo& model,
                                                            const records::StreamingParams& params, bool background,
                                                            const StreamVadSettings& vad,
                                                            std::shared_ptr<TurnDetector> turn_detector);
  // The first insert for a key wins; returns the key either way.
  std::string insert_loaded_model(const std::string& key, ModelHandle handle);

  // Drops every model no stream uses, except `keep` and every variant of the pinned model.
  std::size_t unload_unused_models(const std::optional<std::string>& keep);
  void set_pinned_streaming_model(std::optional<std::string> model_id);
  const std::optional<std::string>& pinned_streaming_model() const { return pinned_; }

  // Releases every loaded variant of the pinned model that no stream uses and clears the
  // pin; the next recording loads it again. True when the pin was cleared.
  bool release_pinned_model();

  std::size_t stream_count() const { return streams_.size(); }
  std::size_t model_count() const { return models_.size(); }
  std::vector<PoolStreamInfo> streams() const;

  // Bookkeeping entries without an engine, for the housekeeping's tests.
  void add_model(const std::string& key) { models_.try_emplace(key, nullptr); }
  void pin_streaming_model(const std::string& key);
  void add_stream(PoolStreamInfo info, std::string model_key);

 private:
  bool model_in_use(const std::string& key) const;
  bool pinned_variant(const std::string& key) const;

  std::optional<std::string> pinned_;
  std::unordered_map<std::string, ModelHandle> models_;
  std::unordered_map<std::string, PoolStream> streams_;
};

}  // namespace kelvra::recognizers
