#include "live/uts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state/app_state.hpp"
#include "audio/audio_processor.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/dual_audio_capturer.hpp"
#include "audio/recording_service.hpp"
#include "audio/resampler.hpp"
#include "core/clock.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "diarization/diarization_stream.hpp"
#include "json/record.hpp"
#include "live/mode_helpers.hpp"
#include "live/mode_texts.hpp"
#include "models/model_services.hpp"
#include "records/transcript.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "recognizers/pool_loading.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "recognizers/turn_detector.hpp"
#include "models/vad_model.hpp"
#include "speech-binding/ten_vad.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "text_processing/markers.hpp"
#include "text_processing/text_processing.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

using app_state::AppState;

constexpr std::uint32_t kRate = 16000;
constexpr auto kCycle = std::chrono::milliseconds(50);

void uts_info(std::string_view text) { core::log_info(kRecordingTarget, "{}", text); }

void emit(shell::Shell& app, std::string_view event, std::string_view payload) { (void)app.emit_all(event, payload); }

using detail::poisoned;

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0F;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::string first5(std::span<const float> samples) {
  return fmt::format("{}", samples.first(std::min<std::size_t>(5, samples.size())));
}

std::string recording_prefix(bool meeting, bool subtitles) {
  if (meeting) return "meeting";
  if (subtitles) return "subtitle";
  return "recording";
}

// A resampler of one side, made afresh whenever the side's rate changes, so that audio at a
// new device rate is never stepped at the old rate.
struct SideResampler {
  std::optional<audio::StatefulResampler> resampler;
  std::string_view creating_line;

  std::vector<float> process(std::span<const float> chunk, std::uint32_t rate) {
    if (chunk.empty()) return {};
    if (!resampler || resampler->source_rate() != rate) {
      auto made = audio::StatefulResampler::create(rate, kRate);
      if (!made) {
        core::log_error(kRecordingTarget, "[UTS] Cannot resample from {} Hz: {}", rate, made.error().display());
        return {};
      }
      core::log_info(kRecordingTarget, "{}", fmt::format(fmt::runtime(creating_line), rate));
      resampler = std::move(*made);
    }
    return resampler->process(chunk);
  }
};

std::optional<speech_binding::TenVad> make_detector(const UtsSessionConfig& c) {
  auto vad = models::init_ten_vad(c.vad_sensitivity, c.vad_min_speech_duration,
                                       static_cast<float>(c.vad_threshold_ms) / 1000.0F, kRate);
  if (!vad) return std::nullopt;
  return std::move(*vad);
}

using detail::clean_text;

// Both sides' time lines count from the first audio of either side. A side whose capture
// delivers its first samples later (a loopback that takes seconds to open) gets the silence
// it missed in front of them, so that its recogniser's times, its recording channel and
// the diarizer's input start where the other side's start.
class CommonStart {
 public:
  void align(std::vector<float>& mic, std::vector<float>& sys, std::chrono::steady_clock::time_point now) {
    const auto began = [&](const std::vector<float>& side) {
      return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(side.size()) / kRate));
    };
    const bool mic_first = !mic_seen_ && !mic.empty();
    const bool sys_first = !sys_seen_ && !sys.empty();
    if (!mic_first && !sys_first) return;
    if (!origin_) {
      origin_ = mic_first && sys_first ? std::min(began(mic), began(sys)) : began(mic_first ? mic : sys);
    }
    if (mic_first) {
      lead(mic, began(mic), "Microphone");
      mic_seen_ = true;
    }
    if (sys_first) {
      lead(sys, began(sys), "System audio");
      sys_seen_ = true;
    }
  }

 private:
  void lead(std::vector<float>& side, std::chrono::steady_clock::time_point began, std::string_view name) const {
    const double late = std::chrono::duration<double>(began - *origin_).count();
    const auto missed = static_cast<std::size_t>(std::max(0.0, late) * kRate);
    if (missed == 0) return;
    core::log_info(kRecordingTarget, "[UTS] {} started {:.2f}s after the other side: {} samples of silence in front",
                   name, late, missed);
    side.insert(side.begin(), missed, 0.0F);
  }

  std::optional<std::chrono::steady_clock::time_point> origin_;
  bool mic_seen_ = false;
  bool sys_seen_ = false;
};

