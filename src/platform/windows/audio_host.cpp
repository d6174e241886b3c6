// The Windows build has no audio devices yet: there are none to list, no defaults, and every
// stream request fails with one plain text.

#include "platform/audio_host.hpp"

namespace kelvra::platform {
namespace {

constexpr std::string_view kNotAvailable = "Audio capture is not available in this Windows build";

class UnavailableAudioHost final : public AudioHost {
 public:
  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override {
    return std::unexpected(std::string(kNotAvailable));
  }
  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> output_devices() override {
    return std::unexpected(std::string(kNotAvailable));
  }
  std::shared_ptr<AudioDevice> default_input_device() override { return nullptr; }
  std::shared_ptr<AudioDevice> default_output_device() override { return nullptr; }
  std::optional<std::string> default_input_name() override { return std::nullopt; }
  std::optional<std::string> default_output_name() override { return std::nullopt; }
  AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice&, const StreamConfig&,
                                                               AudioDataHandler, AudioErrorHandler) override {
    return std::unexpected(std::string(kNotAvailable));
  }
  AudioResult<std::unique_ptr<AudioStream>> build_loopback_stream(const AudioDevice&, const StreamConfig&,
                                                                  AudioDataHandler, AudioErrorHandler) override {
    return std::unexpected(std::string(kNotAvailable));
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_audio_host() { return std::make_shared<UnavailableAudioHost>(); }

}  // namespace kelvra::platform
