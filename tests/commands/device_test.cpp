// The device commands and the reaction to a new default device, over the fake audio host
// and the fake clock.

#include "commands/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/capture_helpers.hpp"
#include "support/capture_log.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_clock.hpp"
#include "support/poisoned_slot.hpp"
#include "support/recording_event_sink.hpp"

namespace kelvra::commands {
namespace {

using testing::poison;

using namespace std::chrono_literals;
using audio::DeviceChangeEvent;
using Kind = DeviceChangeEvent::Kind;
using platform::AudioConfig;
using platform::AudioConfigRange;
using testing::eventually;
using testing::while_advancing;

// Drives the device commands and the restart logic against a fake audio host whose default devices
// the tests switch at will. Commands, recorder, meeting capturer and preferences meet in the
// shared slots of one DeviceState, so a test puts an object in a slot, calls a command, and then
// looks at the streams the host has opened and the lines logged. Calls that stop or restart a
// capture run inside while_advancing, which moves the fake clock on while they work.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each microphone offers a single format, one channel at exactly 16000, so the tests differ
    // only in which device is opened.
    for (const char* name : {"Built-in Mic", "USB Mic"})
      host->add_input({.name = name, .ranges = std::vector<AudioConfigRange>{{1, 16000, 16000}}});
    host->set_default_input("Built-in Mic");
    host->add_output({.name = "Speakers", .default_config = AudioConfig{2, 48000}});
    host->add_output({.name = "Headphones", .default_config = AudioConfig{2, 44100}});
    host->set_default_output("Speakers");
  }
  void TearDown() override {
    // Whatever still captures stops here, while the clock can still be moved on.
    while_advancing(*clock, [&] {
      // The guard is a temporary that ends with this declaration, so the slot is unlocked again
      // before stop() runs on the copied pointer.
      if (auto r = *core::lock_or_recover(st.capture.recorder)) r->stop();
      if (auto d = *core::lock_or_recover(st.capture.dual_audio_capturer)) d->stop();
      (void)stop_device_watcher(st);
    }, 100ms);
  }

  std::shared_ptr<audio::AudioRecorder> put_recorder() {
    // The slot and the caller share one recorder, so a test can watch the very object the commands
    // act on. It is not started here.
    auto r = std::make_shared<audio::AudioRecorder>(host);
    *core::lock_or_recover(st.capture.recorder) = r;
    return r;
  }
  std::shared_ptr<audio::DualAudioCapturer> start_meeting() {
    auto d = std::make_shared<audio::DualAudioCapturer>(host);
    // The host's list may already hold streams from earlier in the test, so new ones are counted
    // from here. In RestartAfterANewDefaultInput two exist already, and the wait below is for
    // four.
    const std::size_t before = host->streams().size();
    EXPECT_TRUE(d->start());
    // Both sides' streams are open (the microphone's opens on its capture thread).
    EXPECT_TRUE(host->wait_for_started_stream(before + 2));
    // Reaching the count is not taken as enough: each stream added since the start is polled until
    // it reports itself started. Older entries are skipped, as they may belong to captures that
    // have ended.
    EXPECT_TRUE(eventually([&] {
      auto all = host->streams();
      return std::all_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](auto& s) { return s.started; });
    }));
    *core::lock_or_recover(st.capture.dual_audio_capturer) = d;
    *core::lock_or_recover(st.capture.meeting_mode_active) = true;
    return d;
  }
  // Writes the preference directly, without set_input_device, so that choosing a microphone here
  // restarts nothing.
  void select(std::optional<std::string> mic) { core::lock_or_recover(st.capture.prefs_audio)->selected_microphone = mic; }
  // The host's list keeps streams of earlier captures: one recorder restarted once leaves two
  // entries. This therefore counts how often a device was opened, not how many streams run now.
  // Loopback streams, which carry the system audio, are counted apart from plain ones.
  std::size_t streams_on(const std::string& device, bool loopback = false) {
    std::size_t n = 0;
    for (const auto& s : host->streams()) n += (s.device == device && s.loopback == loopback) ? 1 : 0;
    return n;
  }
  bool logged(const std::string& text) { return !log.matching(text).empty(); }

  testing::ScopedFakeClock clock;
  testing::ScopedLogCapture log;
  // Declared before the state, because members are initialised in declaration order and the state
  // copies both this pointer and the event sink's.
  std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
  std::shared_ptr<testing::RecordingEventSink> events = std::make_shared<testing::RecordingEventSink>();
  // The capture slots form a part of their own, since restart_after_device_change needs only them
  // while the commands take the whole state.
  DeviceState st{core::make_shared_slot<std::shared_ptr<audio::DeviceWatcher>>("device_watcher"),
                 DeviceCaptureSlots{core::make_shared_slot<state::AudioPrefs>("prefs.audio"),
                                    core::make_shared_slot<bool>("meeting_mode_active", false),
                                    core::make_shared_slot<std::shared_ptr<audio::DualAudioCapturer>>("dual_audio_capturer"),
                                    core::make_shared_slot<std::shared_ptr<audio::AudioRecorder>>("recorder")},
                 events, host};
};

