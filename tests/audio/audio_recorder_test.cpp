// The microphone recorder over the fake host: which device and format a run opens, what the
// data handler delivers, the queue's limit, and what a run leaves behind.

#include "audio/audio_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/microphone_watch.hpp"
#include "audio/resampler.hpp"
#include "support/capture_helpers.hpp"
#include "support/capture_log.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_clock.hpp"

namespace kelvra::audio {
namespace {

using platform::AudioConfig;
using platform::AudioConfigRange;
using testing::eventually;
using testing::FakeDeviceSpec;
using testing::while_advancing;

// The values climb in steps of 1e-4 and start again every 10000 samples: index 9999 gives 0.9999,
// index 10000 gives 0 again. Neighbours differ, so a lost, repeated or shifted sample shows up
// when a test compares what it fed with what it read.
std::vector<float> ramp(std::size_t n, float scale = 1e-4F) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 10000) * scale;
  return v;
}

class Recorder : public ::testing::Test {
 protected:
  // A 16 kHz-capable microphone as the default.
  void add_default_mic(FakeDeviceSpec spec) {
    // Copied first, because the next line moves the spec away and its name can't be relied on
    // after that.
    const std::string name = spec.name;
    host->add_input(std::move(spec));
    host->set_default_input(name);
  }
  // The count covers the streams the host has opened since it was made, released ones included, so
  // a test's second run has to wait for 2. A failed ASSERT here leaves this helper, not the test
  // that called it.
  void start_and_wait(AudioRecorder& r, std::size_t streams = 1) {
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(host->wait_for_started_stream(streams));
  }
  // Stopping joins the capture thread, and that thread waits on the fake clock between polls. The
  // clock therefore has to move while stop() runs, or the join would have nothing to end it.
  void stop(AudioRecorder& r) { while_advancing(*clock, [&] { r.stop(); }); }
  // Asks repeatedly, since the capture thread writes its lines in its own time and may not have
  // got there when the test looks.
  bool logged(const std::string& text) {
    return eventually([&] { return !log.matching(text).empty(); });
  }

  // Clock and log capture are declared before the host, so they are in place before it is made and
  // are taken down after it.
  testing::ScopedFakeClock clock;
  testing::ScopedLogCapture log;
  std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
};

TEST_F(Recorder, NativeSixteenKilohertzDeviceOpensMonoAndDeliversSamplesUnchanged) {
  // The default format is stereo at 48000 Hz, yet the second range is mono and 16000 lies within
  // 8000 to 48000. That range decides the format, not the default.
  add_default_mic({.name = "USB Mic", .default_config = AudioConfig{2, 48000},
                   .ranges = std::vector<AudioConfigRange>{{2, 44100, 48000}, {1, 8000, 48000}}});
  AudioRecorder r(host);
  // The reported rate is that of the delivered samples, so it is known before a device has been
  // opened.
  EXPECT_EQ(r.sample_rate(), 16000U);
  start_and_wait(r);
  const auto s = host->streams().at(0);
  EXPECT_EQ(s.device, "USB Mic");
  EXPECT_EQ(s.config.format.channels, 1);
  EXPECT_EQ(s.config.format.sample_rate, 16000U);
  EXPECT_EQ(s.config.buffer_frames, 256U);
  const auto fed = ramp(1000);
  host->feed(0, fed);
  ASSERT_TRUE(host->wait_until_fed());
  // Exact float equality is meant: with a mono stream already at 16 kHz there is no mixing or
  // resampling that could round a value.
  EXPECT_EQ(r.take_samples(), fed);
  EXPECT_EQ(r.sample_rate(), 16000U);
  stop(r);
  EXPECT_FALSE(log.matching("[AUDIO] Device supports native 16kHz. Configuring...").empty());
  EXPECT_FALSE(log.matching("Recording stopped").empty());
}

