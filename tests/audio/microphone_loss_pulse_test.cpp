// The microphone recorder against a private PulseAudio server (tests/env/with_pulseaudio.sh)
// whose source goes away while it captures and comes back: the loss is reported to the
// recorder's owner (and wakes its reader), and a start after the return opens the source again.
// Waits here are in real time, each bounded by a few seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder.hpp"
#include "platform/audio_host.hpp"
#include "support/capture_helpers.hpp"

namespace kelvra::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Runs a command and answers its first line of output (a module's index for load-module).
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A microphone of the case's own: a remap source over a null sink's monitor.
struct LossMicrophone {
  std::string sink_module = output_of("pactl load-module module-null-sink sink_name=kelvra_loss_feed rate=16000 "
                                      "channels=1 sink_properties=device.description=LossFeed");
  std::string source_module;
  void load() {
    source_module = output_of(
        "pactl load-module module-remap-source source_name=kelvra_loss_mic master=kelvra_loss_feed.monitor "
        "source_properties=device.description=LossMic");
  }
  void unload() {
    if (!source_module.empty()) (void)output_of("pactl unload-module " + source_module);
    source_module.clear();
  }
  ~LossMicrophone() {
    unload();
    if (!sink_module.empty()) (void)output_of("pactl unload-module " + sink_module);
  }
};

std::optional<std::string> listed(platform::AudioHost& host, const std::string& wanted) {
  auto names = get_input_devices(host);
  if (!names) return std::nullopt;
  for (const auto& n : *names)
    if (n == wanted) return n;
  return std::nullopt;
}

TEST(MicrophoneLoss, AnUnloadedSourceIsReportedAndItsReturnOpensAgain) {
  LossMicrophone mic;
  ASSERT_FALSE(mic.sink_module.empty());
  mic.load();
  ASSERT_FALSE(mic.source_module.empty());
  auto host = platform::make_audio_host();
  ASSERT_TRUE(eventually([&] { return listed(*host, "LossMic").has_value(); }, 5s));

  AudioRecorder recorder(host);
  recorder.set_selected_device("LossMic");
  recorder.data_ready = std::make_shared<DataReady>();
  ASSERT_TRUE(recorder.start());
  auto opened = recorder.wait_until_open(5s);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(recorder.capture_failure(), std::nullopt);

  mic.unload();
  ASSERT_TRUE(eventually([&] { return recorder.capture_failure().has_value(); }, 5s))
      << "the stream's end is reported to the owner";
  EXPECT_FALSE(recorder.capture_failure()->empty());
  recorder.stop();
  EXPECT_EQ(recorder.capture_failure(), std::nullopt) << "no run, nothing to report";

  // The source is back: a new start opens it again.
  mic.load();
  ASSERT_TRUE(eventually([&] { return listed(*host, "LossMic").has_value(); }, 5s));
  ASSERT_TRUE(recorder.start());
  opened = recorder.wait_until_open(5s);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(recorder.capture_failure(), std::nullopt);
  recorder.stop();
}

}  // namespace
}  // namespace kelvra::audio
