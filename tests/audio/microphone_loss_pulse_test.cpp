// The microphone recorder against a private PulseAudio server (tests/env/with_pulseaudio.sh)
// whose source goes away while it captures and comes back: the loss is reported to the
// recorder's owner (and wakes its reader), and a start after the return opens the source again.
// Waits here are in real time, each bounded by a few seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_recorder.hpp"
#include "platform/audio_host.hpp"
#include "support/capture_helpers.hpp"
#include "support/pulse_microphone.hpp"

namespace kelvra::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LossMicrophone;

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

// A source the system suspends (as pactl suspend-source does) while it is captured: the
// recorder says so, captures nothing meanwhile, and goes on by itself once it is resumed.
TEST(MicrophoneLoss, ASuspendedSourceIsReportedAndCapturesAgainWhenResumed) {
  LossMicrophone mic;
  ASSERT_FALSE(mic.sink_module.empty());
  mic.load();
  ASSERT_FALSE(mic.source_module.empty());
  auto host = platform::make_audio_host();
  ASSERT_TRUE(eventually([&] { return listed(*host, "LossMic").has_value(); }, 5s));

  AudioRecorder recorder(host);
  recorder.set_selected_device("LossMic");
  ASSERT_TRUE(recorder.start());
  auto opened = recorder.wait_until_open(5s);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(eventually([&] { return !recorder.take_samples().empty(); }, 5s)) << "the source delivers";
  EXPECT_FALSE(recorder.capture_suspended());

  ASSERT_EQ(std::system("pactl suspend-source kelvra_loss_mic 1"), 0);
  ASSERT_TRUE(eventually([&] { return recorder.capture_suspended(); }, 5s)) << "the suspension is reported";
  EXPECT_EQ(recorder.capture_failure(), std::nullopt) << "a suspended stream has not failed";
  std::this_thread::sleep_for(300ms);
  (void)recorder.take_samples();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(recorder.take_samples().empty()) << "nothing flows while suspended";

  ASSERT_EQ(std::system("pactl suspend-source kelvra_loss_mic 0"), 0);
  ASSERT_TRUE(eventually([&] { return !recorder.capture_suspended(); }, 5s));
  EXPECT_TRUE(eventually([&] { return !recorder.take_samples().empty(); }, 5s)) << "the same run captures again";
  EXPECT_EQ(recorder.open_device(), std::optional<std::string>("LossMic"));
  recorder.stop();
}

}  // namespace
}  // namespace kelvra::audio