TEST_F(Recorder, StereoFortyEightKilohertzDeviceDeliversItsLeftChannelResampled) {
  // The one range is stereo and starts at 44100 Hz, so the native form is out and the device's
  // default of 2 channels at 48000 Hz is opened.
  add_default_mic({.name = "Headset", .default_config = AudioConfig{2, 48000},
                   .ranges = std::vector<AudioConfigRange>{{2, 44100, 48000}}});
  AudioRecorder r(host);
  start_and_wait(r);
  const auto s = host->streams().at(0);
  EXPECT_EQ(s.config.format.channels, 2);
  EXPECT_EQ(s.config.format.sample_rate, 48000U);
  EXPECT_EQ(s.config.buffer_frames, 512U);

  // Left: a 440 Hz tone; right: a constant that must not leak in.
  constexpr std::size_t kFrames = 4800;
  std::vector<float> left(kFrames);
  std::vector<float> interleaved;
  for (std::size_t i = 0; i < kFrames; ++i) {
    left[i] = 0.5F * std::sin(2.0F * std::numbers::pi_v<float> * 440.0F * static_cast<float>(i) / 48000.0F);
    interleaved.push_back(left[i]);
    // The right channel is far from the tone, so mixing would be plain to see: averaging the first
    // frame would give (0 + 0.9) / 2 = 0.45 where the left channel alone gives 0.
    interleaved.push_back(0.9F);
  }
  host->feed(0, interleaved);
  ASSERT_TRUE(host->wait_until_fed());
  // The reference converts the left channel in a single call, while the recorder receives it in
  // device buffers. The two agree only if the recorder's resampler carries its state from one
  // buffer to the next.
  auto expected = StatefulResampler::create(48000, 16000).value().process(left);
  const auto got = r.take_samples();
  // The lengths have to agree before the loop, which uses an index from one vector in both.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6F) << i;
  EXPECT_EQ(r.sample_rate(), 16000U);
  stop(r);
  EXPECT_FALSE(log.matching("[AUDIO] Device defaults to 48000Hz. Will resample to 16kHz.").empty());
}

