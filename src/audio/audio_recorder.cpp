/*
 * Runs microphone capture on a thread of its own and gives the owner a shared queue to read from.
 * start makes a fresh queue and a fresh OpenOutcome and passes both to the thread, which picks a
 * device and a format, builds the stream and then polls the stop signal until stop sets it and
 * joins. Audio goes from the stream's callback through MicDataHandler into the queue, and
 * drain_into empties it from the owner's side. OpenOutcome carries news the other way:
 * wait_until_open, capture_failure, capture_suspended and open_device read it, and answer only
 * while a capture thread exists.
 */
#include "audio/audio_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_host.hpp"
#include "audio/resampler.hpp"
#include "audio/sample_queue.hpp"
#include "core/clock.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"

namespace kelvra::audio {

// What the capture thread tells the recorder's owner about the device: how it opened (set
// once, when the stream runs or the run has failed) and, later, the error that ended its
// stream.
struct OpenOutcome {
  // Guards result, failure and device. suspended is atomic instead, so the capture loop and
  // capture_suspended share it without this lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<core::TextResult<>> result;
  std::optional<std::string> failure;
  // The opened device's name, once its stream runs.
  std::optional<std::string> device;
  // Whether the system holds the running stream suspended, as of the capture loop's last look.
  std::atomic<bool> suspended{false};

  // Keeps the first error, so later ones cannot hide the cause. It leaves result alone and does
  // not signal cv, because wait_until_open waits for the opening result only; capture_failure
  // picks the text up when asked.
  void fail(std::string_view text) {
    std::lock_guard lk(mutex);
    if (!failure) failure = std::string(text);
  }

