#include "audio/system_audio.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_host.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace kelvra::audio {
namespace {

using namespace std::chrono_literals;

// Stores each frame's mean (a trailing short frame divided by the full channel count too);
// a mono stream's samples as they are. One lock per device buffer, no allocation.
void on_system_audio_data(core::Slot<MonoRing>& buffer, std::size_t channels, std::span<const float> data) {
  auto ring = core::lock_or_recover(buffer);
  if (channels < 2) {
    for (float s : data) ring->push(s);
    return;
  }
  const auto divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < data.size(); i += channels) {
    float sum = 0.0F;
    const std::size_t end = std::min(i + channels, data.size());
    for (std::size_t j = i; j < end; ++j) sum += data[j];
    ring->push(sum / divisor);
  }
}

void on_system_stream_error(std::string_view text) {
  core::log_error(kSystemAudioTarget, "[SystemAudio] Stream error: {}", text);
}

void run_system_audio_thread(const core::SharedSlot<bool>& stop_signal,
                             const core::SharedSlot<std::optional<std::string>>& source_app) {
  while (!*core::lock_or_recover(stop_signal)) {
    *core::lock_or_recover(source_app) = std::nullopt;
    core::sleep_thread(1s);
  }
}

}  // namespace

SystemAudioCapturer::SystemAudioCapturer() : SystemAudioCapturer(audio_host()) {}

SystemAudioCapturer::SystemAudioCapturer(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

SystemAudioCapturer::~SystemAudioCapturer() {
  if (holder_thread_) stop();
}

core::TextResult<> SystemAudioCapturer::start() {
  auto device = host_->default_output_device();
  if (!device) return std::unexpected(std::string("No default output device found"));
  auto config = device->default_config();
  if (!config) return std::unexpected(config.error());
  *core::lock_or_recover(sample_rate_) = config->sample_rate;
  // A new run starts empty: audio of an earlier run (possibly at another rate) is not
  // handed out as this one's.
  core::lock_or_recover(buffer_)->clear();
  core::log_info(kSystemAudioTarget,
                 "[SystemAudio] Windows: Capturing at {}Hz, {} channels. Resampling deferred to UTS loop.",
                 config->sample_rate, config->channels);

  const std::size_t channels = config->channels;
  auto stream = host_->build_loopback_stream(
      *device, platform::StreamConfig{*config, std::nullopt},
      [buffer = buffer_, channels](std::span<const float> data) { on_system_audio_data(*buffer, channels, data); },
      &on_system_stream_error);
  if (!stream) return std::unexpected(stream.error());
  if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());

  // The stream it replaces (if any) is released here, closing its device.
  std::unique_ptr<platform::AudioStream> previous = std::exchange(*core::lock_or_recover(stream_), std::move(*stream));
  previous.reset();
  *core::lock_or_recover(stop_signal_) = false;

  // An earlier holder thread (a start while capturing) ends by itself at the next stop.
  if (holder_thread_) {
    holder_thread_->detach();
    holder_thread_.reset();
  }
  try {
    holder_thread_.emplace(core::spawn_thread("", [stop = stop_signal_, app = source_app_] {
      run_system_audio_thread(stop, app);
    }));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to start the system-audio thread: {}", e.what()));
  }
  return {};
}

void SystemAudioCapturer::stop() {
  *core::lock_or_recover(stop_signal_) = true;
  if (holder_thread_) {
    std::thread thread = std::move(*holder_thread_);
    holder_thread_.reset();
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<platform::AudioStream> stream = std::move(*core::lock_or_recover(stream_));
  stream.reset();
}

std::vector<float> SystemAudioCapturer::take_buffer() {
  std::vector<float> out;
  core::lock_or_recover(buffer_)->drain_into(out);
  return out;
}

std::uint32_t SystemAudioCapturer::sample_rate() { return *core::lock_or_recover(sample_rate_); }

std::optional<std::string> SystemAudioCapturer::source_app() { return *core::lock_or_recover(source_app_); }

}  // namespace kelvra::audio
