// The loopback capturer and the dual capturer over the fake host.

#include "audio/system_audio.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/dual_audio_capturer.hpp"
#include "support/capture_helpers.hpp"
#include "support/capture_log.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_clock.hpp"

namespace kelvra::audio {
namespace {

using platform::AudioConfig;
using platform::AudioConfigRange;
using testing::while_advancing;

// Holds the fake clock, the log capture and the fake host that the capturers run on. Capturers are
// made inside the test bodies, so they are gone before these members are destroyed.
class SystemAudio : public ::testing::Test {
 protected:
  void add_speakers(std::string name, AudioConfig config) {
    // The name is copied here and moved only in the next call; the other way round the device
    // would be added under a moved-from name.
    host->add_output({.name = name, .default_config = config});
    host->set_default_output(std::move(name));
  }
  // Stopping a running capturer goes through while_advancing, so that the fake clock moves on
  // during the call; it would not do so by itself.
  void stop(SystemAudioCapture& c) { while_advancing(*clock, [&] { c.stop(); }, std::chrono::milliseconds(1000)); }

  testing::ScopedFakeClock clock;
  testing::ScopedLogCapture log;
  std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
};

// Follows one loopback stream from start to stop. The rate reads 16000 until start() takes over
// the device's own 48000, and samples are stored at that rate, mixed down but not resampled.
TEST_F(SystemAudio, StereoDeviceStoresFrameMeansAndKeepsTheNewestNinetySixThousand) {
  add_speakers("Speakers", AudioConfig{2, 48000});
  SystemAudioCapturer c(host);
  EXPECT_EQ(c.sample_rate(), 16000U);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(host->wait_for_started_stream(1));
  EXPECT_EQ(c.sample_rate(), 48000U);
  const auto s = host->streams().at(0);
  EXPECT_TRUE(s.loopback);
  EXPECT_EQ(s.config.format.channels, 2);
  EXPECT_EQ(s.config.format.sample_rate, 48000U);
  EXPECT_FALSE(s.config.buffer_frames.has_value());
  EXPECT_FALSE(log.matching("[SystemAudio] Windows: Capturing at 48000Hz, 2 channels. Resampling deferred to UTS loop.")
                   .empty());

  // Three seconds, never read: frame i has left i/1000 and right 1, so its mean is known.
  constexpr std::size_t kFrames = 3 * 48000;
  // The constant right side makes the mean differ from either channel: frame 1 gives (0.001 + 1) /
  // 2 = 0.5005.
  std::vector<float> interleaved;
  for (std::size_t i = 0; i < kFrames; ++i) {
    interleaved.push_back(static_cast<float>(i % 1000) / 1000.0F);
    interleaved.push_back(1.0F);
  }
  host->feed(0, interleaved);
  ASSERT_TRUE(host->wait_until_fed());
  EXPECT_FALSE(c.source_app().has_value());
  const auto got = c.take_buffer();
  ASSERT_EQ(got.size(), SystemAudioCapturer::kBufferCapacity);
  for (std::size_t k = 0; k < got.size(); ++k) {
    // The newest samples survive: with room for 96000 of the 144000 frames, entry 0 is frame 48000
    // and the first second is lost.
    const std::size_t frame = kFrames - SystemAudioCapturer::kBufferCapacity + k;
    ASSERT_FLOAT_EQ(got[k], (static_cast<float>(frame % 1000) / 1000.0F + 1.0F) / 2.0F) << k;
  }
  // take_buffer() hands over everything stored and leaves the buffer empty.
  EXPECT_TRUE(c.take_buffer().empty());
  stop(c);
  // The stream list is fetched again because s is a copy made before the stop.
  EXPECT_TRUE(host->streams().at(0).released);
  EXPECT_FALSE(c.source_app().has_value());
}

TEST_F(SystemAudio, MixdownOfMonoAndOfATrailingShortFrame) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> in;
    std::vector<float> out;
  };
  // A short last frame is still divided by the full channel count: the lone 0.6 gives 0.6 / 3 =
  // 0.2, just as 0.0, 0.0 and 0.3 give 0.1.
  const std::vector<Case> cases = {
      {1, {0.1F, -0.2F}, {0.1F, -0.2F}},
      {3, {0.3F, 0.6F, 0.9F, 0.0F, 0.0F, 0.3F, 0.6F}, {0.6F, 0.1F, 0.2F}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.channels);
    // Each case has its own host, so its stream has index 0.
    auto h = std::make_shared<testing::FakeAudioHost>();
    h->add_output({.name = "Out", .default_config = AudioConfig{tc.channels, 44100}});
    h->set_default_output("Out");
    SystemAudioCapturer c(h);
    ASSERT_TRUE(c.start());
    h->feed(0, tc.in);
    ASSERT_TRUE(h->wait_until_fed());
    const auto got = c.take_buffer();
    ASSERT_EQ(got.size(), tc.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], tc.out[i], 1e-6F);
    stop(c);
  }
}