TEST_F(DeviceCommands, WatcherStartsOnceReportsAChangeAndAlwaysStops) {
  ASSERT_TRUE(start_device_watcher(st));
  EXPECT_TRUE(logged("[DeviceWatcher] Started"));
  // A second start succeeds and leaves the running watcher in place.
  ASSERT_TRUE(start_device_watcher(st));
  EXPECT_TRUE(logged("[DeviceWatcher] Already running"));

  host->set_default_output("Headphones");
  // The clock may move only once the watcher is asleep on it; an advance made earlier could be
  // missed, and the watcher would then sleep on.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return logged("[DeviceWatcher] Speaker changed to: Headphones"); }));
  const auto sent = events->named("device-changed");
  ASSERT_EQ(sent.size(), 1U);
  // The payload is a JSON string holding the event's text form, so the quotes around the device
  // name are escaped. The log line further down has the same text unescaped.
  EXPECT_EQ(sent[0].payload, R"("DefaultOutputChanged { device_name: \"Headphones\" }")");
  EXPECT_FALSE(sent[0].label.has_value());
  EXPECT_TRUE(logged(R"([DeviceWatcher] Event: DefaultOutputChanged { device_name: "Headphones" })"));

  while_advancing(*clock, [&] { EXPECT_TRUE(stop_device_watcher(st)); }, 1000ms);
  EXPECT_EQ(*core::lock_or_recover(st.device_watcher), nullptr);
  // Cleared so that the line found next can only come from the second stop, which succeeds
  // although the slot is already empty.
  log.sink().clear();
  EXPECT_TRUE(stop_device_watcher(st));
  EXPECT_TRUE(logged("[DeviceWatcher] Stopped"));

  // With a poisoned slot neither command goes ahead; each returns an error that names the slot.
  poison(st.device_watcher);
  EXPECT_EQ(start_device_watcher(st).error(), "Internal state lock poisoned: device_watcher");
  EXPECT_EQ(stop_device_watcher(st).error(), "Internal state lock poisoned: device_watcher");
}

TEST_F(DeviceCommands, RestartAfterANewDefaultInput) {
  const DeviceChangeEvent usb{Kind::DefaultInputChanged, "USB Mic"};

  // An idle recorder stays idle.
  auto recorder = put_recorder();
  // The change is logged even though there is nothing to restart.
  restart_after_device_change(usb, st.capture);
  EXPECT_TRUE(logged("[DeviceWatcher] Mic changed to: USB Mic"));
  EXPECT_FALSE(recorder->is_capturing());
  EXPECT_TRUE(host->streams().empty());

  // A capturing one reopens the (new) default.
  ASSERT_TRUE(recorder->start());
  ASSERT_TRUE(host->wait_for_started_stream(1));
  // The event alone does not move the default; the host must answer with the new device when the
  // recorder reopens.
  host->set_default_input("USB Mic");
  while_advancing(*clock, [&] { restart_after_device_change(usb, st.capture); });
  EXPECT_TRUE(logged("[DeviceWatcher] 🔴 [RESTART] Restarting regular recorder..."));
  ASSERT_TRUE(host->wait_for_started_stream(2));
  EXPECT_EQ(host->streams().back().device, "USB Mic");

  // Nothing to do when the chosen microphone is the new default.
  select("USB Mic");
  restart_after_device_change(usb, st.capture);
  EXPECT_TRUE(logged("[DeviceWatcher] 🔕 Device matches preference ('USB Mic'), ignoring redundant restart."));
  EXPECT_EQ(host->streams().size(), 2U);

  // In a meeting, the meeting's microphone restarts and its system audio stays.
  select(std::nullopt);
  // The recorder from above was not stopped, so both captures exist now; with the meeting flag
  // set, the meeting's microphone is the one restarted.
  start_meeting();
  const std::size_t loopbacks = streams_on("Speakers", true);
  const std::size_t before = host->streams().size();
  while_advancing(*clock, [&] { restart_after_device_change(usb, st.capture); });
  EXPECT_TRUE(logged("[DeviceWatcher] 🔴 [RESTART] Restarting dual mic..."));
  ASSERT_TRUE(host->wait_for_started_stream(before + 1));
  // An unchanged number of loopback openings on the speakers shows that the system audio was not
  // reopened there.
  EXPECT_EQ(streams_on("Speakers", true), loopbacks);
}

TEST_F(DeviceCommands, RestartAfterANewDefaultOutputAndListChanges) {
  // Without a meeting there is no system audio to move, so a new speaker is only logged.
  restart_after_device_change({Kind::DefaultOutputChanged, "Headphones"}, st.capture);
  EXPECT_TRUE(logged("[DeviceWatcher] Speaker changed to: Headphones"));
  EXPECT_TRUE(host->streams().empty());

  start_meeting();
  host->set_default_output("Headphones");
  while_advancing(*clock, [&] { restart_after_device_change({Kind::DefaultOutputChanged, "Headphones"}, st.capture); },
                  100ms);
  EXPECT_EQ(streams_on("Headphones", true), 1U);

  // With no default output the restart has nothing to open. The failure is logged once as an error
  // and does not reach the caller, as the function returns nothing.
  host->set_default_output(std::nullopt);
  while_advancing(*clock, [&] { restart_after_device_change({Kind::DefaultOutputChanged, "Gone"}, st.capture); }, 100ms);
  const auto failed = log.matching("[DeviceWatcher] Failed to restart system audio: No default output device found");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].level, core::LogLevel::Error);

  log.sink().clear();
  restart_after_device_change({Kind::DeviceAdded, "Unknown"}, st.capture);
  restart_after_device_change({Kind::DeviceRemoved, "USB Mic"}, st.capture);
  const auto lines = log.records();
  // Two events went in and one line came out: the added device named "Unknown" leaves no trace,
  // the removed one is logged.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].message, R"([DeviceWatcher] Device list changed: DeviceRemoved { device_name: "USB Mic" })");
}

