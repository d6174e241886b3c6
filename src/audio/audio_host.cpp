/*
 * Holds one process-wide host in a mutex-guarded cell that both functions lock.
 */
#include "audio/audio_host.hpp"

#include <mutex>
#include <utility>

namespace kelvra::audio {
namespace {

struct HostCell {
  std::mutex mutex;
  std::shared_ptr<platform::AudioHost> host;
};

HostCell& cell() {
  static HostCell c;
  return c;
}

}  // namespace

std::shared_ptr<platform::AudioHost> audio_host() {
  auto& c = cell();
  std::lock_guard lk(c.mutex);
  // Made under the lock, so simultaneous first callers share one host.
  if (!c.host) c.host = platform::make_audio_host();
  return c.host;
}

std::shared_ptr<platform::AudioHost> install_audio_host(std::shared_ptr<platform::AudioHost> host) {
  auto& c = cell();
  std::lock_guard lk(c.mutex);
  // The caller receives the old reference, so no host is destroyed under the lock.
  return std::exchange(c.host, std::move(host));
}

}  // namespace kelvra::audio
