#pragma once
// The loaded recognizers and their named streams. Placeholder: the real pool replaces it and
// keeps this interface, which the idle housekeeping relies on.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::recognizers {

inline constexpr std::string_view kPoolTarget = "nuvrel_kelvra::recognizers::transcriber_pool";

// What the housekeeping sees of one named stream.
struct PoolStreamInfo {
  std::string name;
  // The stream's last use; absent means it never counts as idle.
  std::optional<std::chrono::steady_clock::time_point> last_activity;
  // Created for an automation job (not a dictation, meeting, subtitles or replay stream).
  bool background = false;
};

struct TranscriberPool {
  std::size_t stream_count() const { return streams_.size(); }
  std::size_t model_count() const { return models_.size(); }
  std::vector<PoolStreamInfo> streams() const;

  // Takes the stream out of the pool and releases it with its recognition-engine stream.
  bool remove_stream(const std::string& name);

  // Removes every loaded model that no stream uses, that is not the pinned streaming model
  // and that is not `keep`, logging "[Pool] Unloading unused model: <key>" for each; returns
  // how many went.
  std::size_t unload_unused_models(const std::optional<std::string>& keep);

  // Releases the pinned streaming model (the selected model's loaded recognizer) when no
  // stream uses it; the next recording loads it again. True when one was released.
  bool release_pinned_model();

  // Filling the pool (the real pool loads models and creates streams itself).
  void add_model(const std::string& key) { models_.insert(key); }
  void pin_streaming_model(const std::string& key);
  void add_stream(PoolStreamInfo info, std::string model_key);
  bool has_model(const std::string& key) const { return models_.contains(key); }
  const std::optional<std::string>& pinned_streaming_model() const { return pinned_; }

 private:
  struct Stream {
    PoolStreamInfo info;
    std::string model_key;
  };
  bool model_in_use(const std::string& key) const;

  std::map<std::string, Stream> streams_;
  std::set<std::string> models_;
  std::optional<std::string> pinned_;
};

}  // namespace kelvra::recognizers