  // The first result wins. A run that opened reports success from run_capture_loop, and the second
  // call from capture_thread_main, made when the loop ends, is then ignored. A run that failed
  // before its stream ran is reported by that second call.
  void set(core::TextResult<> r) {
    {
      std::lock_guard lk(mutex);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

namespace {

using namespace std::chrono_literals;

// The pause between two looks at the stop signal, so stop can wait about this long for the thread,
// plus the time the stream takes to close. It is also how stale the suspended flag can be.
constexpr auto kStopPoll = 50ms;
constexpr auto kRestartPause = 100ms;
// 256 frames last 16 ms at 16 kHz. The fallback's 512 frames last about 10.7 ms at 48 kHz, since
// they are counted at the device's own rate.
constexpr std::uint32_t kNativeBufferFrames = 256;
constexpr std::uint32_t kFallbackBufferFrames = 512;
// A device buffer longer than this is converted in pieces, so that the handler's scratch
// space, made before the stream starts, always suffices.
constexpr std::size_t kPieceFrames = 4096;

// What start hands to the capture thread.
struct CaptureRun {
  // The thread owns this copy. Host, queue, slots and outcome are shared with the recorder, while
  // device_name is the choice as it stood at start, so choosing another device later does not
  // touch a run under way.
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<SampleQueue> queue;
  core::SharedSlot<bool> stop_signal;
  core::SharedSlot<std::uint32_t> sample_rate;
  std::optional<std::string> device_name;
  std::shared_ptr<ChunkSender> sender;
  std::shared_ptr<DataReady> data_ready;
  std::shared_ptr<OpenOutcome> opened;
};

// The microphone stream's data handler: the first channel of each frame, resampled to
// 16 kHz when the stream runs at another rate, into the queue (what does not fit is
// dropped), to the chunk sender, and one wake-up. It takes no lock, never waits and
// allocates nothing: its scratch space is reserved here, before the stream starts.
class MicDataHandler {
 public:
  // needs_resampling_ is declared before resampler_, so it reads the parameter before that is
  // moved from; keep the two members in this order. channels must not be zero, because the handler
  // divides by it.
  MicDataHandler(const CaptureRun& run, std::uint16_t channels, StatefulResampler resampler)
      : queue_(run.queue),
        sender_(run.sender),
        data_ready_(run.data_ready),
        channels_(channels),
        needs_resampling_(resampler.source_rate() != AudioRecorder::kTargetRate),
        resampler_(std::move(resampler)) {
    mono_.reserve(kPieceFrames);
    // Reads the member, as the parameter has been moved from by now. From 48 kHz a full piece of
    // 4096 frames gives 1365.3 samples, rounded up to 1366, and 8 spare places make 1374.
    const double out_per_in = static_cast<double>(AudioRecorder::kTargetRate) / resampler_.source_rate();
    resampled_.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(kPieceFrames) * out_per_in)) + 8);
  }

  void operator()(std::span<const float> buffer) noexcept {
    // Rounds up, so an incomplete last frame still counts. Five samples in two channels make three
    // frames, and the third one's first channel is at index 4, the last sample of the buffer.
    const std::size_t frames = (buffer.size() + channels_ - 1) / channels_;
    for (std::size_t first = 0; first < frames; first += kPieceFrames) {
      const std::size_t count = std::min(kPieceFrames, frames - first);
      std::span<const float> samples;
      // Mono input is used where it lies, without a copy. With more channels, mono_ is refilled
      // for each piece; clear keeps its reserved space, and a piece never exceeds it.
      if (channels_ == 1) {
        samples = buffer.subspan(first, count);
      } else {
        mono_.clear();
        for (std::size_t f = first; f < first + count; ++f) mono_.push_back(buffer[f * channels_]);
        samples = mono_;
      }
      if (needs_resampling_) {
        resampled_.clear();
        resampler_.process_into(samples, resampled_);
        samples = resampled_;
      }
      queue_->push(samples);
      if (sender_) sender_->send(samples);
    }
    // Signals once after all pieces are queued, not once per piece. An empty buffer skips the loop
    // but still signals.
    if (data_ready_) data_ready_->cv.notify_one();
  }

 private:
  std::shared_ptr<SampleQueue> queue_;
  std::shared_ptr<ChunkSender> sender_;
  std::shared_ptr<DataReady> data_ready_;
  std::size_t channels_;
  bool needs_resampling_;
  StatefulResampler resampler_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
};

// A stream error is logged, kept for the owner and wakes the reader, so that a device that
// went away is noticed at once rather than as silence.
void on_mic_stream_error(OpenOutcome& outcome, DataReady* data_ready, std::string_view text) {
  core::log_error(kAudioTarget, "Stream error: {}", text);
  outcome.fail(text);
  if (data_ready != nullptr) data_ready->cv.notify_one();
}

std::string config_text(const platform::AudioDevice& d) {
  auto c = d.default_config();
  if (!c) return "N/A";
  return fmt::format("{}Hz, {} ch", c->sample_rate, c->channels);
}

void log_input_devices(platform::AudioHost& host) {
  core::log_info(kAudioTarget, "[AUDIO DEBUG] ===== AVAILABLE INPUT DEVICES =====");
  // The list is for the log only, so a host that cannot list its devices does not stop the run
  // here.
  if (auto devices = host.input_devices()) {
    for (std::size_t i = 0; i < devices->size(); ++i) {
      const auto& d = *(*devices)[i];
      auto name = d.name();
      core::log_info(kAudioTarget, "[AUDIO DEBUG] Device {}: '{}' ({})", i, name ? *name : std::string("Unknown"),
                     config_text(d));
    }
  }
  core::log_info(kAudioTarget, "[AUDIO DEBUG] ================================");
}

// Among devices of the same name the first listed wins, and one whose name cannot be read never
// matches. A failed listing is an error only when a name is wanted, since the default device is
// asked for without a list.
core::TextResult<std::shared_ptr<platform::AudioDevice>> choose_device(
    platform::AudioHost& host, const std::optional<std::string>& wanted) {
  std::shared_ptr<platform::AudioDevice> device;
  if (wanted) {
    auto devices = host.input_devices();
    if (!devices) return std::unexpected(devices.error());
    for (auto& d : *devices) {
      auto name = d->name();
      if (name && *name == *wanted) {
        device = d;
        break;
      }
    }
  }
  // A name that matches nothing falls back to the default; the next line shows which.
  if (!device) device = host.default_input_device();
  if (!device) return std::unexpected(std::string("No input device found"));
  return device;
}

// 16 kHz mono when the device offers it in that form, else the device's own format.
core::TextResult<platform::StreamConfig> choose_config(const platform::AudioDevice& device) {
  auto ranges = device.supported_input_configs();
  // One range must satisfy both conditions: one channel from 8000 to 48000 Hz qualifies, while a
  // device offering 16 kHz only in stereo takes its default format. A failed query counts as no
  // native support, not as an error.
  const bool native = ranges && std::any_of(ranges->begin(), ranges->end(), [](const platform::AudioConfigRange& r) {
                        return r.channels == 1 && r.min_rate <= AudioRecorder::kTargetRate &&
                               r.max_rate >= AudioRecorder::kTargetRate;
                      });
  if (native) {
    core::log_info(kAudioTarget, "[AUDIO] Device supports native 16kHz. Configuring...");
    return platform::StreamConfig{{1, AudioRecorder::kTargetRate}, kNativeBufferFrames};
  }
  auto def = device.default_config();
  if (!def) return std::unexpected(def.error());
  core::log_info(kAudioTarget, "[AUDIO] Device defaults to {}Hz. Will resample to 16kHz.", def->sample_rate);
  return platform::StreamConfig{*def, kFallbackBufferFrames};
}

core::TextResult<> run_capture_loop(CaptureRun& run) {
  platform::AudioHost& host = *run.host;
  log_input_devices(host);
  auto device = choose_device(host, run.device_name);
  if (!device) return std::unexpected(device.error());
  auto selected_name = (*device)->name();
  core::log_info(kAudioTarget, "[AUDIO DEBUG] SELECTED INPUT DEVICE: '{}'", selected_name ? *selected_name : "");

  auto config = choose_config(**device);
  if (!config) return std::unexpected(config.error());
  // MicDataHandler divides by the channel count, so zero has to end the run before the handler is
  // made.
  if (config->format.channels == 0)
    return std::unexpected(std::string("The input device reports a format without channels"));
  *core::lock_or_recover(run.sample_rate) = AudioRecorder::kTargetRate;

  auto resampler = StatefulResampler::create(config->format.sample_rate, AudioRecorder::kTargetRate);
  if (!resampler) return std::unexpected(resampler.error().text());
  // The data callback holds the handler by shared pointer, so its scratch space and resampler
  // state last as long as the callback and any copy of it.
  auto handler = std::make_shared<MicDataHandler>(run, config->format.channels, std::move(*resampler));
  auto stream = host.build_input_stream(
      **device, *config, [handler](std::span<const float> buffer) { (*handler)(buffer); },
      [opened = run.opened, data_ready = run.data_ready](std::string_view text) {
        on_mic_stream_error(*opened, data_ready.get(), text);
      });
  if (!stream) return std::unexpected(stream.error());
  if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());
  {
    // The name is stored before success is announced, so whoever sees the success also finds the
    // name. A device with an unreadable name is stored as an empty string, which still differs
    // from no open device.
    std::lock_guard lk(run.opened->mutex);
    run.opened->device = selected_name ? *selected_name : std::string();
  }
  run.opened->set({});

