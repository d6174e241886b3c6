// Capture through the PulseAudio host against a private server (tests/env/with_pulseaudio.sh):
// a tone played into the virtual microphone, a tone played to the default sink through the
// loopback, and a switch of the default source seen by the device monitor. Waits here are in
// real time, each bounded by a few seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder.hpp"
#include "audio/device_monitor.hpp"
#include "audio/system_audio.hpp"
#include "platform/audio_host.hpp"
#include "support/capture_helpers.hpp"
#include "support/tone_analysis.hpp"

namespace kelvra::audio {
namespace {

using namespace std::chrono_literals;

std::string scratch(const std::string& name) {
  const char* dir = std::getenv("KELVRA_TEST_TMP");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

// Writes a tone as raw 32-bit float samples and plays it to the sink in the background.
void play_tone(const std::string& sink, double frequency, std::uint32_t rate, int channels, double seconds) {
  const std::string path = scratch(sink + ".f32");
  {
    std::ofstream out(path, std::ios::binary);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
      for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  const std::string cmd = "pacat --playback --raw --format=float32le --rate=" + std::to_string(rate) +
                          " --channels=" + std::to_string(channels) + " --device=" + sink + " " + path + " &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

using testing::frequency_of;
using testing::loud_stretch;
using testing::rms;

TEST(PulseAudioCapture, ToneIntoTheVirtualMicrophoneArrivesAtSixteenKilohertz) {
  auto host = platform::make_audio_host();
  auto names = get_input_devices(*host);
  ASSERT_TRUE(names) << names.error();
  EXPECT_NE(std::find(names->begin(), names->end(), "VirtualMic"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "SineMic"), names->end());
  EXPECT_EQ(host->default_input_name(), "VirtualMic");

  AudioRecorder recorder(host);
  ASSERT_TRUE(recorder.start());
  std::this_thread::sleep_for(300ms);  // the stream opens on the capture thread
  play_tone("kelvra_mic_feed", 440.0, 16000, 1, 2.0);
  const auto tone = loud_stretch([&] { return recorder.take_samples(); }, 8000, 20s);
  recorder.stop();
  ASSERT_FALSE(tone.empty()) << "no tone arrived";
  EXPECT_EQ(recorder.sample_rate(), 16000U);
  EXPECT_NEAR(frequency_of(tone, 16000), 440.0, 10.0);
  EXPECT_NEAR(rms(tone), 0.5 / std::numbers::sqrt2, 0.05);
}

TEST(PulseAudioCapture, ToneToTheDefaultSinkArrivesThroughTheLoopback) {
  auto host = platform::make_audio_host();
  EXPECT_EQ(host->default_output_name(), "Speakers");
  SystemAudioCapturer capturer(host);
  ASSERT_TRUE(capturer.start());
  EXPECT_EQ(capturer.sample_rate(), 48000U);
  play_tone("kelvra_speakers", 1000.0, 48000, 2, 2.0);
  const auto tone = loud_stretch([&] { return capturer.take_buffer(); }, 24000, 20s);
  capturer.stop();
  ASSERT_FALSE(tone.empty()) << "no tone arrived";
  EXPECT_NEAR(frequency_of(tone, 48000), 1000.0, 15.0);
}

TEST(PulseAudioCapture, MonitorReportsASwitchOfTheDefaultSource) {
  auto host = platform::make_audio_host();
  std::mutex m;
  std::vector<std::string> events;
  DeviceMonitor monitor(host);
  ASSERT_TRUE(monitor.start([&](const DeviceChangeEvent& e) {
    std::lock_guard lk(m);
    events.push_back(debug_notation(e));
  }));
  ASSERT_EQ(std::system("pactl set-default-source kelvra_sine"), 0);
  const bool seen = testing::eventually([&] {
    std::lock_guard lk(m);
    return !events.empty();
  }, 5000ms);  // one poll a second; a loaded machine may run the poll late
  ASSERT_EQ(std::system("pactl set-default-source kelvra_mic"), 0);
  monitor.stop();
  ASSERT_TRUE(seen) << "no change reported within 5 s";
  EXPECT_EQ(events.front(), R"(DefaultInputChanged { device_name: "SineMic" })");
}

}  // namespace
}  // namespace kelvra::audio