// Both failures return the host's text unchanged, and the same capturer can be started again after
// the first one.
TEST_F(SystemAudio, FailuresLeaveTheRateAndReturnTheText) {
  SystemAudioCapturer c(host);
  c.stop();  // never started: returns at once
  auto r = c.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No default output device found");
  EXPECT_EQ(c.sample_rate(), 16000U);

  host->add_output({.name = "Broken", .default_config = AudioConfig{2, 44100}, .build_error = "cannot open"});
  host->set_default_output("Broken");
  r = c.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open");
  // The rate is taken from the device before the stream is built, so it has changed to 44100
  // although nothing is being captured.
  EXPECT_EQ(c.sample_rate(), 44100U);
}

// Two samples are left unread on purpose. If they survived the restart, 48 kHz samples would be
// read as part of a 44.1 kHz stream.
TEST_F(SystemAudio, ANewStartBeginsEmpty) {
  add_speakers("Speakers", AudioConfig{1, 48000});
  SystemAudioCapturer c(host);
  ASSERT_TRUE(c.start());
  host->feed(0, {0.5F, 0.5F});
  // Waiting until the samples have arrived matters: otherwise the buffer could be empty later
  // merely because nothing had been delivered.
  ASSERT_TRUE(host->wait_until_fed());
  stop(c);
  add_speakers("Headphones", AudioConfig{1, 44100});
  ASSERT_TRUE(c.start());
  // The default output is looked up again at every start, so a changed device is picked up.
  EXPECT_EQ(host->streams().back().device, "Headphones");
  EXPECT_EQ(c.sample_rate(), 44100U);
  EXPECT_TRUE(c.take_buffer().empty());
  stop(c);
}

// Adds a microphone with a single possible setting, mono at 16 kHz, to the fixture above. Tests
// choose which sides exist by calling add_mic() and add_speakers() or leaving them out.
class Dual : public SystemAudio {
 protected:
  void add_mic() {
    host->add_input({.name = "Mic", .ranges = std::vector<AudioConfigRange>{{1, 16000, 16000}}});
    host->set_default_input("Mic");
  }
};

// No speakers are added, so only the system side fails. The microphone keeps capturing although
// is_capturing is false, which means its stream must be released by the recorder's own destructor
// and not by the dual capturer's.
TEST_F(Dual, SystemSideFailureIsTheResultAndTheDropStillStopsTheMicrophone) {
  add_mic();
  auto d = std::make_unique<DualAudioCapturer>(host);
  auto r = d->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No default output device found");
  EXPECT_FALSE(d->is_capturing);
  ASSERT_TRUE(host->wait_for_started_stream(1));  // the microphone captures meanwhile
  // Clearing the log first makes sure the lines matched below come from the destruction.
  log.sink().clear();
  while_advancing(*clock, [&] { d.reset(); });
  EXPECT_TRUE(log.matching("[TRACE] DualAudioCapturer::drop: Stopping capture...").empty());
  EXPECT_FALSE(log.matching("[TRACE] AudioRecorder::drop: Stopping audio capture...").empty());
  EXPECT_TRUE(host->streams().at(0).released);
}

// Restarting one side must leave the other alone, and destroying the capturer must release every
// stream that was opened, including those the restarts replaced.
TEST_F(Dual, StartRestartOneSideAndDrop) {
  add_mic();
  add_speakers("Speakers", AudioConfig{2, 48000});
  auto d = std::make_unique<DualAudioCapturer>(host);
  ASSERT_TRUE(d->start());
  EXPECT_TRUE(d->is_capturing);
  ASSERT_TRUE(testing::eventually([&] { return host->streams().size() == 2; }));

  while_advancing(*clock, [&] { EXPECT_TRUE(d->restart_microphone()); });
  ASSERT_TRUE(host->wait_for_started_stream(3));
  auto streams = host->streams();
  std::size_t loopbacks = 0;
  for (const auto& s : streams) loopbacks += s.loopback ? 1 : 0;
  // The host's list keeps stopped streams, so after the microphone restart it holds two microphone
  // streams and one loopback. A second loopback would mean the system side had been reopened too.
  EXPECT_EQ(loopbacks, 1U);
  EXPECT_FALSE(log.matching("[DualAudio] Restarting microphone...").empty());

  add_speakers("Headphones", AudioConfig{2, 44100});
  while_advancing(*clock, [&] { EXPECT_TRUE(d->restart_system_audio()); }, std::chrono::milliseconds(100));
  EXPECT_EQ(host->streams().back().device, "Headphones");
  EXPECT_EQ(d->system_audio->sample_rate(), 44100U);
  EXPECT_TRUE(d->is_capturing);

  log.sink().clear();
  while_advancing(*clock, [&] { d.reset(); }, std::chrono::milliseconds(100));
  // Here is_capturing is true, so the dual capturer logs its own stop, unlike after the failed
  // start above.
  EXPECT_FALSE(log.matching("[TRACE] DualAudioCapturer::drop: Stopping capture...").empty());
  for (const auto& s : host->streams()) EXPECT_TRUE(s.released) << s.device;
}

}  // namespace
}  // namespace kelvra::audio