// Only a mono range that holds 16 kHz gives the native form; otherwise the device's own.
TEST_F(Recorder, FormatChoice) {
  struct Case {
    const char* what;
    // Nothing here means that the host can't read the ranges at all, which is different from
    // ranges that leave 16 kHz out. Both lead to the default format.
    std::optional<std::vector<AudioConfigRange>> ranges;
    std::optional<AudioConfig> default_config;
    std::optional<platform::StreamConfig> expected;  // nothing: the run fails
    const char* error = "";
  };
  // The first case has 16000 as both lower and upper bound, so the bounds count as inside the
  // range. In the second, 16000 lies within 8000 to 96000 but in stereo, so the default of 44100
  // Hz is opened with 512 frames instead of 256.
  const std::vector<Case> cases = {
      {"mono range with 16 kHz", std::vector<AudioConfigRange>{{1, 16000, 16000}}, AudioConfig{2, 44100},
       platform::StreamConfig{{1, 16000}, 256}},
      {"16 kHz offered in stereo only", std::vector<AudioConfigRange>{{2, 8000, 96000}}, AudioConfig{2, 44100},
       platform::StreamConfig{{2, 44100}, 512}},
      {"no range with 16 kHz", std::vector<AudioConfigRange>{{1, 22050, 48000}}, AudioConfig{1, 22050},
       platform::StreamConfig{{1, 22050}, 512}},
      {"ranges unreadable", std::nullopt, AudioConfig{4, 96000}, platform::StreamConfig{{4, 96000}, 512}},
      {"nothing readable", std::nullopt, std::nullopt, std::nullopt, "default configuration unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a host of its own, so stream 0 is the one this case opened, and an empty
    // stream list really means that nothing was opened.
    auto hp = std::make_shared<testing::FakeAudioHost>();
    auto& h = *hp;
    h.add_input({.name = "Mic", .default_config = c.default_config, .ranges = c.ranges});
    h.set_default_input("Mic");
    // Lines from earlier cases are dropped, so that an error found below belongs to this case.
    log.sink().clear();
    auto r = std::make_unique<AudioRecorder>(hp);
    // start() succeeds even in the case where no format can be had. The device is opened by the
    // run itself, and its failure is told through the log.
    ASSERT_TRUE(r->start());
    if (c.expected) {
      ASSERT_TRUE(h.wait_for_started_stream(1));
      const auto s = h.streams().at(0);
      EXPECT_EQ(s.config.format.channels, c.expected->format.channels);
      EXPECT_EQ(s.config.format.sample_rate, c.expected->format.sample_rate);
      EXPECT_EQ(s.config.buffer_frames, c.expected->buffer_frames);
    } else {
      EXPECT_TRUE(logged(std::string("Audio capture error: ") + c.error));
      EXPECT_TRUE(h.streams().empty());
    }
    // Destroying the recorder ends its run as stop() does, so it needs the moving clock too.
    while_advancing(*clock, [&] { r.reset(); });
  }
}

TEST_F(Recorder, DeviceChoiceByExactNameElseDefault) {
  struct Case {
    std::optional<std::string> selected;
    std::string opened;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Built-in Microphone"},
      {"USB Mic", "USB Mic"},
      {"usb mic", "Built-in Microphone"},  // byte for byte
      {"Gone", "Built-in Microphone"},
  };
  host->add_input({.name = "Built-in Microphone", .ranges = std::vector<AudioConfigRange>{{1, 16000, 48000}}});
  host->add_input({.name = "USB Mic", .ranges = std::vector<AudioConfigRange>{{1, 16000, 48000}}});
  host->set_default_input("Built-in Microphone");
  AudioRecorder r(host);
  // Released streams stay in the host's list, so the nth case waits for the nth stream and then
  // looks at the last one.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected.value_or("(default)"));
    // The choice is changed between runs, and the start that follows acts on it. A name that
    // matches no device exactly, such as "usb mic", falls back to the default instead of failing
    // the run.
    r.set_selected_device(c.selected);
    start_and_wait(r, ++n);
    EXPECT_EQ(host->streams().back().device, c.opened);
    EXPECT_FALSE(log.matching("[AUDIO DEBUG] SELECTED INPUT DEVICE: '" + c.opened + "'").empty());
    stop(r);
  }
}

TEST_F(Recorder, NoInputDeviceStartsAndLogsTheError) {
  AudioRecorder r(host);
  ASSERT_TRUE(r.start());
  // This tells that a run was started, not that a device is open: it holds here although the host
  // has no input at all, and ends with stop().
  EXPECT_TRUE(r.is_capturing());
  // The owner that asks learns why nothing is captured.
  const auto opened = r.wait_until_open(std::chrono::seconds(5));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No input device found");
  // The log line comes from the capture thread, so it is waited for before at(0) takes the first
  // match.
  ASSERT_TRUE(logged("Audio capture error: No input device found"));
  const auto line = log.matching("Audio capture error: ").at(0);
  EXPECT_EQ(line.message, "Audio capture error: No input device found");
  EXPECT_EQ(line.level, core::LogLevel::Error);
  EXPECT_EQ(line.target, "nuvrel_kelvra::audio");
  EXPECT_TRUE(r.take_samples().empty());
  stop(r);
  EXPECT_FALSE(r.is_capturing());
}

TEST_F(Recorder, DeviceListingLogsEveryDeviceAndListingFailureEndsANamedRun) {
  host->add_input({.name = "Mic A", .default_config = AudioConfig{2, 48000}});
  // A device with neither a readable name nor a default format is still listed, as 'Unknown' and
  // N/A, and keeps its index.
  host->add_input({.name = "Mic B", .name_readable = false, .default_config = std::nullopt});
  host->set_default_input("Mic A");
  AudioRecorder r(host);
  start_and_wait(r);
  stop(r);
  EXPECT_FALSE(log.matching("[AUDIO DEBUG] Device 0: 'Mic A' (48000Hz, 2 ch)").empty());
  EXPECT_FALSE(log.matching("[AUDIO DEBUG] Device 1: 'Unknown' (N/A)").empty());

  // A chosen name has to be looked up in the device list, so a failed listing becomes the error of
  // the run and does not turn into a fallback to the default.
  host->fail_input_listing("enumeration broke");
  r.set_selected_device("Mic A");
  ASSERT_TRUE(r.start());
  EXPECT_TRUE(logged("Audio capture error: enumeration broke"));
  stop(r);
}

