/*
 * Keeps loaded models in one map and the named streams that run on them in another, tied together
 * by the model key each stream stores. The key joins the model id with a hash of the streaming
 * parameters, so one model under two parameter sets is loaded twice. A stream can be made in one
 * call that loads its model if needed, or by loading outside the lock, inserting the result and
 * then creating the stream. Removing a stream leaves its model cached until an unload or a release
 * of the pin drops it.
 */
#include "core/error.hpp"
#include "recognizers/transcriber_pool.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "recognizers/streaming_config.hpp"
#include "state/preferences.hpp"

namespace kelvra::recognizers {

namespace fs = std::filesystem;

namespace {

std::string hash_text(const records::StreamingParams& params) {
  return fmt::format("{:016x}", state::streaming_params_hash(params));
}

core::TextResult<fs::path> existing_model_path(const ModelInfo& model) {
  fs::path path = final_model_path(model);
  std::error_code ec;
  (void)fs::status(path, ec);
  // The error-code overloads keep the check from throwing. A path that cannot be examined, for
  // instance for lack of permission, gets the same message as an absent one.
  if (ec || !fs::exists(path, ec))
    return std::unexpected(
        fmt::format("ASR model '{}' not found at {}. Please re-download the model.", model.id, path.string()));
  return path;
}

}  // namespace

// The values are placed by position, so their order must follow the fields of StreamVadSettings.
// Three of them are adjacent bools, and swapping those would still compile.
StreamVadSettings stream_vad_settings(const state::VadPrefs& vad, const state::ModelPrefs& models) {
  return StreamVadSettings{vad.vad_threshold_ms,      vad.vad_min_speech_duration,    vad.vad_enabled,
                           models.turn_detection_enabled, models.force_endpoint_reset, vad.vad_silence_padding_ms};
}

core::TextResult<StreamVadSettings> stream_vad_settings(const core::SharedSlot<state::VadPrefs>& vad,
                                                        const core::SharedSlot<state::ModelPrefs>& models) {
  auto vad_prefs = core::lock_or_text(vad);
  if (!vad_prefs) return std::unexpected(std::move(vad_prefs.error()));
  // The first guard is still held here, so the two sections are read together; code that takes
  // both locks in the opposite order could deadlock with this.
  auto model_prefs = core::lock_or_recover(models);
  return stream_vad_settings(*vad_prefs.value(), *model_prefs);
}

// The hash is zero-padded to a fixed width: id "a" with hash 255 gives "a:00000000000000ff".
std::string pool_model_key(std::string_view model_id, std::uint64_t params_hash) {
  return fmt::format("{}:{:016x}", model_id, params_hash);
}

std::string pool_model_key(std::string_view model_id, const records::StreamingParams& params) {
  return pool_model_key(model_id, state::streaming_params_hash(params));
}

// Two threads may load the same key at once, as nothing here looks at a pool; insert_loaded_model
// then settles which copy stays.
core::TextResult<LoadedModel> load_model_outside_lock(const ModelInfo& model, const records::StreamingParams& params) {
  std::string key = pool_model_key(model.id, params);
  auto path = existing_model_path(model);
  if (!path) return std::unexpected(std::move(path.error()));
  core::log_info(kPoolTarget, "[Pool] Loading model outside lock: {} with params hash {}", model.id, hash_text(params));
  auto created = create_online_recognizer(*path, params);
  if (!created) return std::unexpected(std::move(created.error()));
  return LoadedModel{std::move(key), std::move(*created)};
}

// An unknown key gives no value, but an entry made by add_model gives a value holding a null
// handle, so a caller has to test both.
std::optional<ModelHandle> TranscriberPool::get_model(const std::string& key) const {
  auto it = models_.find(key);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

// The pointer survives inserts of other streams, because the map does not move its elements, but
// not the removal of this one.
PoolStream* TranscriberPool::get_stream_mut(const std::string& name) {
  auto it = streams_.find(name);
  return it == streams_.end() ? nullptr : &it->second;
}

// Extracting the node moves the stream out, so its destructor runs where the caller drops it and
// not inside the pool.
std::optional<PoolStream> TranscriberPool::remove_stream(const std::string& name) {
  auto node = streams_.extract(name);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

core::TextResult<> TranscriberPool::create_stream(const std::string& name, const std::string& model_key,
                                                                bool background, const StreamVadSettings& vad,
                                                                std::shared_ptr<TurnDetector> turn_detector) {
  if (streams_.contains(name)) return std::unexpected(fmt::format("Stream '{}' already exists", name));
  auto model = models_.find(model_key);
  // A bookkeeping entry with a null handle is refused just like a missing model, since there is no
  // engine to run on.
  if (model == models_.end() || !model->second) return std::unexpected(fmt::format("Model '{}' not loaded", model_key));
  auto recognizer = std::make_unique<StreamingRecognizer>(model->second, std::move(turn_detector));
  recognizer->set_vad_endpointing(vad.enabled);
  recognizer->set_silence_threshold_ms(vad.threshold_ms);
  recognizer->set_min_speech_duration(vad.min_speech_duration);
  recognizer->set_turn_detection(vad.turn_detection);
  recognizer->set_forced_reset(vad.forced_reset);
  recognizer->set_silence_padding_ms(vad.silence_padding_ms);
  core::log_info(kPoolTarget, "[Pool] Created stream '{}' using model '{}' (VAD: {})", name, model_key, vad.enabled);
  streams_.emplace(name, PoolStream{std::move(recognizer), model_key, background, std::nullopt});
  return {};
}

core::TextResult<> TranscriberPool::create_stream_with_model(const std::string& name, const ModelInfo& model,
                                                                           const records::StreamingParams& params,
                                                                           bool background, const StreamVadSettings& vad,
                                                                           std::shared_ptr<TurnDetector> turn_detector) {
  // Unlike in create_stream, an existing name is a success here: the running stream keeps its
  // model and settings, and the ones passed in are ignored.
  if (streams_.contains(name)) {
    core::log_info(kPoolTarget, "[Pool] Stream '{}' already exists", name);
    return {};
  }
  const std::string key = pool_model_key(model.id, params);
  if (models_.contains(key)) {
    core::log_info(kPoolTarget, "[Pool] Reusing cached model: {}", key);
  } else {
    core::log_info(kPoolTarget, "[Pool] Loading new model: {} with params hash {}", model.id, hash_text(params));
    // This load runs while the caller holds the pool's lock, so other users of the pool wait for
    // it.
    auto path = existing_model_path(model);
    if (!path) return std::unexpected(std::move(path.error()));
    auto created = create_online_recognizer(*path, params);
    if (!created) return std::unexpected(std::move(created.error()));
    models_.emplace(key, std::move(*created));
  }
  return create_stream(name, key, background, vad, std::move(turn_detector));
}

std::string TranscriberPool::insert_loaded_model(const std::string& key, ModelHandle handle) {
  if (models_.contains(key)) {
    core::log_info(kPoolTarget, "[Pool] Model already present (loaded by another thread): {}", key);
    // Only the duplicate's share is dropped; the entry already in the map, and streams created
    // from it, stay as they are.
    handle.reset();
  } else {
    core::log_info(kPoolTarget, "[Pool] Inserting newly loaded model: {}", key);
    models_.emplace(key, std::move(handle));
  }
  return key;
}

bool TranscriberPool::model_in_use(const std::string& key) const {
  for (const auto& [name, stream] : streams_)
    if (stream.model_key == key) return true;
  return false;
}

bool TranscriberPool::pinned_variant(const std::string& key) const {
  // Every parameter variant of the pinned id ("<id>:<hash>"), not an id that merely starts
  // with it; a bare id stands for itself (bookkeeping entries).
  return pinned_ && (key == *pinned_ || key.starts_with(*pinned_ + ":"));
}

// keep is a full key and spares one variant, while the pin spares all variants of its id. An
// absent keep equals no key and so spares nothing.
std::size_t TranscriberPool::unload_unused_models(const std::optional<std::string>& keep) {
  std::set<std::string> chosen;
  for (const auto& [key, handle] : models_)
    if (!model_in_use(key) && key != keep && !pinned_variant(key)) chosen.insert(key);
  // Erasing waits until the scan is over, because removing an entry inside the range loop would
  // invalidate its iterator.
  for (const auto& key : chosen) {
    core::log_info(kPoolTarget, "[Pool] Unloading unused model: {}", key);
    models_.erase(key);
  }
  return chosen.size();
}

// Nothing is unloaded here; variants of the former pin merely lose their protection at the next
// unload.
void TranscriberPool::set_pinned_streaming_model(std::optional<std::string> model_id) {
  if (model_id != pinned_)
    core::log_info(kPoolTarget, "[Pool] Protected (pinned) streaming model set to: {}", core::debug_option(model_id));
  pinned_ = std::move(model_id);
}

bool TranscriberPool::release_pinned_model() {
  if (!pinned_) return false;
  // All variants are checked before one is erased, so the release is all or nothing: with two
  // loaded and one in use, both stay and so does the pin.
  for (const auto& [key, handle] : models_)
    if (pinned_variant(key) && model_in_use(key)) return false;
  for (auto it = models_.begin(); it != models_.end();) {
    if (pinned_variant(it->first))
      it = models_.erase(it);
    else
      ++it;
  }
  // The pin is cleared last because pinned_variant reads it during the erasing. This point is also
  // reached, with true, when no variant was loaded.
  pinned_.reset();
  return true;
}

std::vector<PoolStreamInfo> TranscriberPool::streams() const {
  std::vector<PoolStreamInfo> out;
  out.reserve(streams_.size());
  for (const auto& [name, stream] : streams_) {
    std::optional<std::chrono::steady_clock::time_point> last = stream.last_activity_override;
    // A real recogniser's own time wins; the override counts only for entries that have none.
    if (stream.recognizer) last = stream.recognizer->last_activity();
    out.push_back(PoolStreamInfo{name, last, stream.background});
  }
  // The map's order is unspecified, so sorting by name gives callers a stable list.
  std::ranges::sort(out, {}, &PoolStreamInfo::name);
  return out;
}

void TranscriberPool::pin_streaming_model(const std::string& key) {
  // A model already loaded under this key keeps its handle, since try_emplace leaves existing
  // entries alone.
  models_.try_emplace(key, nullptr);
  pinned_ = key;
}

void TranscriberPool::add_stream(PoolStreamInfo info, std::string model_key) {
  // This must come before the next line, which moves model_key away. That line also replaces a
  // stream of the same name, destroying its recogniser.
  models_.try_emplace(model_key, nullptr);
  streams_.insert_or_assign(info.name, PoolStream{nullptr, std::move(model_key), info.background, info.last_activity});
}

}  // namespace kelvra::recognizers