TEST_F(DeviceCommands, SetInputDevice) {
  auto recorder = put_recorder();

  // Idle recorder: the choice is stored and used at the next start.
  ASSERT_TRUE(set_input_device(st, "USB Mic"));
  EXPECT_TRUE(logged("[DEVICE] set_input_device: USB Mic"));
  EXPECT_EQ(core::lock_or_recover(st.capture.prefs_audio)->selected_microphone, "USB Mic");
  EXPECT_FALSE(recorder->is_capturing());
  // The test hands the recorder no device; it opens the USB microphone because the command stored
  // that choice while it was idle.
  ASSERT_TRUE(recorder->start());
  ASSERT_TRUE(host->wait_for_started_stream(1));
  EXPECT_EQ(host->streams().back().device, "USB Mic");

  // The same choice again restarts nothing.
  log.sink().clear();
  ASSERT_TRUE(set_input_device(st, "USB Mic"));
  EXPECT_FALSE(logged("Restarting"));
  EXPECT_EQ(host->streams().size(), 1U);

  // The default, while capturing: restarted on it.
  while_advancing(*clock, [&] { EXPECT_TRUE(set_input_device(st, "")); });
  EXPECT_TRUE(logged("[DEVICE] set_input_device: Default"));
  EXPECT_TRUE(logged("[DEVICE] Restarting recorder with new device..."));
  EXPECT_FALSE(core::lock_or_recover(st.capture.prefs_audio)->selected_microphone.has_value());
  ASSERT_TRUE(host->wait_for_started_stream(2));
  EXPECT_EQ(host->streams().back().device, "Built-in Mic");

  // In a meeting: the meeting's microphone moves, its system audio stays.
  while_advancing(*clock, [&] { recorder->stop(); });
  start_meeting();
  const std::size_t before = host->streams().size();
  while_advancing(*clock, [&] { EXPECT_TRUE(set_input_device(st, "USB Mic")); });
  EXPECT_TRUE(logged("[DEVICE] Restarting dual capture mic..."));
  ASSERT_TRUE(host->wait_for_started_stream(before + 1));
  EXPECT_EQ(host->streams().back().device, "USB Mic");
  // Still the single opening made when the meeting began.
  EXPECT_EQ(streams_on("Speakers", true), 1U);
  EXPECT_FALSE(recorder->is_capturing());

  // The preference is written before the recorder's slot is locked, so the call fails with the new
  // choice already stored. Callers cannot take an error to mean that nothing changed.
  poison(st.capture.recorder);
  EXPECT_EQ(set_input_device(st, "Built-in Mic").error(), "Internal state lock poisoned: recorder");
  // The step before the failed lock stays done.
  EXPECT_EQ(core::lock_or_recover(st.capture.prefs_audio)->selected_microphone, "Built-in Mic");
}

TEST_F(DeviceCommands, InputDeviceListGoesThroughTheFilter) {
  // Added as an input although its name looks like an output's; it must be missing from the list,
  // while the two microphones keep the order they were added in.
  host->add_input({.name = "Speakers (Loop)"});
  auto names = get_input_devices(st);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Built-in Mic", "USB Mic"}));
}

}  // namespace
}  // namespace kelvra::commands
