#include "records/watch_config.hpp"

#include <algorithm>
#include <limits>

namespace kelvra::records {

std::chrono::seconds WatchConfig::stabilization() const {
  if (!stabilization_delay) return kDefaultStabilizationDelay;
  // The field is unsigned 64-bit; a duration holds a signed count, so a huge delay is
  // kept as the longest one rather than wrapping to a negative wait.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*stabilization_delay, kLongest)));
}

std::string listed_name(const WatchConfig& config) {
  if (config.name) return *config.name;
  return "Watcher (" + config.id + ")";
}

std::string serialize_watchers_pretty(const std::vector<WatchConfig>& configs) { return json::to_pretty(configs); }

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::WatchConfig)