struct EventFlags {
  bool meeting = false;
  bool subtitles = false;
  bool mixed = false;
};

void emit_final(shell::Shell& app, bool remote, const records::TranscriptSegment& segment, const EventFlags& f) {
  const std::string payload = json::to_compact(segment);
  if (!remote) {
    if (f.meeting) emit(app, "meeting-local-transcript", payload);
    if (f.subtitles && !f.mixed) emit(app, "subtitle-local-transcript", payload);
  } else {
    if (f.meeting && !f.mixed) emit(app, "meeting-remote-transcript", payload);
    if (f.subtitles) emit(app, "subtitle-remote-transcript", payload);
  }
}

void emit_partial(shell::Shell& app, bool remote, const std::string& text, const EventFlags& f) {
  const std::string payload = core::json_string(text);
  if (!remote) {
    if (f.meeting) emit(app, "meeting-local-partial", payload);
    if (f.subtitles && !f.mixed) emit(app, "subtitle-local-partial", payload);
  } else {
    if (f.meeting && !f.mixed) emit(app, "meeting-remote-partial", payload);
    if (f.subtitles) emit(app, "subtitle-remote-partial", payload);
  }
}

// One side's recogniser step: post-processing, markers out, the log lines and the events.
void handle_step(shell::Shell& app, bool remote, recognizers::DualStep step, bool convert_numbers,
                 std::string_view language, const EventFlags& flags) {
  const std::string_view tag = remote ? "REMOTE " : "";
  if (step.final_segment) {
    auto& segment = *step.final_segment;
    segment.text = clean_text(segment.text, convert_numbers, language);
    core::log_info(kRecordingTarget, "{}Final: '{}'", tag, segment.text);
    emit_final(app, remote, segment, flags);
  }
  if (step.partial_text) {
    const std::string text = clean_text(*step.partial_text, convert_numbers, language);
    core::log_info(kRecordingTarget, "{}Partial: '{}'", tag, text);
    emit_partial(app, remote, text, flags);
  }
}

}  // namespace