TEST_F(Recorder, FullQueueKeepsTheOldestTenSecondsUntilRead) {
  add_default_mic({.name = "Mic", .ranges = std::vector<AudioConfigRange>{{1, 16000, 16000}}});
  AudioRecorder r(host);
  start_and_wait(r);
  // The surplus of 5000 is half of the ramp's period. Had the queue dropped its oldest samples
  // instead of the newest, the first value read would be 0.5 and not 0.
  const auto fed = ramp(AudioRecorder::kBufferCapacity + 5000);
  host->feed(0, fed);
  ASSERT_TRUE(host->wait_until_fed());
  const auto first = r.take_samples();
  ASSERT_EQ(first.size(), AudioRecorder::kBufferCapacity);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), fed.begin()));
  // Reading empties the queue, so new samples are accepted again and nothing of the surplus turns
  // up before them.
  host->feed(0, {0.25F, 0.5F});
  ASSERT_TRUE(host->wait_until_fed());
  EXPECT_EQ(r.take_samples(), (std::vector<float>{0.25F, 0.5F}));
  stop(r);
}

TEST_F(Recorder, SamplesOutliveStopUntilTheNextStart) {
  add_default_mic({.name = "Mic", .ranges = std::vector<AudioConfigRange>{{1, 16000, 16000}}});
  AudioRecorder r(host);
  EXPECT_TRUE(r.take_samples().empty());
  start_and_wait(r);
  host->feed(0, {0.1F, 0.2F, 0.3F});
  ASSERT_TRUE(host->wait_until_fed());
  stop(r);
  std::vector<float> kept = {9.0F};
  // drain_into() appends: the 9.0 that was already there stays in front of the three samples kept
  // from the stopped run.
  r.drain_into(kept);
  EXPECT_EQ(kept, (std::vector<float>{9.0F, 0.1F, 0.2F, 0.3F}));

  host->feed(0, {0.4F});  // released stream: never delivered
  ASSERT_TRUE(host->wait_until_fed());
  start_and_wait(r, 2);
  // Index 0 is still the first run's stream, not the new one at index 1. What arrives there must
  // not reach the samples of the second run.
  host->feed(0, {0.5F});
  ASSERT_TRUE(host->wait_until_fed());
  EXPECT_TRUE(r.take_samples().empty());
  stop(r);
}

TEST_F(Recorder, LifecycleLines) {
  add_default_mic({.name = "Mic", .ranges = std::vector<AudioConfigRange>{{1, 16000, 16000}}});
  auto r = std::make_unique<AudioRecorder>(host);
  // Called without moving the clock, as there is no thread to join when nothing was started.
  r->stop();  // idle: the two lines and nothing between them
  auto lines = log.records();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].message, "[TRACE] AudioRecorder::stop() called");
  EXPECT_EQ(lines[1].message, "[TRACE] AudioRecorder::stop() finished");

  start_and_wait(*r);
  ASSERT_TRUE(r->start());  // a second start changes nothing
  EXPECT_EQ(host->streams().size(), 1U);
  // A restart ends the running capture before it opens the next stream, hence the moving clock and
  // the released stream 0 below.
  while_advancing(*clock, [&] { EXPECT_TRUE(r->restart()); });
  ASSERT_TRUE(host->wait_for_started_stream(2));
  EXPECT_FALSE(log.matching("🔴 [RESTART] 🔴 Restarting audio capture...").empty());
  EXPECT_TRUE(host->streams().at(0).released);

  // The restart has logged a stop already, so the log is cleared to make sure that the lines below
  // come from the destructor.
  log.sink().clear();
  while_advancing(*clock, [&] { r.reset(); });
  EXPECT_FALSE(log.matching("[TRACE] AudioRecorder::drop: Stopping audio capture...").empty());
  EXPECT_FALSE(log.matching("[TRACE] AudioRecorder::stop: Thread joined").empty());
  EXPECT_TRUE(host->streams().at(1).released);
}

