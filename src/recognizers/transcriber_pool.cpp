#include "recognizers/transcriber_pool.hpp"

#include "core/log.hpp"

namespace kelvra::recognizers {

std::vector<PoolStreamInfo> TranscriberPool::streams() const {
  std::vector<PoolStreamInfo> out;
  out.reserve(streams_.size());
  for (const auto& [name, stream] : streams_) out.push_back(stream.info);
  return out;
}

bool TranscriberPool::remove_stream(const std::string& name) { return streams_.erase(name) > 0; }

bool TranscriberPool::model_in_use(const std::string& key) const {
  for (const auto& [name, stream] : streams_)
    if (stream.model_key == key) return true;
  return false;
}

std::size_t TranscriberPool::unload_unused_models(const std::optional<std::string>& keep) {
  std::size_t removed = 0;
  for (auto it = models_.begin(); it != models_.end();) {
    const std::string& key = *it;
    if (model_in_use(key) || key == pinned_ || key == keep) {
      ++it;
      continue;
    }
    core::log_info(kPoolTarget, "[Pool] Unloading unused model: {}", key);
    it = models_.erase(it);
    ++removed;
  }
  return removed;
}

bool TranscriberPool::release_pinned_model() {
  if (!pinned_ || model_in_use(*pinned_)) return false;
  models_.erase(*pinned_);
  pinned_.reset();
  return true;
}

void TranscriberPool::pin_streaming_model(const std::string& key) {
  models_.insert(key);
  pinned_ = key;
}

void TranscriberPool::add_stream(PoolStreamInfo info, std::string model_key) {
  models_.insert(model_key);
  std::string name = info.name;
  streams_.insert_or_assign(std::move(name), Stream{std::move(info), std::move(model_key)});
}

}  // namespace kelvra::recognizers
