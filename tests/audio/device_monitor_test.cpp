// The default-device monitor over the fake host and the fake clock: one poll per second of
// clock time, and the events' debug notation.

#include "audio/device_monitor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/capture_helpers.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_clock.hpp"

namespace kelvra::audio {
namespace {

using namespace std::chrono_literals;
using Kind = DeviceChangeEvent::Kind;

TEST(DeviceChangeEvent, DebugNotationQuotesAndEscapesTheName) {
  struct Case {
    DeviceChangeEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{Kind::DefaultInputChanged, "Headset Microphone"}, R"(DefaultInputChanged { device_name: "Headset Microphone" })"},
      {{Kind::DefaultOutputChanged, "Speakers"}, R"(DefaultOutputChanged { device_name: "Speakers" })"},
      {{Kind::DeviceAdded, R"(Mic "Pro" \ 2)"}, R"(DeviceAdded { device_name: "Mic \"Pro\" \\ 2" })"},
      {{Kind::DeviceRemoved, "a\tb\nc\x01"}, R"(DeviceRemoved { device_name: "a\tb\nc\u{1}" })"},
      {{Kind::DefaultInputChanged, "Mikrofon (Realtek®) é"}, R"(DefaultInputChanged { device_name: "Mikrofon (Realtek®) é" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_notation(c.event), c.text);
}

class Monitor : public ::testing::Test {
 protected:
  // Two devices in each direction, so that a default can move to another device that exists.
  void SetUp() override {
    host->add_input({.name = "Headset"});
    host->add_input({.name = "Laptop Mic"});
    host->add_output({.name = "Speakers"});
    host->add_output({.name = "Headphones"});
    host->set_default_input("Headset");
    host->set_default_output("Speakers");
  }

  // One poll: the clock moves a second on, and the poll thread has asked for both names and
  // is asleep again. Returns the events of that poll.
  std::vector<std::string> poll() {
    // The poll thread has to be asleep before the clock moves. An advance made earlier would not
    // count towards its next sleep, and the poll would not come.
    EXPECT_TRUE(clock->wait_for_sleepers(1));
    const std::size_t asked = host->default_name_queries();
    clock->advance(1s);
    // One poll asks for two names, input and output. If 4 were asked before, 6 must be reached,
    // and the thread must sleep again, so that its events are complete and the next call starts
    // from the same state.
    EXPECT_TRUE(testing::eventually([&] { return host->default_name_queries() >= asked + 2 && clock->sleepers() >= 1; }));
    std::lock_guard lk(mutex);
    return std::exchange(events, {});
  }

  testing::ScopedFakeClock clock;
  std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
  std::mutex mutex;
  std::vector<std::string> events;
  // Runs on the poll thread, so it shares the mutex with poll().
  DeviceEventCallback record = [this](const DeviceChangeEvent& e) {
    std::lock_guard lk(mutex);
    events.push_back(debug_notation(e));
  };
};

TEST_F(Monitor, ReportsEachNewDefaultOnce) {
  struct Step {
    const char* what;
    std::function<void(testing::FakeAudioHost&)> change;
    std::vector<std::string> reported;
  };
  const std::vector<Step> steps = {
      {"nothing changed since start", [](auto&) {}, {}},
      {"another input", [](auto& h) { h.set_default_input("Laptop Mic"); },
       {R"(DefaultInputChanged { device_name: "Laptop Mic" })"}},
      {"no change", [](auto&) {}, {}},
      {"back again", [](auto& h) { h.set_default_input("Headset"); },
       {R"(DefaultInputChanged { device_name: "Headset" })"}},
      {"last input unplugged",
       [](auto& h) {
         // With both inputs gone there is no default to name, and nothing is reported. The loss is
         // still noticed: when Headset returns in the next step it is reported again, although it
         // was the last name told.
         h.remove_input("Headset");
         h.remove_input("Laptop Mic");
       },
       {}},
      {"plugged in again", [](auto& h) { h.add_input({.name = "Headset"}); },
       {R"(DefaultInputChanged { device_name: "Headset" })"}},
      {"new output", [](auto& h) { h.set_default_output("Headphones"); },
       {R"(DefaultOutputChanged { device_name: "Headphones" })"}},
      {"both at once",
       [](auto& h) {
         // These changes fall between two polls, so the monitor sees just their result: one event
         // for each direction, input first.
         h.set_default_input("Laptop Mic");
         h.add_input({.name = "Laptop Mic"});
         h.set_default_output("Speakers");
       },
       {R"(DefaultInputChanged { device_name: "Laptop Mic" })", R"(DefaultOutputChanged { device_name: "Speakers" })"}},
  };
  DeviceMonitor m(host);
  // The defaults present at the start are the baseline, which is why the first step expects no
  // event.
  ASSERT_TRUE(m.start(record));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change(*host);
    EXPECT_EQ(poll(), s.reported);
  }
  // Each step of the clock is one poll period, enough to wake the sleeping thread so that it can
  // end.
  testing::while_advancing(*clock, [&] { m.stop(); }, 1000ms);
}

TEST_F(Monitor, ASecondStartKeepsTheFirstCallbackAndStopEndsPolling) {
  DeviceMonitor m(host);
  ASSERT_TRUE(m.start(record));
  bool other_called = false;
  // The second start reports success, but its callback is not taken: the change below reaches the
  // first one alone.
  ASSERT_TRUE(m.start([&](const DeviceChangeEvent&) { other_called = true; }));
  host->set_default_output("Headphones");
  EXPECT_EQ(poll().size(), 1U);
  EXPECT_FALSE(other_called);
  testing::while_advancing(*clock, [&] { m.stop(); }, 1000ms);
  // No sleeper is left on the clock, so the poll thread has ended and is not just waiting for its
  // next second.
  EXPECT_EQ(clock->sleepers(), 0U);
}

}  // namespace
}  // namespace kelvra::audio