  // Only the stop signal ends this loop. After a stream error the thread stays, with the error
  // kept in the outcome, until the owner calls stop or restart.
  for (;;) {
    core::sleep_thread(kStopPoll);
    run.opened->suspended.store((*stream)->suspended());
    if (*core::lock_or_recover(run.stop_signal)) break;
  }
  // Closes the stream on the thread that built it, before stop's join can return.
  stream->reset();
  core::log_info(kAudioTarget, "Recording stopped");
  return {};
}

void capture_thread_main(CaptureRun run) {
  auto r = run_capture_loop(run);
  if (!r) core::log_error(kAudioTarget, "Audio capture error: {}", r.error());
  run.opened->set(std::move(r));
}

// Changes only A to Z; other bytes, such as those of UTF-8 letters, pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

AudioRecorder::AudioRecorder() : AudioRecorder(audio_host()) {}

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

// A std::thread destroyed while joinable terminates the program, so a run must be joined first.
// The call is qualified because an override in a derived class can no longer run here.
AudioRecorder::~AudioRecorder() {
  if (!capture_thread_) return;
  core::log_info(kAudioTarget, "[TRACE] AudioRecorder::drop: Stopping audio capture...");
  AudioRecorder::stop();
}

void AudioRecorder::set_selected_device(std::optional<std::string> name) {
  *core::lock_or_recover(selected_device_) = std::move(name);
}

// While a run exists this succeeds without doing anything, so a newly chosen device needs restart.
// Otherwise the new queue replaces the old one, which discards unread samples, and the stop signal
// is cleared before the thread exists, or the loop would end at its first look.
core::TextResult<> AudioRecorder::start() {
  if (capture_thread_) return {};
  auto queue = std::make_shared<SampleQueue>(kBufferCapacity);
  *core::lock_or_recover(consumer_) = queue;
  *core::lock_or_recover(stop_signal_) = false;
  core::log_info(kAudioTarget, "[AUDIO] Initializing audio capture...");
  open_outcome_ = std::make_shared<OpenOutcome>();
  CaptureRun run{host_,       std::move(queue), stop_signal_, sample_rate_, *core::lock_or_recover(selected_device_),
                 chunk_sender, data_ready,       open_outcome_};
  try {
    // If the thread cannot be made, the exception comes before emplace stores anything.
    // capture_thread_ stays empty, is_capturing stays false and start can be tried again.
    capture_thread_.emplace(core::spawn_thread("", [run = std::move(run)]() mutable { capture_thread_main(std::move(run)); }));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to start the audio capture thread: {}", e.what()));
  }
  return {};
}

// Without a run this only leaves the signal set, and the next start clears it. The queue in
// consumer_ is untouched, so the tail of the recording can be drained after the join.
void AudioRecorder::stop() {
  core::log_info(kAudioTarget, "[TRACE] AudioRecorder::stop() called");
  *core::lock_or_recover(stop_signal_) = true;
  if (capture_thread_) {
    std::thread thread = std::move(*capture_thread_);
    capture_thread_.reset();
    core::log_info(kAudioTarget, "[TRACE] AudioRecorder::stop: Joining thread...");
    if (thread.joinable()) thread.join();
    core::log_info(kAudioTarget, "[TRACE] AudioRecorder::stop: Thread joined");
  }
  core::log_info(kAudioTarget, "[TRACE] AudioRecorder::stop() finished");
}

// stop is called virtually, so an override in a derived class takes part. Samples not drained
// before this call are lost when start replaces the queue.
core::TextResult<> AudioRecorder::restart() {
  core::log_info(kAudioTarget, "🔴 [RESTART] 🔴 Restarting audio capture...");
  core::log_info(kAudioTarget, "[TRACE] AudioRecorder::restart: Calling stop()...");
  stop();
  core::log_info(kAudioTarget, "[TRACE] AudioRecorder::restart: Sleeping 100ms...");
  core::sleep_thread(kRestartPause);
  core::log_info(kAudioTarget, "[TRACE] AudioRecorder::restart: Calling start()...");
  return start();
}

// Running out of time does not end the run: the device may still open later, and a second call
// then returns its result. The result is copied under the lock and stays in place, so repeated
// calls get the same answer.
core::TextResult<> AudioRecorder::wait_until_open(std::chrono::milliseconds limit) {
  if (!capture_thread_ || !open_outcome_) return std::unexpected(std::string("The microphone is not capturing"));
  OpenOutcome& outcome = *open_outcome_;
  std::unique_lock lk(outcome.mutex);
  if (!outcome.cv.wait_for(lk, limit, [&] { return outcome.result.has_value(); }))
    return std::unexpected(std::string("The microphone did not open in time"));
  return *outcome.result;
}

// A stream error comes before the opening result, because a run that opened well can still fail
// later. While the device is still opening, neither is set and the answer is nothing.
std::optional<std::string> AudioRecorder::capture_failure() {
  if (!capture_thread_ || !open_outcome_) return std::nullopt;
  std::lock_guard lk(open_outcome_->mutex);
  if (open_outcome_->failure) return open_outcome_->failure;
  if (open_outcome_->result && !*open_outcome_->result) return open_outcome_->result->error();
  return std::nullopt;
}

bool AudioRecorder::capture_suspended() {
  if (!capture_thread_ || !open_outcome_) return false;
  return open_outcome_->suspended.load();
}

std::optional<std::string> AudioRecorder::open_device() {
  if (!capture_thread_ || !open_outcome_) return std::nullopt;
  std::lock_guard lk(open_outcome_->mutex);
  if (open_outcome_->failure || !open_outcome_->result || !*open_outcome_->result) return std::nullopt;
  return open_outcome_->device;
}

// A chosen device that is not listed counts as absent, although choose_device would fall back to
// the default. A failed listing counts as absent too.
bool AudioRecorder::device_present() {
  // Copies the choice, so the slot's lock is released before the host is queried.
  const std::optional<std::string> wanted = *core::lock_or_recover(selected_device_);
  if (!wanted) return host_->default_input_name().has_value();
  auto devices = host_->input_devices();
  if (!devices) return false;
  return std::any_of(devices->begin(), devices->end(), [&](const std::shared_ptr<platform::AudioDevice>& d) {
    auto name = d->name();
    return name && *name == *wanted;
  });
}

std::vector<float> AudioRecorder::take_samples() {
  std::vector<float> out;
  drain_into(out);
  return out;
}

// The slot is held while draining, so start cannot swap the queue meanwhile. Before the first
// start there is no queue, and out is left as it was.
void AudioRecorder::drain_into(std::vector<float>& out) {
  auto guard = consumer_.acquire();
  if (consumer_.poisoned() || !*guard) return;
  (*guard)->drain_into(out);
}

// The rate of the queued samples, not of the device: a microphone running at 48 kHz still gives
// 16000 here.
std::uint32_t AudioRecorder::sample_rate() { return *core::lock_or_recover(sample_rate_); }

core::TextResult<std::vector<std::string>> get_input_devices(platform::AudioHost& host) {
  auto devices = host.input_devices();
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::string> names;
  for (auto& d : *devices) {
    auto name = d->name();
    if (!name) continue;
    if (name->starts_with("VPAUAggregateAudioDevice")) continue;
    // The lower-case copy serves the test only; the list keeps the name as the system spells it,
    // so choose_device can match it exactly. "USB Speakers" is left out, but "Speakerphone" stays,
    // as it does not contain "speakers".
    const std::string lower = ascii_lower(*name);
    if (lower.find("speakers") != std::string::npos || lower.find("output") != std::string::npos) continue;
    names.push_back(std::move(*name));
  }
  std::string listed;
  for (const auto& n : names) {
    if (!listed.empty()) listed += ", ";
    listed += core::debug_quoted(n);
  }
  core::log_info(kAudioTarget, "[AUDIO] get_input_devices returning {} devices: [{}]", names.size(), listed);
  return names;
}

}  // namespace kelvra::audio