TEST_F(Recorder, StreamErrorsAreLoggedAndCaptureGoesOn) {
  add_default_mic({.name = "Mic", .ranges = std::vector<AudioConfigRange>{{1, 16000, 16000}}});
  AudioRecorder r(host);
  start_and_wait(r);
  // A stream error is logged and remembered but does not end the run: the sample fed after it is
  // still delivered.
  host->report_error(0, "device unplugged");
  host->feed(0, {0.5F});
  ASSERT_TRUE(host->wait_until_fed());
  const auto lines = log.matching("Stream error: device unplugged");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, core::LogLevel::Error);
  EXPECT_EQ(r.take_samples(), std::vector<float>{0.5F});
  // The owner can ask why the stream ended; a stop ends the question with the run.
  EXPECT_EQ(r.capture_failure(), std::optional<std::string>("device unplugged"));
  stop(r);
  EXPECT_EQ(r.capture_failure(), std::nullopt);
}

// The watch over one recorder tells each change once, in the order a microphone goes through
// them: suspended and resumed by the system, lost, left lost while its device is missing (a
// chosen one is not swapped for the default), open again on its return, and moved when a run
// opens another device.
TEST_F(Recorder, MicrophoneWatchTellsEachChangeOnceAndReopensOnlyTheDeviceThatCameBack) {
  using Change = MicrophoneChange;
  const auto range = std::vector<AudioConfigRange>{{1, 16000, 16000}};
  // The chosen microphone is not the default, so a silent switch to the default would show in the
  // device names.
  host->add_input({.name = "USB Mic", .ranges = range});
  add_default_mic({.name = "Built-in", .ranges = range});
  AudioRecorder r(host);
  r.set_selected_device("USB Mic");
  MicrophoneWatch watch;
  start_and_wait(r);
  ASSERT_TRUE(r.wait_until_open(std::chrono::seconds(5)));
  // The first look at an open device is the starting point for later ones and is not told as a
  // change.
  EXPECT_EQ(watch.check(r), std::nullopt);
  EXPECT_EQ(r.open_device(), std::optional<std::string>("USB Mic"));

  // Waits, moving the fake clock (the capture loop looks at its stream once per poll), for the
  // watch to tell something; then checks that it tells it only once.
  auto next = [&] {
    std::optional<MicrophoneEvent> seen;
    EXPECT_TRUE(eventually([&] {
      clock->advance(std::chrono::milliseconds(50));
      seen = watch.check(r);
      return seen.has_value();
    }));
    EXPECT_EQ(watch.check(r), std::nullopt);
    return seen.value_or(MicrophoneEvent{Change::Lost, "nothing told"});
  };
  auto expect = [&](const MicrophoneEvent& e, Change change, const std::string& detail) {
    EXPECT_EQ(e.change, change) << static_cast<int>(e.change);
    EXPECT_EQ(e.detail, detail);
  };

  host->set_suspended(0, true);
  expect(next(), Change::Suspended, "");
  host->set_suspended(0, false);
  expect(next(), Change::Resumed, "USB Mic");

  // The device goes before its stream reports the error, so it is already missing when the loss is
  // told.
  host->remove_input("USB Mic");
  host->report_error(0, "Entity killed");
  expect(next(), Change::Lost, "Entity killed");
  // Missing: however often it is asked, nothing is opened (not even the default).
  for (int i = 0; i < 3; ++i) {
    // A full interval passes before each request, so it is the missing device, and not the waiting
    // time, that holds the reopening back.
    clock->advance(MicrophoneWatch::kReopenInterval);
    watch.reopen_when_back(r);
  }
  EXPECT_EQ(host->streams().size(), 1U);
  EXPECT_EQ(watch.check(r), std::nullopt);

  host->add_input({.name = "USB Mic", .ranges = range});
  clock->advance(MicrophoneWatch::kReopenInterval);
  // The clock moves here because reopening replaces the run that was lost, which nobody has
  // stopped yet.
  while_advancing(*clock, [&] { watch.reopen_when_back(r); });
  ASSERT_TRUE(host->wait_for_started_stream(2));
  EXPECT_EQ(host->streams().at(1).device, "USB Mic");
  expect(next(), Change::Back, "USB Mic");
  // Asked again at once, a running capture is not reopened.
  clock->advance(MicrophoneWatch::kReopenInterval);
  watch.reopen_when_back(r);
  EXPECT_EQ(host->streams().size(), 2U);

  // The choice goes back to the default, and the run that follows opens it.
  r.set_selected_device(std::nullopt);
  while_advancing(*clock, [&] { ASSERT_TRUE(r.restart()); });
  ASSERT_TRUE(host->wait_for_started_stream(3));
  // The new run opened another device than the last one, USB Mic, so it is told as Moved. Opening
  // the same device again was told as Back.
  expect(next(), Change::Moved, "Built-in");
  stop(r);
  EXPECT_EQ(watch.check(r), std::nullopt) << "a stopped recorder tells nothing";
}

