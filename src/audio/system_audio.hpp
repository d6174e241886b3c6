#pragma once
// The loopback source of meetings and subtitles: what the default output device plays,
// mixed down to mono and kept at the device's own rate (the newest 96,000 samples) until the
// transcription service takes it and resamples it itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_recorder.hpp"
#include "core/slot.hpp"
#include "platform/audio_host.hpp"

namespace kelvra::audio {

inline constexpr std::string_view kSystemAudioTarget = "nuvrel_kelvra::platform::windows::system_audio";

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  virtual core::TextResult<> start() = 0;
  virtual void stop() = 0;
  // Every sample held, oldest first; the buffer is empty afterwards.
  virtual std::vector<float> take_buffer() = 0;
  virtual std::uint32_t sample_rate() = 0;
  // The application producing the sound, when the source knows it.
  virtual std::optional<std::string> source_app() = 0;
};

// A fixed ring of mono samples that, when full, drops the oldest sample for each new one.
class MonoRing {
 public:
  explicit MonoRing(std::size_t capacity) : slots_(capacity) {}
  void push(float sample) noexcept {
    slots_[(head_ + size_) % slots_.size()] = sample;
    if (size_ < slots_.size()) {
      ++size_;
    } else {
      head_ = (head_ + 1) % slots_.size();
    }
  }
  void drain_into(std::vector<float>& out) {
    out.reserve(out.size() + size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
    clear();
  }
  void clear() noexcept {
    head_ = 0;
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }

 private:
  std::vector<float> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

class SystemAudioCapturer final : public SystemAudioCapture {
 public:
  static constexpr std::size_t kBufferCapacity = 96000;  // samples at the device's rate

  SystemAudioCapturer();
  explicit SystemAudioCapturer(std::shared_ptr<platform::AudioHost> host);
  // Stops capturing first (waiting for the holder thread).
  ~SystemAudioCapturer() override;
  SystemAudioCapturer(const SystemAudioCapturer&) = delete;
  SystemAudioCapturer& operator=(const SystemAudioCapturer&) = delete;

  core::TextResult<> start() override;
  void stop() override;
  std::vector<float> take_buffer() override;
  std::uint32_t sample_rate() override;
  std::optional<std::string> source_app() override;

 private:
  std::shared_ptr<platform::AudioHost> host_;
  core::SharedSlot<MonoRing> buffer_ = core::make_shared_slot<MonoRing>("buffer", MonoRing(kBufferCapacity));
  core::Slot<std::uint32_t> sample_rate_{"sample_rate", 16000};
  core::SharedSlot<std::optional<std::string>> source_app_ =
      core::make_shared_slot<std::optional<std::string>>("source_app");
  core::SharedSlot<bool> stop_signal_ = core::make_shared_slot<bool>("stop_signal", false);
  core::Slot<std::unique_ptr<platform::AudioStream>> stream_{"stream"};
  std::optional<std::thread> holder_thread_;
};

}  // namespace kelvra::audio