core::Task<std::expected<void, std::string>> start_uts(std::shared_ptr<shell::Shell> app,
                                                       std::shared_ptr<AppState> state) {
  auto mode = co_await state->mode_lock.lock();
  AppState& s = *state;

  // 1. Running check: a handle with a capturer is a running service.
  {
    auto thread = core::lock_or_err(s.processing_thread);
    if (!thread) co_return std::unexpected(poisoned(std::move(thread.error())));
    if (thread.value()->has_value()) {
      { auto meeting = core::lock_or_err(s.meeting_mode_active); if (!meeting) co_return std::unexpected(poisoned(std::move(meeting.error()))); }
      auto capturer = core::lock_or_err(s.dual_audio_capturer);
      if (!capturer) co_return std::unexpected(poisoned(std::move(capturer.error())));
      if (*capturer.value()) co_return core::TextResult<>{};
    }
  }
  uts_info("[UTS] Starting Unified Transcription Service...");

  // 3–4. The model.
  std::optional<std::string> model_id;
  {
    auto current = core::lock_or_err(s.current_model);
    if (!current) co_return std::unexpected(poisoned(std::move(current.error())));
    model_id = *current.value();
  }
  if (!model_id) co_return std::unexpected(std::string(kNoModelSelected));
  auto models = app->state().try_get<models::ModelServices>();
  std::optional<recognizers::ModelInfo> model;
  if (models) model = models->get_model_by_id(*model_id);
  if (!model) co_return std::unexpected(std::string(kModelConfigNotFound));

  // 5. Stream configuration.
  bool needs_local = false;
  {
    auto meeting = core::lock_or_err(s.meeting_mode_active);
    if (!meeting) co_return std::unexpected(poisoned(std::move(meeting.error())));
    needs_local = *meeting.value();
  }
  bool mixed_mode = false;
  if (needs_local) {
    {
      auto prefs = core::lock_or_err(s.prefs_models);
      if (!prefs) co_return std::unexpected(poisoned(std::move(prefs.error())));
      mixed_mode = prefs.value()->mixed_mode_enabled;
    }
    // In the mix only the diarizer tells the two sides apart: without one the far side gets
    // its own stream, so that its words are not taken for the microphone's.
    if (mixed_mode) {
      auto diarizer = core::lock_or_err(s.diarizer);
      if (!diarizer) co_return std::unexpected(poisoned(std::move(diarizer.error())));
      if (!*diarizer.value()) {
        mixed_mode = false;
        uts_info("[UTS] No diarizer for this meeting: the two sides run as separate streams (mixed_mode OFF).");
      }
    }
  } else {
    uts_info("[UTS] Subtitles-only mode: Forcing mixed_mode OFF for proper event routing.");
  }
  const bool needs_remote = !mixed_mode || s.subtitles_active.load();
  core::log_info(kRecordingTarget, "[UTS] Stream config: needs_local={}, needs_remote={}, mixed_mode={}", needs_local,
                 needs_remote, mixed_mode);

  // 6–8.
  const records::StreamingParams params = state::streaming_params_from_prefs(s.preferences());
  std::shared_ptr<recognizers::TurnDetector> turn_detector;
  {
    auto detector = core::lock_or_err(s.turn_detector);
    if (!detector) co_return std::unexpected(poisoned(std::move(detector.error())));
    turn_detector = *detector.value();
  }
  const std::optional<std::string> local_name = needs_local ? std::optional<std::string>(kLocalStream) : std::nullopt;
  const std::optional<std::string> remote_name =
      needs_remote ? std::optional<std::string>(kRemoteStream) : std::nullopt;

  // 9. The model, loaded outside the pool lock.
  const recognizers::ModelInfo& entry = *model;
  auto in_pool = co_await recognizers::load_into_pool(s.pool, entry, params);
  if (!in_pool) co_return std::unexpected(in_pool.error().message("Failed to load model: "));
  const std::string key = in_pool->key;
  if (in_pool->reused) core::log_info(kRecordingTarget, "[Pool] Reusing cached model: {}", key);

  // 10. Streams; an existing stream of a name is reused.
  {
    auto pool = core::lock_or_err(s.pool);
    if (!pool) co_return std::unexpected(poisoned(std::move(pool.error())));
    recognizers::StreamVadSettings vad;
    {
      auto vad_prefs = core::lock_or_err(s.prefs_vad);
      if (!vad_prefs) co_return std::unexpected(poisoned(std::move(vad_prefs.error())));
      auto model_prefs = core::lock_or_recover(s.prefs_models);
      vad = recognizers::stream_vad_settings(*vad_prefs.value(), *model_prefs);
    }
    struct Side {
      const std::optional<std::string>& name;
      std::string_view creating;
      std::string_view failed;
    };
    for (const Side& side : {Side{local_name, "[UTS] Creating local stream: {}", "Failed to create local stream: "},
                             Side{remote_name, "[UTS] Creating remote stream: {}", "Failed to create remote stream: "}}) {
      if (!side.name || pool.value()->has_stream(*side.name)) continue;
      core::log_info(kRecordingTarget, "{}", fmt::format(fmt::runtime(side.creating), *side.name));
      if (auto made = pool.value()->create_stream(*side.name, key, false, vad, turn_detector); !made) {
        co_return std::unexpected(std::string(side.failed) + made.error());
      }
    }
  }

  // 11. The capturer (always the plain microphone signal).
  // The capture method setting has no choices here: PulseAudio is the one audio host.
  std::optional<std::string> microphone;
  {
    auto audio = core::lock_or_err(s.prefs_audio);
    if (!audio) co_return std::unexpected(poisoned(std::move(audio.error())));
    microphone = audio.value()->selected_microphone;
  }
  auto capturer = std::make_shared<audio::DualAudioCapturer>();
  capturer->mic->set_selected_device(microphone);

  // 12. The transcriber.
  auto transcriber = std::make_shared<recognizers::DualTranscriber>(s.pool, local_name, remote_name);

  // 13–14. Capture.
  emit(*app, "recording-phase", "\"mic\"");
  if (auto started = capturer->start(); !started) {
    capturer.reset();
    co_return std::unexpected("Failed to start audio capture: " + started.error());
  }
  // 15.
  if (auto reset = transcriber->reset(); !reset) {
    transcriber.reset();
    capturer.reset();
    co_return std::unexpected("Failed to start transcription: " + reset.error());
  }
  emit(*app, "recording-phase", "\"ready\"");
  auto [local_flag, remote_flag] = transcriber->voice_activity_flags();

  // 18. Store them, dropping what was there (an old capturer stops).
  {
    std::shared_ptr<audio::DualAudioCapturer> old;
    auto slot = core::lock_or_err(s.dual_audio_capturer);
    if (!slot) co_return std::unexpected(poisoned(std::move(slot.error())));
    old = std::exchange(*slot.value(), capturer);
  }
  {
    std::shared_ptr<recognizers::DualTranscriber> old;
    auto slot = core::lock_or_err(s.dual_transcriber);
    if (!slot) co_return std::unexpected(poisoned(std::move(slot.error())));
    old = std::exchange(*slot.value(), transcriber);
  }
  {
    auto stop = core::lock_or_err(s.stop_processing);
    if (!stop) co_return std::unexpected(poisoned(std::move(stop.error())));
    *stop.value() = false;
  }

  // 20. The session.
  auto session_id = core::new_uuid_v4();
  if (!session_id) co_return std::unexpected(session_id.error().display());
  emit(*app, "recording-session-started", "{\"session_id\":" + core::json_string(*session_id) + "}");

  UtsSessionConfig config;
  config.app = app;
  config.state = state;
  config.session_id = *session_id;
  config.mixed_mode = mixed_mode;
  config.local_speech_flag = local_flag;
  config.remote_speech_flag = remote_flag;
  {
    auto vad = core::lock_or_err(s.prefs_vad);
    if (!vad) co_return std::unexpected(poisoned(std::move(vad.error())));
    config.vad_threshold_ms = vad.value()->vad_threshold_ms;
    config.vad_sensitivity = vad.value()->vad_sensitivity;
    config.vad_min_speech_duration = vad.value()->vad_min_speech_duration;
    config.vad_enabled = vad.value()->vad_enabled;
  }

  // 22. Recording.
  bool record = false;
  {
    auto audio = core::lock_or_err(s.prefs_audio);
    if (!audio) co_return std::unexpected(poisoned(std::move(audio.error())));
    record = audio.value()->enable_audio_recording;
  }
  if (record) {
    auto slot = core::lock_or_err(s.recording_service);
    if (!slot) co_return std::unexpected(poisoned(std::move(slot.error())));
    audio::RecordingFormat format = audio::RecordingFormat::Stereo;
    {
      auto audio = core::lock_or_err(s.prefs_audio);
      if (!audio) co_return std::unexpected(poisoned(std::move(audio.error())));
      format = audio::recording_format_from_setting(audio.value()->recording_format);
    }
    bool meeting = false;
    {
      auto m = core::lock_or_err(s.meeting_mode_active);
      if (!m) co_return std::unexpected(poisoned(std::move(m.error())));
      meeting = *m.value();
    }
    const auto folder = state::settings_path().parent_path() / "recordings";
    auto service = audio::RecordingService::create(folder, format);
    core::Result<void> started = service ? service->start(recording_prefix(meeting, s.subtitles_active.load()), kRate)
                                         : core::Result<void>(std::unexpected(service.error()));
    if (!started) {
      core::log_error(kRecordingTarget, "[UTS] Failed to start recording service: {}", started.error().display());
      // A track opened before the failure is finished, so that no file is left without its
      // end pages.
      if (service) (void)service->stop();
    } else {
      *slot.value() = std::make_shared<audio::RecordingService>(std::move(*service));
    }
  }

  // 23. Echo cancellation: meetings only.
  bool meeting = false;
  {
    auto m = core::lock_or_err(s.meeting_mode_active);
    if (!m) co_return std::unexpected(poisoned(std::move(m.error())));
    meeting = *m.value();
  }
  bool aec_for_meetings = false;
  if (meeting) {
    auto audio = core::lock_or_err(s.prefs_audio);
    if (!audio) co_return std::unexpected(poisoned(std::move(audio.error())));
    aec_for_meetings = audio.value()->enable_software_aec_meetings;
  }
  if (meeting && aec_for_meetings) {
    auto audio = core::lock_or_err(s.prefs_audio);
    if (!audio) co_return std::unexpected(poisoned(std::move(audio.error())));
    const state::AudioPrefs& a = *audio.value();
    config.use_software_aec = true;
    config.aec_delay_ms = a.aec_mic_delay_ms;
    config.aec_settings = {a.aec_noise_suppression, a.aec_echo_suppression, a.aec_transient_suppressor,
                           a.aec_high_pass_filter};
    if (a.aec_cached_stats) {
      config.aec_cached_stats = audio::AecCachedStats{a.aec_cached_stats->delay_samples,
                                                      a.aec_cached_stats->correlation_peak,
                                                      a.aec_cached_stats->initialized};
    }
  }
  core::log_info(kRecordingTarget, "[UTS] AEC config resolved: meeting={}, use_software_aec={}, delay={}ms", meeting,
                 config.use_software_aec, config.aec_delay_ms);

  // 25–26. The thread, stored last; a stale handle's thread is detached.
  auto thread = ProcessingThread::spawn("uts-processing",
                                        [config = std::move(config)]() mutable { return run_uts_thread(std::move(config)); });
  if (!thread) co_return std::unexpected("Failed to start the processing thread: " + thread.error());
  {
    auto slot = core::lock_or_err(s.processing_thread);
    if (!slot) co_return std::unexpected(poisoned(std::move(slot.error())));
    *slot.value() = std::move(*thread);
  }
  co_return core::TextResult<>{};
}