TEST_F(Recorder, ChunkSenderAndWakeUpSeeEveryConvertedBuffer) {
  struct Collect : ChunkSender {
    // The mutex is needed because send() is called from the capture side while the test reads the
    // chunks.
    std::mutex m;
    std::vector<std::vector<float>> chunks;
    void send(std::span<const float> s) noexcept override {
      std::lock_guard lk(m);
      // The span belongs to the caller, so its samples are copied to be looked at later.
      chunks.emplace_back(s.begin(), s.end());
    }
  };
  add_default_mic({.name = "Mic", .ranges = std::vector<AudioConfigRange>{{1, 16000, 16000}}});
  AudioRecorder r(host);
  auto sender = std::make_shared<Collect>();
  // Sender and wake-up are set before the start, so that the first buffer already finds them.
  r.chunk_sender = sender;
  r.data_ready = std::make_shared<DataReady>();
  start_and_wait(r);
  host->feed(0, ramp(300));  // two device buffers of 256 frames
  ASSERT_TRUE(host->wait_until_fed());
  {
    std::lock_guard lk(sender->m);
    ASSERT_EQ(sender->chunks.size(), 2U);
    EXPECT_EQ(sender->chunks[0].size(), 256U);
    EXPECT_EQ(sender->chunks[1].size(), 44U);
  }
  stop(r);
}

TEST(InputDevices, FilterLeavesOutOutputsAndAggregatesInOrder) {
  testing::ScopedLogCapture log;
  testing::FakeAudioHost host;
  // Names with "speakers" go in either case, and so does the one with "Output". The aggregate name
  // is matched case for case, so the lower-case variant stays in the list.
  for (const char* name : {"Speakers (USB Audio)", "Microphone (USB Audio)", "SPEAKERS",
                           "VPAUAggregateAudioDevice-1", "vpauaggregateaudiodevice-2", "Line Output 3",
                           "Mic \"Pro\""})
    host.add_input({.name = name});
  // A device whose name can't be read is left out, though the recorder's own listing shows such a
  // device as 'Unknown'.
  host.add_input({.name = "hidden", .name_readable = false});
  auto names = get_input_devices(host);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Microphone (USB Audio)", "vpauaggregateaudiodevice-2", "Mic \"Pro\""}));
  EXPECT_FALSE(log.matching("[AUDIO] get_input_devices returning 3 devices: [\"Microphone (USB Audio)\", "
                            "\"vpauaggregateaudiodevice-2\", \"Mic \\\"Pro\\\"\"]")
                   .empty());

  host.fail_input_listing("no devices service");
  auto failed = get_input_devices(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no devices service");
}

}  // namespace
}  // namespace kelvra::audio
