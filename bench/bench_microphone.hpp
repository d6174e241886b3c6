/*
 * Answers an audio host's questions about devices from two stored values, a name and a rate. The
 * input list and the default input both come from `device()`, while the output side reports
 * nothing. A derived class adds the stream, and has to produce its samples at the rate it passed
 * here.
 */
#pragma once
// The audio host around a microphone of a benchmark's own: one input device at the signal's
// rate and nothing else (no output, no loopback), so that each benchmark writes only how its
// microphone plays (`build_input_stream`).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_host.hpp"

namespace kelvra::bench {

class BenchMicrophoneHost : public platform::AudioHost {
 public:
  BenchMicrophoneHost(std::string name, std::uint32_t rate) : name_(std::move(name)), rate_(rate) {}

  platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> input_devices() override {
    return std::vector<std::shared_ptr<platform::AudioDevice>>{device()};
  }
  // Having no outputs is a successful, empty answer, not an error; only the loopback request
  // fails.
  platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> output_devices() override {
    return std::vector<std::shared_ptr<platform::AudioDevice>>{};
  }
  std::shared_ptr<platform::AudioDevice> default_input_device() override { return device(); }
  std::shared_ptr<platform::AudioDevice> default_output_device() override { return nullptr; }
  std::optional<std::string> default_input_name() override { return name_; }
  std::optional<std::string> default_output_name() override { return std::nullopt; }
  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_loopback_stream(
      const platform::AudioDevice&, const platform::StreamConfig&, platform::AudioDataHandler,
      platform::AudioErrorHandler) override {
    return std::unexpected(std::string("no loopback"));
  }

 private:
  // Holds its own copies of the name and rate, so a device stays valid after the host is gone.
  struct Device final : platform::AudioDevice {
    std::string label;
    std::uint32_t rate;
    Device(std::string l, std::uint32_t r) : label(std::move(l)), rate(r) {}
    platform::AudioResult<std::string> name() const override { return label; }
    platform::AudioResult<platform::AudioConfig> default_config() const override {
      return platform::AudioConfig{1, rate};
    }
    // The list is empty, so `default_config` is the only place a caller finds the rate.
    platform::AudioResult<std::vector<platform::AudioConfigRange>> supported_input_configs() const override {
      return std::vector<platform::AudioConfigRange>{};
    }
  };
  // Makes a new object on each call: two results for the same microphone differ as pointers, so
  // compare them by name.
  std::shared_ptr<platform::AudioDevice> device() const { return std::make_shared<Device>(name_, rate_); }

  std::string name_;
  std::uint32_t rate_;
};

}  // namespace kelvra::bench