core::Task<std::expected<ProcessingResult, std::string>> stop_uts_thread_locked(AppState& s) {
  std::optional<ProcessingThread> thread;
  {
    auto stop = core::lock_or_err(s.stop_processing);
    if (!stop) co_return std::unexpected(poisoned(std::move(stop.error())));
    *stop.value() = true;
  }
  {
    auto slot = core::lock_or_err(s.processing_thread);
    if (!slot) co_return std::unexpected(poisoned(std::move(slot.error())));
    thread = std::exchange(*slot.value(), std::nullopt);
  }
  if (!thread) co_return ProcessingResult{};
  auto joined = co_await core::blocking([&] { return thread->join(); });
  if (!joined) co_return std::unexpected("UTS thread panicked: " + core::debug_quoted(joined.error()));
  co_return std::move(*joined);
}

core::Task<std::expected<ProcessingResult, std::string>> stop_uts_thread(std::shared_ptr<AppState> state) {
  auto mode = co_await state->mode_lock.lock();
  auto stopped = co_await stop_uts_thread_locked(*state);
  co_return stopped;
}

ProcessingResult run_uts_thread(UtsSessionConfig c) {
  AppState& s = *c.state;
  shell::Shell& app = *c.app;
  uts_info("[UTS] Processing thread started");

  std::optional<audio::AudioProcessor> aec;
  if (c.use_software_aec) {
    core::log_info(kRecordingTarget, "[UTS] Initializing Software AEC (WebRTC @ 16kHz) with {}ms delay...",
                   c.aec_delay_ms);
    auto made = audio::AudioProcessor::create(kRate, c.aec_delay_ms, c.aec_settings, c.aec_cached_stats);
    if (made) {
      aec.emplace(std::move(*made));
    } else {
      core::log_error(kRecordingTarget, "[UTS] Failed to init Software AEC: {}", made.error().display());
    }
  }
  std::optional<speech_binding::TenVad> local_vad;
  std::optional<speech_binding::TenVad> remote_vad;
  if (c.vad_enabled) {
    local_vad = make_detector(c);
    remote_vad = make_detector(c);
  }
  SideResampler mic_resampler{std::nullopt, "[UTS] Creating stateful mic resampler: {}Hz → 16000Hz"};
  SideResampler sys_resampler{std::nullopt, "[UTS] Creating stateful system audio resampler: {}Hz → 16000Hz"};
  std::uint64_t recorded = 0;
  // The diagnostics of cycles without a recording are limited by a counter of their own.
  std::uint64_t cycles = 0;
  bool local_speech = false;
  bool remote_speech = false;
  CommonStart common_start;

  for (;; ++cycles) {
    if (*core::lock_or_recover(s.stop_processing)) {
      uts_info("[UTS] Stop signal received.");
      break;
    }
    {
      const bool meeting = *core::lock_or_recover(s.meeting_mode_active);
      const bool subtitles = s.subtitles_active.load();
      if (!meeting && !subtitles) {
        uts_info("[UTS] No active subscribers (Meeting: false, Subtitles: false). Stopping thread.");
        break;
      }
    }
    // The diagnostic counter: the recorded chunks while recording, otherwise the cycles.
    const bool recording_now = static_cast<bool>(*core::lock_or_recover(s.recording_service));
    const std::uint64_t diag = recording_now ? recorded : cycles;
    const bool every100 = diag % 100 == 0;

    std::vector<float> mic;
    std::vector<float> sys;
    // The recorder delivers 16 kHz whatever the device's rate.
    const std::uint32_t mic_rate = audio::AudioRecorder::kTargetRate;
    std::uint32_t sys_rate = kRate;
    std::optional<std::string> source_app;
    {
      auto capturer = core::lock_or_recover(s.dual_audio_capturer);
      if (*capturer) {
        mic = (*capturer)->mic->take_samples();
        sys = (*capturer)->system_audio->take_buffer();
        sys_rate = (*capturer)->system_audio->sample_rate();
        source_app = (*capturer)->system_audio->source_app();
      }
    }
    if (every100 && !mic.empty() && !sys.empty()) {
      core::log_info(kRecordingTarget, "[UTS DEBUG] RAW CAPTURE: mic_len={}, sys_len={}, mic_rate={}, sys_rate={}",
                     mic.size(), sys.size(), mic_rate, sys_rate);
      const bool identical = std::equal(mic.begin(), mic.begin() + std::min<std::ptrdiff_t>(5, std::ssize(mic)),
                                        sys.begin(), sys.begin() + std::min<std::ptrdiff_t>(5, std::ssize(sys)));
      core::log_info(kRecordingTarget, "[UTS DEBUG] RAW CAPTURE: MicRMS={:.4}, SysRMS={:.4}, IDENTICAL={}", rms(mic),
                     rms(sys), identical);
      core::log_info(kRecordingTarget, "[UTS DEBUG] RAW MIC first5={}", first5(mic));
      core::log_info(kRecordingTarget, "[UTS DEBUG] RAW SYS first5={}", first5(sys));
    }
    if (mic_rate != kRate) mic = mic_resampler.process(mic, mic_rate);
    sys = sys_resampler.process(sys, sys_rate);
    common_start.align(mic, sys, core::clock().now());
    if (every100 && !mic.empty()) {
      core::log_info(kRecordingTarget, "[UTS DEBUG] RAW BEFORE AEC: MicRMS={:.4}, SysRMS={:.4}", rms(mic), rms(sys));
    }

    if (aec) {
      if (!mic.empty() || !sys.empty()) {
        auto cleaned = aec->process(mic, sys);
        if (cleaned) {
          mic = std::move(*cleaned);
        } else {
          core::log_error(kRecordingTarget, "[UTS] AEC Error: {}", cleaned.error().display());
        }
      }
      if (every100) {
        const double delay_ms = static_cast<double>(aec->delay_samples()) * 1000.0 / aec->sample_rate();
        core::log_info(kRecordingTarget, "[AEC] delay={:.1}ms, gain={:.2}x, mic_rms={:.4}, sys_rms={:.4}, corr_peak={:.3}",
                       delay_ms, aec->gain(), aec->mic_rms(), aec->sys_rms(), aec->corr_peak());
      }
    }

    // Recording: the ungated microphone; the recording service keeps the two sides aligned.
    const bool rec_meeting = *core::lock_or_recover(s.meeting_mode_active);
    const bool rec_subtitles = s.subtitles_active.load();
    const bool rec_typing = *core::lock_or_recover(s.typing_active);
    {
      auto service = core::lock_or_recover(s.recording_service);
      if (*service) {
        const std::vector<float> mic_part =
            (!rec_meeting && !rec_typing && rec_subtitles) ? std::vector<float>(sys.size(), 0.0F) : mic;
        ++recorded;
        if (recorded % 100 == 0) {
          core::log_info(kRecordingTarget, "[UTS] Rec State: Meeting={}, Sub={}, Typing={}. MicRMS={:.4}, SysRMS={:.4}",
                         rec_meeting, rec_subtitles, rec_typing, rms(mic_part), rms(sys));
        }
        if (auto pushed = (*service)->push_samples(mic_part, sys); !pushed) {
          core::log_error(kRecordingTarget, "[UTS] Recording process error: {}", pushed.error().display());
        }
      }
    }

    if (!mic.empty()) {
      bool snr_enabled = false;
      float threshold = 0;
      {
        auto vad = core::lock_or_recover(s.prefs_vad);
        snr_enabled = vad->snr_enabled;
        threshold = vad->snr_threshold_db;
      }
      if (snr_enabled) {
        const float level_rms = rms(mic);
        const float level = level_rms > 1e-9F ? 20.0F * std::log10(level_rms) : -100.0F;
        const bool filtered = level < threshold;
        if (filtered) std::fill(mic.begin(), mic.end(), 0.0F);
        if (every100) {
          core::log_info(kRecordingTarget, "[SNR] enabled={}, threshold={:.1}dB, chunk={:.1}dB, {}", snr_enabled,
                         threshold, level, filtered ? "FILTERED" : "PASSED");
        }
      } else if (diag % 500 == 0) {
        uts_info("[SNR] Filter is DISABLED");
      }
      if (local_vad) {
        local_vad->accept_waveform(mic);
        const bool speech = local_vad->detected();
        if (speech != local_speech) {
          emit(app, "local-vad-state", speech ? "true" : "false");
          if (c.local_speech_flag) c.local_speech_flag->store(speech);
          local_speech = speech;
        }
      }
    }

    EventFlags flags;
    flags.meeting = *core::lock_or_recover(s.meeting_mode_active);
    flags.subtitles = rec_subtitles;
    bool convert_numbers = false;
    {
      auto models = core::lock_or_recover(s.prefs_models);
      convert_numbers = models->convert_numbers_enabled;
    }
    const std::string language = *core::lock_or_recover(s.current_model_language);
    flags.mixed = c.mixed_mode;

    std::optional<std::vector<float>> mix;
    if (flags.mixed && !mic.empty()) {
      mix = mic;
      const std::size_t n = std::min(mic.size(), sys.size());
      for (std::size_t i = 0; i < n; ++i) (*mix)[i] = 0.5F * mic[i] + 0.5F * sys[i];
    }
    const std::vector<float>& diarizer_input = mix ? *mix : sys;
    if (!diarizer_input.empty()) {
      auto diarizer = core::lock_or_recover(s.diarizer);
      if (*diarizer) (void)(*diarizer)->push_audio(diarizer_input);
    }

    if (!mic.empty()) {
      auto transcriber = core::lock_or_recover(s.dual_transcriber);
      if (*transcriber) {
        const std::vector<float>& input = mix ? *mix : mic;
        if (every100) {
          core::log_info(kRecordingTarget, "[UTS DEBUG] LOCAL: RMS={:.4}, first5={}", rms(input), first5(input));
          core::log_info(kRecordingTarget, "[UTS DEBUG] SYSTEM: RMS={:.4}, first5={}, mixed_mode={}", rms(sys),
                         first5(sys), flags.mixed);
        }
        if (auto step = (*transcriber)->process_local(input, kRate); step) {
          handle_step(app, false, std::move(*step), convert_numbers, language, flags);
        }
      }
    }

    if (!flags.mixed || flags.subtitles) {
      if (remote_vad && !sys.empty()) {
        remote_vad->accept_waveform(sys);
        const bool speech = remote_vad->detected();
        if (speech != remote_speech) {
          emit(app, "remote-vad-state", speech ? "true" : "false");
          if (c.remote_speech_flag) c.remote_speech_flag->store(speech);
          remote_speech = speech;
        }
      }
      if (!sys.empty()) {
        auto transcriber = core::lock_or_recover(s.dual_transcriber);
        if (*transcriber) {
          (*transcriber)->set_source_app(source_app);
          if (auto step = (*transcriber)->process_remote(sys, kRate); step) {
            handle_step(app, true, std::move(*step), convert_numbers, language, flags);
          }
        }
      }
    }
    if (source_app) emit(app, "source-app-changed", core::json_string(*source_app));

    core::sleep_thread(kCycle);
  }

  uts_info("[UTS] Cleanup starting...");
  if (aec) {
    if (auto stats = aec->cached_stats()) {
      core::lock_or_recover(s.prefs_audio)->aec_cached_stats =
          state::AecCachedStats{stats->delay_samples, stats->correlation_peak, stats->initialized};
      if (auto saved = state::persist_preferences(s.preferences()); !saved) {
        core::log_error(kRecordingTarget, "[AEC] Failed to persist cached stats: {}", saved.error());
      }
    }
  }
  {
    std::shared_ptr<audio::DualAudioCapturer> capturer;
    {
      auto slot = core::lock_or_recover(s.dual_audio_capturer);
      capturer = std::exchange(*slot, nullptr);
    }
    if (capturer) capturer->stop();
  }
  ProcessingResult result;
  {
    auto slot = core::lock_or_recover(s.dual_transcriber);
    if (auto transcriber = std::exchange(*slot, nullptr)) {
      // The session's segments as they were sent: post-processed and without markers (the
      // recogniser's own list keeps its raw texts, which must not reach stored transcripts).
      const bool convert_numbers = core::lock_or_recover(s.prefs_models)->convert_numbers_enabled;
      const std::string language = *core::lock_or_recover(s.current_model_language);
      auto cleaned = [&](std::vector<records::TranscriptSegment> segments) {
        for (auto& seg : segments) seg.text = clean_text(seg.text, convert_numbers, language);
        return segments;
      };
      result.local_segments = cleaned(transcriber->local_segments());
      result.remote_segments = cleaned(transcriber->remote_segments());
      auto [last_local, last_remote] = transcriber->finish();
      if (last_local) last_local->text = clean_text(last_local->text, convert_numbers, language);
      if (last_remote) last_remote->text = clean_text(last_remote->text, convert_numbers, language);
      const bool meeting = *core::lock_or_recover(s.meeting_mode_active);
      const bool subtitles = s.subtitles_active.load();
      if (last_local) {
        const std::string payload = json::to_compact(*last_local);
        if (meeting) emit(app, "meeting-local-transcript", payload);
        if (subtitles) emit(app, "subtitle-local-transcript", payload);
        result.local_segments.push_back(std::move(*last_local));
      }
      if (last_remote) {
        const std::string payload = json::to_compact(*last_remote);
        if (meeting) emit(app, "meeting-remote-transcript", payload);
        if (subtitles) emit(app, "subtitle-remote-transcript", payload);
        result.remote_segments.push_back(std::move(*last_remote));
      }
    }
  }
  {
    std::shared_ptr<audio::RecordingService> service;
    {
      auto slot = core::lock_or_recover(s.recording_service);
      service = std::exchange(*slot, nullptr);
    }
    if (service) {
      uts_info("[UTS] Finalizing audio recordings...");
      auto paths = service->stop();
      if (!paths) {
        core::log_error(kRecordingTarget, "[UTS] Failed to stop recording service: {}", paths.error().display());
      } else {
        result.recording_paths = std::move(*paths);
        std::vector<std::string> texts;
        for (const auto& p : result.recording_paths) texts.push_back(p.string());
        core::log_info(kRecordingTarget, "[UTS] Recordings saved: {}", texts);
      }
    }
  }
  if (!result.recording_paths.empty()) {
    std::string payload = "{\"paths\":[";
    for (std::size_t i = 0; i < result.recording_paths.size(); ++i) {
      if (i) payload += ',';
      payload += core::json_string(result.recording_paths[i].string());
    }
    payload += "],\"session_id\":" + core::json_string(c.session_id) + "}";
    emit(app, "recording-finished", payload);
  }
  uts_info("[UTS] Cleanup complete.");
  return result;
}

}  // namespace kelvra::live
