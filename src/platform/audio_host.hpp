#pragma once
// The system's audio devices: input and output devices, the defaults, their names and
// formats, and capture streams of interleaved 32-bit float samples, either from an input
// device or, in loopback, of what an output device plays. PulseAudio on Linux, WASAPI on
// Windows.
//
// Every call may block for a round trip to the sound server; none may be made from a
// stream's own handlers.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::platform {

template <class T>
using AudioResult = std::expected<T, std::string>;

struct AudioConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// A set of formats a device offers: this channel count at any rate from min to max.
struct AudioConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual AudioResult<std::string> name() const = 0;
  // The format the device itself runs at: its capture format for an input device, its
  // playback format for an output device.
  virtual AudioResult<AudioConfig> default_config() const = 0;
  // The capture formats of an input device, in the order the system lists them.
  virtual AudioResult<std::vector<AudioConfigRange>> supported_input_configs() const = 0;
};

struct StreamConfig {
  AudioConfig format;
  // Frames per buffer handed to the data handler; nothing: the system's default.
  std::optional<std::uint32_t> buffer_frames;
};

// Both run on the system's audio thread. The data handler gets each buffer of interleaved
// samples (whole frames) and must not block; the error handler gets what a running stream
// reports (a device unplugged, the server gone).
using AudioDataHandler = std::function<void(std::span<const float>)>;
using AudioErrorHandler = std::function<void(std::string_view)>;

// Releasing a stream stops it and closes the device; no handler runs after the release.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual AudioResult<void> start() = 0;
  // Whether the system holds the running stream's device suspended: nothing flows, and the
  // stream goes on by itself when the device is resumed. Any thread may ask.
  virtual bool suspended() const { return false; }
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual AudioResult<std::vector<std::shared_ptr<AudioDevice>>> input_devices() = 0;
  virtual AudioResult<std::vector<std::shared_ptr<AudioDevice>>> output_devices() = 0;
  // Nothing when there is no such device (or the system cannot be asked).
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // The defaults' names in one question; nothing when there is no default or its name
  // cannot be read.
  virtual std::optional<std::string> default_input_name() = 0;
  virtual std::optional<std::string> default_output_name() = 0;

  // A capture stream on an input device; nothing flows before start().
  virtual AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                       const StreamConfig& config,
                                                                       AudioDataHandler on_data,
                                                                       AudioErrorHandler on_error) = 0;
  // A capture stream of what an output device plays.
  virtual AudioResult<std::unique_ptr<AudioStream>> build_loopback_stream(const AudioDevice& output_device,
                                                                          const StreamConfig& config,
                                                                          AudioDataHandler on_data,
                                                                          AudioErrorHandler on_error) = 0;
};

// The system's audio host. Creating it opens nothing: the first request connects.
std::shared_ptr<AudioHost> make_audio_host();

}  // namespace kelvra::platform
