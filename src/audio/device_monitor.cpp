/*
 * Polls the audio host once per interval on a background thread and runs a callback when the
 * default input or output name differs from the remembered one. start stores the current names as
 * the baseline, then gives the thread a PollState of shared pointers, so the loop and the monitor
 * share the running flag, both remembered names and the callback. The loop never touches the
 * monitor object itself. stop clears the flag and joins the thread.
 */
#include "audio/device_monitor.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_host.hpp"
#include "core/clock.hpp"
#include "core/debug_text.hpp"
#include "core/thread.hpp"

namespace kelvra::audio {
namespace {

using namespace std::chrono_literals;
using Kind = DeviceChangeEvent::Kind;

constexpr auto kPollInterval = 1s;

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::DefaultInputChanged: return "DefaultInputChanged";
    case Kind::DefaultOutputChanged: return "DefaultOutputChanged";
    case Kind::DeviceAdded: return "DeviceAdded";
    case Kind::DeviceRemoved: return "DeviceRemoved";
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return "DeviceAdded";
}

// One side of a poll: a new name (or the first one seen) is reported while the remembered
// name's lock is held, then remembered; a default that went away is forgotten silently, so
// that its return is reported.
void check(std::optional<std::string> current, core::Slot<std::optional<std::string>>& last, std::string_view lock_name,
           Kind kind, const DeviceEventCallback& callback) {
  auto remembered = core::lock_or_recover(last, lock_name);
  if (current) {
    if (*remembered != current) {
      // The event takes its own copy of the name, so this has to come before the move into the
      // slot.
      callback(DeviceChangeEvent{kind, *current});
      *remembered = std::move(current);
    }
  } else if (remembered->has_value()) {
    remembered->reset();
  }
}

// What the poll thread works on. Its shared pointers keep the host, flag, names and callback alive
// for as long as the loop runs, whatever the monitor resets meanwhile.
struct PollState {
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<std::atomic<bool>> running;
  core::SharedSlot<std::optional<std::string>> last_input;
  core::SharedSlot<std::optional<std::string>> last_output;
  std::shared_ptr<const DeviceEventCallback> callback;
};

void device_monitor_loop(const PollState& s) {
  // The flag is looked at before the first sleep and then after each full pass. A stop that
  // arrives during the sleep therefore still lets both checks run, and each may report once more.
  if (!s.running->load()) return;
  do {
    core::sleep_thread(kPollInterval);
    check(default_input_device_name(*s.host), *s.last_input, "last_input", Kind::DefaultInputChanged, *s.callback);
    check(default_output_device_name(*s.host), *s.last_output, "last_output", Kind::DefaultOutputChanged,
          *s.callback);
  } while (s.running->load());
}

}  // namespace

std::string debug_notation(const DeviceChangeEvent& event) {
  return fmt::format("{} {{ device_name: {} }}", kind_name(event.kind), core::debug_quoted(event.device_name));
}

std::optional<std::string> default_input_device_name(platform::AudioHost& host) { return host.default_input_name(); }
std::optional<std::string> default_output_device_name(platform::AudioHost& host) { return host.default_output_name(); }

DeviceMonitor::DeviceMonitor() : DeviceMonitor(audio_host()) {}

DeviceMonitor::DeviceMonitor(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

DeviceMonitor::~DeviceMonitor() { stop(); }

core::TextResult<> DeviceMonitor::start(DeviceEventCallback callback) {
  if (running_->load()) return {};
  *core::lock_or_recover(*last_default_input_, "last_default_input") = default_input_device_name(*host_);
  *core::lock_or_recover(*last_default_output_, "last_default_output") = default_output_device_name(*host_);
  callback_ = std::make_shared<const DeviceEventCallback>(std::move(callback));
  // Set before the thread is spawned: the loop returns at once if it finds the flag false on
  // entry.
  running_->store(true);
  if (poll_thread_) {
    poll_thread_->detach();
    poll_thread_.reset();
  }
  PollState state{host_, running_, last_default_input_, last_default_output_, callback_};
  try {
    poll_thread_.emplace(core::spawn_thread("", [state = std::move(state)] { device_monitor_loop(state); }));
  } catch (const std::system_error& e) {
    // Without this a later start would take the monitor for running and return success with no
    // thread behind it.
    running_->store(false);
    return std::unexpected(fmt::format("Failed to start the device monitor thread: {}", e.what()));
  }
  return {};
}

// May be called without a start or twice: with no thread held, it only clears the flag and drops
// the callback.
void DeviceMonitor::stop() {
  running_->store(false);
  if (poll_thread_) {
    std::thread thread = std::move(*poll_thread_);
    poll_thread_.reset();
    if (thread.joinable()) thread.join();
  }
  callback_.reset();
}

}  // namespace kelvra::audio
