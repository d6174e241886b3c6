/*
 * Captures the microphone and the system audio, turns them into transcript events for meetings and
 * subtitles, and records them when recordings are on. start_uts prepares model, streams, capture
 * and settings under the mode lock, then spawns one thread that runs run_uts_thread. There UtsLoop
 * repeats one cycle: take the audio, cancel echo, record, gate, transcribe. Start and thread share
 * the slots of AppState, each behind its own lock. The thread empties the capturer's slot when it
 * ends, which marks the session as over, and its result reaches the stopping side through join.
 */
#include "live/uts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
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
#include "audio/microphone_watch.hpp"
#include "audio/recording_service.hpp"
#include "audio/resampler.hpp"
#include "core/clock.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "core/uuid.hpp"
#include "diarization/diarization_stream.hpp"
#include "json/record.hpp"
#include "live/mode_helpers.hpp"
#include "live/mode_texts.hpp"
#include "live/mode_ui.hpp"
#include "live/replay_running.hpp"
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

// The rate in Hz at which both sides are aligned, recorded and recognised. Sample counts turn into
// time by it: 800 samples are 50 ms.
constexpr std::uint32_t kRate = 16000;
// The pause after each cycle. It comes on top of the cycle's own work, so a side usually has 50 ms
// of audio or somewhat more waiting, at least 800 samples.
constexpr auto kCycle = std::chrono::milliseconds(50);

void uts_info(std::string_view text) { core::log_info(kRecordingTarget, "{}", text); }

// The result is dropped on purpose: an event that cannot be delivered must not end the audio loop.
void emit(shell::Shell& app, std::string_view event, std::string_view payload) { (void)app.emit_all(event, payload); }

// Root mean square, summed in double so that long chunks lose little precision. An empty chunk
// answers 0 rather than dividing by zero. For the samples 0.3 and -0.4 it is sqrt(0.25 / 2), about
// 0.354.
float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0F;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Clamped to the chunk's size, because span::first must not be asked for more samples than there
// are.
std::string first5(std::span<const float> samples) {
  return fmt::format("{}", samples.first(std::min<std::size_t>(5, samples.size())));
}

// The meeting wins when both modes are on, so a session that serves a meeting and subtitles
// together is recorded under "meeting".
std::string recording_prefix(bool meeting, bool subtitles) {
  if (meeting) return "meeting";
  if (subtitles) return "subtitle";
  return "recording";
}

// A resampler of one side, made afresh whenever the side's rate changes, so that audio at a
// new device rate is never stepped at the old rate.
struct SideResampler {
  std::optional<audio::StatefulResampler> resampler;
  // A format pattern with one placeholder for the rate. It goes through fmt::runtime, so a pattern
  // that does not fit its argument shows up only when the line is logged, not at build time.
  std::string_view creating_line;

  std::vector<float> process(std::span<const float> chunk, std::uint32_t rate) {
    if (chunk.empty()) return {};
    // The same resampler is kept from chunk to chunk, since it carries its state over the chunk
    // borders. Only the first chunk or another rate, say 48000 and then 44100, makes a new one.
    if (!resampler || resampler->source_rate() != rate) {
      // On failure this chunk is lost and an empty one is returned, which the rest of the cycle
      // takes as silence from this side. The member is left as it was, so the next chunk tries
      // again.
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

// Builds the voice activity detector of one side from the session's settings. The threshold is
// kept in milliseconds and handed over in seconds, so 300 becomes 0.3. An empty answer means that
// the side runs without voice activity events; transcription does not depend on it.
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
  // Must see both sides at 16 kHz, since it turns sample counts into time with kRate. Each side is
  // treated once, at its first non-empty chunk; later chunks pass unchanged. The time passed in is
  // the moment the chunks were taken.
  void align(std::vector<float>& mic, std::vector<float>& sys, std::chrono::steady_clock::time_point now) {
    // A chunk ends now, so it began its own length earlier: 1600 samples taken at 12.00 s began at
    // 11.90 s.
    const auto began = [&](const std::vector<float>& side) {
      return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(side.size()) / kRate));
    };
    const bool mic_first = !mic_seen_ && !mic.empty();
    const bool sys_first = !sys_seen_ && !sys.empty();
    if (!mic_first && !sys_first) return;
    if (!origin_) {
      // If both sides turn up in the same cycle, the longer chunk began earlier and sets the
      // origin. With 800 microphone and 1600 system samples the microphone gets 800 samples of
      // silence in front. Once set, the origin does not move.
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
  // Puts the missed silence before the side's first chunk. Example: the origin is 9.95 s and the
  // system audio's first 1600 samples are taken at 12.00 s, so they began at 11.90 s. The side is
  // 1.95 s late and gets about 31200 zeros, which brings it to 2.05 s of audio, the time since the
  // origin.
  void lead(std::vector<float>& side, std::chrono::steady_clock::time_point began, std::string_view name) const {
    const double late = std::chrono::duration<double>(began - *origin_).count();
    // Clamped at zero before the cast, because a negative double has no defined value as an
    // unsigned size. That happens when the second side's first chunk reaches back before the
    // origin; such a side is left as it is.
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

// Whom the events of one cycle go to. The first two follow the modes as they are switched during
// the session, while mixed is fixed by the session's plan.
struct EventFlags {
  bool meeting = false;
  bool subtitles = false;
  bool mixed = false;
};

// In a mixed session the local stream carries both sides, so its segments go to the meeting alone.
// The remote stream exists there only for the subtitles, and sending its segments to the meeting
// too would show the far side's words twice.
void emit_final(shell::Shell& app, bool remote, const records::TranscriptSegment& segment, const EventFlags& f) {
  const std::string payload = json::to_compact(segment);
  if (!remote) {
    if (f.meeting) emit(app, events::kMeetingLocalTranscript, payload);
    if (f.subtitles && !f.mixed) emit(app, events::kSubtitleLocalTranscript, payload);
  } else {
    if (f.meeting && !f.mixed) emit(app, events::kMeetingRemoteTranscript, payload);
    if (f.subtitles) emit(app, events::kSubtitleRemoteTranscript, payload);
  }
}

// Routes by the same rules as emit_final, and the two must stay in step: a partial sent where its
// final never arrives would be left standing. The payload is a bare JSON string here, not a
// segment object.
void emit_partial(shell::Shell& app, bool remote, const std::string& text, const EventFlags& f) {
  const std::string payload = core::json_string(text);
  if (!remote) {
    if (f.meeting) emit(app, events::kMeetingLocalPartial, payload);
    if (f.subtitles && !f.mixed) emit(app, events::kSubtitleLocalPartial, payload);
  } else {
    if (f.meeting && !f.mixed) emit(app, events::kMeetingRemotePartial, payload);
    if (f.subtitles) emit(app, events::kSubtitleRemotePartial, payload);
  }
}

// One side's recogniser step: post-processing, markers out, the log lines and the events.
void handle_step(shell::Shell& app, bool remote, recognizers::DualStep step, bool convert_numbers,
                 std::string_view language, const EventFlags& flags) {
  const std::string_view tag = remote ? "REMOTE " : "";
  // A step can carry a final segment and a partial text together. The final goes out first,
  // because the partial belongs to the speech after it.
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


// The start's steps. Each reads its own slots when it runs, in the order the start has
// always taken them, and answers a poisoned slot with its text.

// A handle with a capturer is a running service.
core::TextResult<bool> uts_running(AppState& s) {
  // A thread that ended by itself, with both modes off, leaves its handle in this slot. The handle
  // alone therefore does not prove a running service; finish() has emptied the capturer's slot by
  // then, and the next start goes ahead.
  auto thread = core::lock_or_text(s.processing_thread);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (!thread.value()->has_value()) return false;
  {
    // The value is not used. The lock is taken so that a poisoned slot stops the start at this
    // point.
    auto meeting = core::lock_or_text(s.meeting_mode_active);
    if (!meeting) return std::unexpected(std::move(meeting.error()));
  }
  auto capturer = core::lock_or_text(s.dual_audio_capturer);
  if (!capturer) return std::unexpected(std::move(capturer.error()));
  return static_cast<bool>(*capturer.value());
}

// Answers the selected model's description, or one of two texts: no model is selected, or its id
// is not known. The id is copied out first, so the current_model lock is free again before the
// model services are asked.
core::TextResult<recognizers::ModelInfo> selected_model(shell::Shell& app, AppState& s) {
  std::optional<std::string> model_id;
  {
    auto current = core::lock_or_text(s.current_model);
    if (!current) return std::unexpected(std::move(current.error()));
    model_id = *current.value();
  }
  if (!model_id) return std::unexpected(std::string(kNoModelSelected));
  auto models = app.state().try_get<models::ModelServices>();
  // Missing model services leave this empty as well, so they are reported with the same text as an
  // unknown id.
  std::optional<recognizers::ModelInfo> model;
  if (models) model = models->get_model_by_id(*model_id);
  if (!model) return std::unexpected(std::string(kModelConfigNotFound));
  return std::move(*model);
}

// Which streams the session needs, and whether the local one hears the mix of both sides.
struct StreamPlan {
  bool mixed_mode = false;
  std::optional<std::string> local_name;
  std::optional<std::string> remote_name;
};

// The modes lead to these plans. Subtitles alone get the remote stream only. A plain meeting gets
// both streams. A mixed meeting with a diarizer gets the local stream only, and the remote one too
// when subtitles are on. The result is fixed for the session, except that give_far_side_its_stream
// can add the remote stream later.
core::TextResult<StreamPlan> plan_streams(AppState& s) {
  bool needs_local = false;
  {
    auto meeting = core::lock_or_text(s.meeting_mode_active);
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    needs_local = *meeting.value();
  }
  bool mixed_mode = false;
  if (needs_local) {
    {
      auto prefs = core::lock_or_text(s.prefs_models);
      if (!prefs) return std::unexpected(std::move(prefs.error()));
      mixed_mode = prefs.value()->mixed_mode_enabled;
    }
    // In the mix only the diarizer tells the two sides apart: without one the far side gets
    // its own stream, so that its words are not taken for the microphone's.
    if (mixed_mode) {
      auto diarizer = core::lock_or_text(s.diarizer);
      if (!diarizer) return std::unexpected(std::move(diarizer.error()));
      // The slot's pointer is tested, so the diarizer has to be in place before the session
      // starts. One that is set later does not bring the mix back for this session.
      if (!*diarizer.value()) {
        mixed_mode = false;
        uts_info("[UTS] No diarizer for this meeting: the two sides run as separate streams (mixed_mode OFF).");
      }
    }
  } else {
    uts_info("[UTS] Subtitles-only mode: Forcing mixed_mode OFF for proper event routing.");
  }
  // Without the mix the far side is heard through its own stream only. With it the stream is
  // needed just for subtitles, which show the far side alone.
  const bool needs_remote = !mixed_mode || s.subtitles_active.load();
  core::log_info(kRecordingTarget, "[UTS] Stream config: needs_local={}, needs_remote={}, mixed_mode={}", needs_local,
                 needs_remote, mixed_mode);
  StreamPlan plan;
  plan.mixed_mode = mixed_mode;
  // A name left empty means that the side has no stream. create_streams skips it, and
  // DualTranscriber is built without it.
  if (needs_local) plan.local_name = std::string(kLocalStream);
  if (needs_remote) plan.remote_name = std::string(kRemoteStream);
  return plan;
}

// The plan's streams in the pool; an existing stream of a name is reused.
core::TextResult<> create_streams(AppState& s, const StreamPlan& plan, const std::string& key,
                                  const std::shared_ptr<recognizers::TurnDetector>& turn_detector) {
  // Held until both streams are made, so the question whether a stream exists and its creation
  // cannot be split by another user of the pool.
  auto pool = core::lock_or_text(s.pool);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto settings = recognizers::stream_vad_settings(s.prefs_vad, s.prefs_models);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const recognizers::StreamVadSettings& vad = *settings;
  struct Side {
    // A reference into the plan, which outlives the loop; the name is not copied.
    const std::optional<std::string>& name;
    std::string_view creating;
    std::string_view failed;
  };
  for (const Side& side : {Side{plan.local_name, "[UTS] Creating local stream: {}", "Failed to create local stream: "},
                           Side{plan.remote_name, "[UTS] Creating remote stream: {}", "Failed to create remote stream: "}}) {
    // Skips a side the plan left out as well as a stream that is already there, so the function
    // can run again during a session, as it does for subtitles that join a mixed meeting.
    if (!side.name || pool.value()->has_stream(*side.name)) continue;
    core::log_info(kRecordingTarget, "{}", fmt::format(fmt::runtime(side.creating), *side.name));
    // An error on the second side returns at once and leaves the first side's stream in the pool,
    // where the next start finds it by name.
    if (auto made = pool.value()->create_stream(*side.name, key, false, vad, turn_detector); !made) {
      return std::unexpected(std::string(side.failed) + made.error());
    }
  }
  return {};
}

// Shared pointers, because the same two objects go into the slots of AppState, where the
// processing thread picks them up at each cycle.
struct Capture {
  std::shared_ptr<audio::DualAudioCapturer> capturer;
  std::shared_ptr<recognizers::DualTranscriber> transcriber;
};

// The capturer (always the plain microphone signal) and the transcriber, both started.
// The capture method setting has no choices here: PulseAudio is the one audio host.
core::TextResult<Capture> start_capture(shell::Shell& app, AppState& s, const StreamPlan& plan) {
  std::optional<std::string> microphone;
  {
    auto audio = core::lock_or_text(s.prefs_audio);
    if (!audio) return std::unexpected(std::move(audio.error()));
    microphone = audio.value()->selected_microphone;
  }
  // The device has to be chosen before start() opens it.
  auto capturer = std::make_shared<audio::DualAudioCapturer>();
  capturer->mic->set_selected_device(microphone);
  auto transcriber = std::make_shared<recognizers::DualTranscriber>(s.pool, plan.local_name, plan.remote_name);
  // The payload has to be JSON, hence the quotes inside the string. The phases are sent in order,
  // "mic" before the devices open and "ready" once capture and transcriber both run; a failure in
  // between sends no "ready".
  emit(app, events::kRecordingPhase, "\"mic\"");
  if (auto started = capturer->start(); !started) {
    capturer.reset();
    return std::unexpected("Failed to start audio capture: " + started.error());
  }
  // A transcriber that does not reset takes the capture down with it: both pointers are let go
  // here, before the error returns, so nothing of this try reaches the slots.
  if (auto reset = transcriber->reset(); !reset) {
    transcriber.reset();
    capturer.reset();
    return std::unexpected("Failed to start transcription: " + reset.error());
  }
  emit(app, events::kRecordingPhase, "\"ready\"");
  return Capture{std::move(capturer), std::move(transcriber)};
}

// Stores the capture, dropping what was there (an old capturer stops once its slot is
// released), and clears the stop flag.
core::TextResult<> store_capture(AppState& s, const Capture& capture) {
  {
    // Declared before the lock on purpose. Locals are destroyed in reverse order, so the slot's
    // lock is released first and the old capturer dropped after it; the other way round, others
    // would wait on the slot while the old devices shut down.
    std::shared_ptr<audio::DualAudioCapturer> old;
    auto slot = core::lock_or_text(s.dual_audio_capturer);
    if (!slot) return std::unexpected(std::move(slot.error()));
    old = std::exchange(*slot.value(), capture.capturer);
  }
  {
    std::shared_ptr<recognizers::DualTranscriber> old;
    auto slot = core::lock_or_text(s.dual_transcriber);
    if (!slot) return std::unexpected(std::move(slot.error()));
    old = std::exchange(*slot.value(), capture.transcriber);
  }
  // Has to happen before the thread is spawned: a flag left true by the last stop would end the
  // new loop at its first check.
  auto stop = core::lock_or_text(s.stop_processing);
  if (!stop) return std::unexpected(std::move(stop.error()));
  *stop.value() = false;
  return {};
}

// Copies the detector's settings once. A change of these preferences reaches the voice activity
// detectors with the next session, unlike the noise gate's settings, which gate_local reads again
// for each chunk.
core::TextResult<> read_vad_config(AppState& s, UtsSessionConfig& config) {
  auto vad = core::lock_or_text(s.prefs_vad);
  if (!vad) return std::unexpected(std::move(vad.error()));
  config.vad_threshold_ms = vad.value()->vad_threshold_ms;
  config.vad_sensitivity = vad.value()->vad_sensitivity;
  config.vad_min_speech_duration = vad.value()->vad_min_speech_duration;
  config.vad_enabled = vad.value()->vad_enabled;
  return {};
}

// The recording service, when recordings are on. A service that fails to start is logged
// and left out: the session runs without a recording.
core::TextResult<> start_recording_service(AppState& s) {
  // Recordings switched off is a success with the slot left untouched. The loop looks at that slot
  // in each cycle and simply does not record while it is empty.
  bool record = false;
  {
    auto audio = core::lock_or_text(s.prefs_audio);
    if (!audio) return std::unexpected(std::move(audio.error()));
    record = audio.value()->enable_audio_recording;
  }
  if (!record) return {};
  // Held from here to the end, so nobody sees the slot between the start of the service and its
  // storing.
  auto slot = core::lock_or_text(s.recording_service);
  if (!slot) return std::unexpected(std::move(slot.error()));
  audio::RecordingFormat format = audio::RecordingFormat::Stereo;
  {
    auto audio = core::lock_or_text(s.prefs_audio);
    if (!audio) return std::unexpected(std::move(audio.error()));
    format = audio::recording_format_from_setting(audio.value()->recording_format);
  }
  bool meeting = false;
  {
    auto m = core::lock_or_text(s.meeting_mode_active);
    if (!m) return std::unexpected(std::move(m.error()));
    meeting = *m.value();
  }
  const auto folder = state::settings_path().parent_path() / "recordings";
  auto service = audio::RecordingService::create(folder, format);
  // Folds the two ways to fail, creating the service and starting it, into one result, so that a
  // single branch handles both. The mode at this moment gives the files their prefix; a later
  // switch does not rename them.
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
  return {};
}

// Echo cancellation: meetings only.
core::TextResult<> resolve_aec(AppState& s, UtsSessionConfig& config) {
  bool meeting = false;
  {
    auto m = core::lock_or_text(s.meeting_mode_active);
    if (!m) return std::unexpected(std::move(m.error()));
    meeting = *m.value();
  }
  bool aec_for_meetings = false;
  if (meeting) {
    auto audio = core::lock_or_text(s.prefs_audio);
    if (!audio) return std::unexpected(std::move(audio.error()));
    aec_for_meetings = audio.value()->enable_software_aec_meetings;
  }
  if (meeting && aec_for_meetings) {
    auto audio = core::lock_or_text(s.prefs_audio);
    if (!audio) return std::unexpected(std::move(audio.error()));
    // A reference into the locked preferences, valid only while the guard above lives. Everything
    // needed is copied into the config inside this block.
    const state::AudioPrefs& a = *audio.value();
    config.use_software_aec = true;
    config.aec_delay_ms = a.aec_mic_delay_ms;
    config.aec_settings = {a.aec_noise_suppression, a.aec_echo_suppression, a.aec_transient_suppressor,
                           a.aec_high_pass_filter};
    // What save_aec_stats kept from an earlier session. It goes through the config into
    // AudioProcessor::create, so the delay search can begin from a known state. Without saved
    // stats the config's field stays empty.
    if (a.aec_cached_stats) {
      config.aec_cached_stats = audio::AecCachedStats{a.aec_cached_stats->delay_samples,
                                                      a.aec_cached_stats->correlation_peak,
                                                      a.aec_cached_stats->initialized};
    }
  }
  core::log_info(kRecordingTarget, "[UTS] AEC config resolved: meeting={}, use_software_aec={}, delay={}ms", meeting,
                 config.use_software_aec, config.aec_delay_ms);
  return {};
}

// Subtitles that join a mixed meeting show the far side alone, which the meeting's one
// stream (both sides mixed) cannot give: the running session gets the far side's stream.
// A failure leaves the subtitles without text and is logged.
core::Task<void> give_far_side_its_stream(shell::Shell& app, AppState& s) {
  // The start also lands here when a meeting joins running subtitles. Nothing needs adding then,
  // since a session begun without the mix already has the far side's stream.
  if (!s.subtitles_active.load()) co_return;
  // A copy of the pointer, not the guard: the lock is released at the end of this statement and is
  // not held while the model loads. The copy keeps the object alive and serves below to tell
  // whether it is still the session's own.
  std::shared_ptr<recognizers::DualTranscriber> transcriber = *core::lock_or_recover(s.dual_transcriber);
  if (!transcriber || transcriber->remote_stream()) co_return;
  const auto failed = [](std::string_view error) {
    core::log_error(kRecordingTarget, "[UTS] No far side's stream for the subtitles: {}", error);
  };
  auto model = selected_model(app, s);
  if (!model) co_return failed(model.error());
  const records::StreamingParams params = state::streaming_params_from_prefs(s.preferences());
  auto in_pool = co_await recognizers::load_into_pool(s.pool, *model, params);
  if (!in_pool) co_return failed(in_pool.error().message("Failed to load model: "));
  StreamPlan plan;
  plan.remote_name = std::string(kRemoteStream);
  // The plan names the remote side only, so create_streams leaves the local stream alone.
  if (auto made = create_streams(s, plan, in_pool->key, *core::lock_or_recover(s.turn_detector)); !made)
    co_return failed(made.error());
  // Held while the stream is added. The processing thread takes the same lock around process_local
  // and process_remote, so the transcriber does not change in the middle of a step. The mode lock
  // keeps other starts out, but the thread can still end by itself during the load, which the
  // comparison catches.
  auto slot = core::lock_or_recover(s.dual_transcriber);
  if (*slot != transcriber) co_return;  // the session ended meanwhile
  if (auto added = transcriber->add_remote_stream(std::string(kRemoteStream)); !added) co_return failed(added.error());
  uts_info("[UTS] Subtitles joined a mixed meeting: far side's stream added.");
}

// The start's refusal during a replay, for the mode that asked.
std::string refused_by_replay(AppState& s) {
  // Meeting first, as in recording_prefix: with both modes on, the refusal speaks of the meeting.
  const bool meeting = *core::lock_or_recover(s.meeting_mode_active);
  return std::string(meeting ? kMeetingRefusedByReplay : kSubtitlesRefusedByReplay);
}

}  // namespace

// Starts the session, or joins the one already running. The mode lock stays in this frame to the
// end, so two starts run one after the other, and the second finds the service running. The thread
// comes last because it reads the slots and the stop flag prepared by the steps before it. An
// error text names the step that failed.
core::Task<core::TextResult<>> start_uts(std::shared_ptr<shell::Shell> app,
                                                       std::shared_ptr<AppState> state) {
  AppState& s = *state;
  // A replay holds the mode lock to its end: a start during one is refused at once rather
  // than wait for the whole replay.
  std::optional<core::AsyncMutex::Guard> mode = s.mode_lock.try_lock();
  // The lock can also be held by another start or a stop, which ends soon and is worth waiting
  // for. Only a replay leads to a refusal.
  if (!mode) {
    if (replay_running()) co_return std::unexpected(refused_by_replay(s));
    mode.emplace(co_await s.mode_lock.lock());
  }
  auto running = uts_running(s);
  if (!running) co_return std::unexpected(std::move(running.error()));
  if (*running) {
    // Reports success whether or not the stream could be added, since the session itself keeps
    // running.
    co_await give_far_side_its_stream(*app, s);
    co_return core::TextResult<>{};
  }
  uts_info("[UTS] Starting Unified Transcription Service...");

  auto model = selected_model(*app, s);
  if (!model) co_return std::unexpected(std::move(model.error()));
  auto plan = plan_streams(s);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  const records::StreamingParams params = state::streaming_params_from_prefs(s.preferences());
  // A copy of the shared pointer, so the slot's lock is not held while the model loads.
  std::shared_ptr<recognizers::TurnDetector> turn_detector;
  {
    auto detector = core::lock_or_text(s.turn_detector);
    if (!detector) co_return std::unexpected(std::move(detector.error()));
    turn_detector = *detector.value();
  }

  // The model, loaded outside the pool lock.
  auto in_pool = co_await recognizers::load_into_pool(s.pool, *model, params);
  if (!in_pool) co_return std::unexpected(in_pool.error().message("Failed to load model: "));
  const std::string key = in_pool->key;
  if (in_pool->reused) core::log_info(kRecordingTarget, "[Pool] Reusing cached model: {}", key);
  if (auto made = create_streams(s, *plan, key, turn_detector); !made) co_return std::unexpected(std::move(made.error()));

  auto capture = start_capture(*app, s, *plan);
  if (!capture) co_return std::unexpected(std::move(capture.error()));
  // The flags belong to the transcriber's streams; the thread writes into them what its detectors
  // hear. A side without a stream may have none, which is why they are tested before use.
  auto [local_flag, remote_flag] = capture->transcriber->voice_activity_flags();
  if (auto stored = store_capture(s, *capture); !stored) co_return std::unexpected(std::move(stored.error()));

  // Names the session to the pages twice, in the event below and again with the recorded files at
  // the end, so the two can be matched.
  auto session_id = core::new_uuid_v4();
  if (!session_id) co_return std::unexpected(session_id.error().display());
  // The pages label the local stream by it: in a mixed session it hears both sides.
  emit(*app, events::kRecordingSessionStarted, "{\"session_id\":" + core::json_string(*session_id) +
                                                   ",\"mixed\":" + (plan->mixed_mode ? "true" : "false") + "}");
  // What the thread needs and must not look up again: its settings as they were at the start, and
  // shared pointers that keep the shell and the state alive as long as it runs.
  UtsSessionConfig config;
  config.app = app;
  config.state = state;
  config.session_id = *session_id;
  config.mixed_mode = plan->mixed_mode;
  config.local_speech_flag = local_flag;
  config.remote_speech_flag = remote_flag;
  if (auto read = read_vad_config(s, config); !read) co_return std::unexpected(std::move(read.error()));
  if (auto recording = start_recording_service(s); !recording) co_return std::unexpected(std::move(recording.error()));
  if (auto aec = resolve_aec(s, config); !aec) co_return std::unexpected(std::move(aec.error()));

  // The thread, stored last; a stale handle's thread is detached.
  auto thread = ProcessingThread::spawn("uts-processing",
                                        [config = std::move(config)]() mutable { return run_uts_thread(std::move(config)); });
  // The config has been moved into the thread's function by now and must not be used below.
  if (!thread) co_return std::unexpected("Failed to start the processing thread: " + thread.error());
  {
    auto slot = core::lock_or_text(s.processing_thread);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    *slot.value() = std::move(*thread);
  }
  co_return core::TextResult<>{};
}

// Expects the caller to hold the mode lock, as stop_uts_thread does, so that no start can put a
// new thread in the slot meanwhile. With no thread stored the answer is an empty result, not an
// error, so stopping twice does no harm.
core::Task<core::TextResult<ProcessingResult>> stop_uts_thread_locked(AppState& s) {
  auto taken = detail::stop_and_take_thread(s);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  std::optional<ProcessingThread> thread = std::move(*taken);
  if (!thread) co_return ProcessingResult{};
  // join() blocks until the loop has finished its cycle and its whole cleanup, so it runs apart
  // from the coroutine's own thread. The lambda takes the handle by reference, which holds because
  // this frame waits for it.
  auto joined = co_await core::blocking([&] { return thread->join(); });
  // An exception that ended the thread comes back here as text. The transcripts and recording
  // paths of that session are then not in any result.
  if (!joined) co_return std::unexpected("UTS thread panicked: " + core::debug_quoted(joined.error()));
  co_return std::move(*joined);
}

// Keeps the mode lock until the thread has been joined, so a start that comes in the meantime
// waits and then finds the old session fully cleaned up.
core::Task<core::TextResult<ProcessingResult>> stop_uts_thread(std::shared_ptr<AppState> state) {
  auto mode = co_await state->mode_lock.lock();
  auto stopped = co_await stop_uts_thread_locked(*state);
  co_return stopped;
}


namespace {

// The audio of one cycle, both sides at 16 kHz once taken.
struct CycleAudio {
  std::vector<float> mic;
  std::vector<float> sys;
  std::optional<std::string> source_app;
};

// One side's voice activity: reported as "local-vad-state" / "remote-vad-state" on every
// change, and stored in the side's speech flag.
struct SideSpeech {
  // Empty when voice activity is off or the detector could not be made. Callers test it before
  // step(), which uses it unasked.
  std::optional<speech_binding::TenVad> detector;
  std::string_view event;
  bool speech = false;

  // Feeds the chunk and compares the answer with the last one told. The state begins as false, so
  // the first report is a true. Example: the answers false, true, true, false send two events,
  // "true" and "false".
  void step(shell::Shell& app, const std::vector<float>& samples, const recognizers::SharedFlag& flag) {
    detector->accept_waveform(samples);
    const bool now = detector->detected();
    if (now == speech) return;
    emit(app, event, now ? "true" : "false");
    // The event goes out even without a flag, so the pages see voice activity on a side that has
    // no stream.
    if (flag) flag->store(now);
    speech = now;
  }
};

// What a meeting tells of its microphone: one sentence for the toast and the pages.
constexpr std::string_view kMeetingMicrophoneLost =
    "The microphone stopped working ({}). The meeting goes on with the other side until the microphone is back.";
constexpr std::string_view kMeetingMicrophoneSuspended =
    "The microphone was suspended. The meeting goes on with the other side until the microphone is back.";
constexpr std::string_view kMeetingMicrophoneBack = "The microphone is back. The meeting hears you again.";
constexpr std::string_view kMeetingMicrophoneMoved = "The meeting now hears you through the microphone \"{}\".";

struct MicrophoneNotice {
  std::string_view state;
  std::string message;
};

// Turns a microphone event into the short state for the pages and the sentence for the toast.
// Resumed and Back read the same to the user. Only the sentences for Lost and Moved have a
// placeholder, which takes the event's detail.
MicrophoneNotice meeting_microphone_notice(const audio::MicrophoneEvent& e) {
  using audio::MicrophoneChange;
  switch (e.change) {
    case MicrophoneChange::Lost: return {"lost", fmt::format(fmt::runtime(kMeetingMicrophoneLost), e.detail)};
    case MicrophoneChange::Suspended: return {"suspended", std::string(kMeetingMicrophoneSuspended)};
    case MicrophoneChange::Resumed:
    case MicrophoneChange::Back: return {"back", std::string(kMeetingMicrophoneBack)};
    case MicrophoneChange::Moved: return {"moved", fmt::format(fmt::runtime(kMeetingMicrophoneMoved), e.detail)};
  }
  return {"back", std::string(kMeetingMicrophoneBack)};
}

// The toast window may have to be made first, on the main thread, which the service thread
// does not wait for.
core::Task<void> toast_microphone_notice(std::shared_ptr<shell::Shell> app, std::string message) {
  // Waits until the window exists, since the toast after it needs somewhere to appear. Both
  // parameters are taken by value, because the coroutine can outlive the caller's variables across
  // this wait.
  co_await ensure_toast_window(app);
  show_toast(*app, "warning", message);
}

// The processing thread's state from one cycle to the next.
class UtsLoop {
 public:
  // Runs on the processing thread, as the loop's first act. An echo canceller that cannot be made
  // is logged and left out, and the microphone then goes through uncleaned.
  explicit UtsLoop(UtsSessionConfig c) : c_(std::move(c)), s_(*c_.state), app_(*c_.app) {
    if (c_.use_software_aec) {
      core::log_info(kRecordingTarget, "[UTS] Initializing Software AEC (WebRTC @ 16kHz) with {}ms delay...",
                     c_.aec_delay_ms);
      auto made = audio::AudioProcessor::create(kRate, c_.aec_delay_ms, c_.aec_settings, c_.aec_cached_stats);
      if (made) {
        aec_.emplace(std::move(*made));
      } else {
        core::log_error(kRecordingTarget, "[UTS] Failed to init Software AEC: {}", made.error().display());
      }
    }
    // Each side needs a detector of its own, since a detector carries state from chunk to chunk
    // and the two signals would disturb each other.
    if (c_.vad_enabled) {
      local_.detector = make_detector(c_);
      remote_.detector = make_detector(c_);
    }
  }

  // The stop flag, or no subscriber left.
  bool stopping() {
    // Asked before each cycle, so a stop takes effect after at most the cycle under way and its
    // pause. Slots are taken with lock_or_recover on this thread: it has nobody to hand an error
    // to and goes on.
    if (*core::lock_or_recover(s_.stop_processing)) {
      uts_info("[UTS] Stop signal received.");
      return true;
    }
    const bool meeting = *core::lock_or_recover(s_.meeting_mode_active);
    const bool subtitles = s_.subtitles_active.load();
    // Either mode alone keeps the session going. When a meeting ends while subtitles stay on, the
    // thread runs on and only the events change.
    if (!meeting && !subtitles) {
      uts_info("[UTS] No active subscribers (Meeting: false, Subtitles: false). Stopping thread.");
      return true;
    }
    return false;
  }

  // One pass over the new audio, in a fixed order. Echo goes first, so recording and recogniser
  // both get the cleaned microphone. Recording precedes the gate, which overwrites the chunk with
  // zeros. The subtitle mode read in record() is passed on to transcribe().
  void cycle(std::uint64_t cycles) {
    // The diagnostic counter: the recorded chunks while recording, otherwise the cycles.
    const bool recording_now = static_cast<bool>(*core::lock_or_recover(s_.recording_service));
    // recorded_ moves on inside record(), after this line, so the value stays the same for the
    // whole cycle. At one cycle per 50 ms, a line on every hundredth count appears about every
    // five seconds or a little later.
    const std::uint64_t diag = recording_now ? recorded_ : cycles;
    const bool every100 = diag % 100 == 0;
    watch_microphone();
    CycleAudio a = take_audio(every100);
    if (aec_) cancel_echo(a, every100);
    const bool subtitles = record(a);
    // An empty chunk is kept from the gate and the detector, as there is nothing to measure.
    if (!a.mic.empty()) gate_local(a.mic, diag, every100);
    transcribe(a, subtitles, every100);
    if (a.source_app) emit(app_, events::kSourceAppChanged, core::json_string(*a.source_app));
  }

  // Ends the session on the processing thread. Capture stops before the transcriber is finished
  // and the files are closed, so nothing new comes in behind them.
  ProcessingResult finish() {
    uts_info("[UTS] Cleanup starting...");
    save_aec_stats();
    {
      std::shared_ptr<audio::DualAudioCapturer> capturer;
      {
        auto slot = core::lock_or_recover(s_.dual_audio_capturer);
        // Taken out under the lock and stopped after it is released, so others are not kept
        // waiting on the slot. From here on uts_running answers false.
        capturer = std::exchange(*slot, nullptr);
      }
      if (capturer) capturer->stop();
    }
    ProcessingResult result;
    take_transcripts(result);
    stop_recordings(result);
    uts_info("[UTS] Cleanup complete.");
    return result;
  }

 private:
  void watch_microphone();
  void tell_microphone_change(const audio::MicrophoneEvent& change);
  CycleAudio take_audio(bool every100);
  void cancel_echo(CycleAudio& a, bool every100);
  bool record(const CycleAudio& a);
  void gate_local(std::vector<float>& mic, std::uint64_t diag, bool every100);
  void transcribe(const CycleAudio& a, bool subtitles, bool every100);
  void save_aec_stats();
  void take_transcripts(ProcessingResult& result);
  void stop_recordings(ProcessingResult& result);

  // Declared before the two references below, which point at objects kept alive by its shared
  // pointers. Members are initialised in this order, so moving it down would have the references
  // built from a config that does not exist yet.
  UtsSessionConfig c_;
  AppState& s_;
  shell::Shell& app_;
  // Empty both when echo cancellation is off and when it failed to start; the loop treats the two
  // alike.
  std::optional<audio::AudioProcessor> aec_;
  SideSpeech local_{std::nullopt, events::kLocalVadState};
  SideSpeech remote_{std::nullopt, events::kRemoteVadState};
  SideResampler mic_resampler_{std::nullopt, "[UTS] Creating stateful mic resampler: {}Hz → 16000Hz"};
  SideResampler sys_resampler_{std::nullopt, "[UTS] Creating stateful system audio resampler: {}Hz → 16000Hz"};
  // The diagnostics of cycles without a recording are limited by a counter of their own.
  std::uint64_t recorded_ = 0;
  CommonStart common_start_;
  audio::MicrophoneWatch microphone_;
};

// The microphone's changes are told, and a lost one is opened again once its device is back,
// while the other side goes on being captured. The capturer's slot is held throughout, so
// that a restart of the device watcher's or of the device choice waits for it.
void UtsLoop::watch_microphone() {
  std::optional<audio::MicrophoneEvent> change;
  {
    auto capturer = core::lock_or_recover(s_.dual_audio_capturer);
    if (!*capturer) return;
    audio::AudioRecorder& mic = *(*capturer)->mic;
    // The check comes before the attempt to reopen, so a loss and its return are seen as two
    // changes and told in that order.
    change = microphone_.check(mic);
    microphone_.reopen_when_back(mic);
  }
  // Told after the slot's lock is released, because events and toasts must not hold up whoever
  // waits for the capturer.
  if (change) tell_microphone_change(*change);
}

// Subtitles alone do not transcribe the microphone: only a meeting tells of it.
void UtsLoop::tell_microphone_change(const audio::MicrophoneEvent& change) {
  const MicrophoneNotice notice = meeting_microphone_notice(change);
  // A lost or suspended microphone is logged as an error, a return or a move as information. The
  // log gets the line in both modes, the pages and the toast only in a meeting.
  if (change.change == audio::MicrophoneChange::Lost || change.change == audio::MicrophoneChange::Suspended) {
    core::log_error(kRecordingTarget, "[UTS] Microphone {}: {}", notice.state, change.detail);
  } else {
    core::log_info(kRecordingTarget, "[UTS] Microphone {}: {}", notice.state, change.detail);
  }
  if (!*core::lock_or_recover(s_.meeting_mode_active)) return;
  // Doubled braces stand for single ones in the pattern. Both values go through json_string, as
  // the device's own text in the message can hold quotes.
  emit(app_, events::kMicrophoneState,
       fmt::format("{{\"state\":{},\"message\":{}}}", core::json_string(notice.state), core::json_string(notice.message)));
  // The lambda copies the shell and the message, because notice is gone when this function returns
  // while the toast may still wait for its window.
  auto toast = core::spawn([app = c_.app, message = notice.message]() { return toast_microphone_notice(app, message); });
  (void)toast;
}

// Both sides' new audio from the capturer, resampled and aligned to the common start.
CycleAudio UtsLoop::take_audio(bool every100) {
  CycleAudio a;
  // The recorder delivers 16 kHz whatever the device's rate.
  const std::uint32_t mic_rate = audio::AudioRecorder::kTargetRate;
  std::uint32_t sys_rate = kRate;
  {
    // Both buffers and the system rate are read under one lock, so they belong to the same
    // capturer even if the slot is exchanged right after. With an empty slot the cycle goes on
    // with two empty chunks.
    auto capturer = core::lock_or_recover(s_.dual_audio_capturer);
    if (*capturer) {
      a.mic = (*capturer)->mic->take_samples();
      a.sys = (*capturer)->system_audio->take_buffer();
      sys_rate = (*capturer)->system_audio->sample_rate();
      a.source_app = (*capturer)->system_audio->source_app();
    }
  }
  auto& mic = a.mic;
  auto& sys = a.sys;
  if (every100 && !mic.empty() && !sys.empty()) {
    core::log_info(kRecordingTarget, "[UTS DEBUG] RAW CAPTURE: mic_len={}, sys_len={}, mic_rate={}, sys_rate={}",
                   mic.size(), sys.size(), mic_rate, sys_rate);
    // Compares at most five samples from the start of each side. Chunks of less than five samples
    // and different lengths count as not identical.
    const bool identical = std::equal(mic.begin(), mic.begin() + std::min<std::ptrdiff_t>(5, std::ssize(mic)),
                                      sys.begin(), sys.begin() + std::min<std::ptrdiff_t>(5, std::ssize(sys)));
    core::log_info(kRecordingTarget, "[UTS DEBUG] RAW CAPTURE: MicRMS={:.4}, SysRMS={:.4}, IDENTICAL={}", rms(mic),
                   rms(sys), identical);
    core::log_info(kRecordingTarget, "[UTS DEBUG] RAW MIC first5={}", first5(mic));
    core::log_info(kRecordingTarget, "[UTS DEBUG] RAW SYS first5={}", first5(sys));
  }
  if (mic_rate != kRate) mic = mic_resampler_.process(mic, mic_rate);
  // The rate is read anew with each chunk, since the system audio's device can change while the
  // session runs; the resampler follows it.
  sys = sys_resampler_.process(sys, sys_rate);
  // After resampling, as the alignment counts samples at 16 kHz, and before echo cancelling,
  // recording and recognition, which all rely on both sides starting at the same point.
  common_start_.align(mic, sys, core::clock().now());
  if (every100 && !mic.empty()) {
    core::log_info(kRecordingTarget, "[UTS DEBUG] RAW BEFORE AEC: MicRMS={:.4}, SysRMS={:.4}", rms(mic), rms(sys));
  }
  return a;
}

// The caller makes sure that aec_ is set. The system audio serves as the reference for what to
// remove from the microphone, and only the microphone is replaced.
void UtsLoop::cancel_echo(CycleAudio& a, bool every100) {
  // One side alone is still passed on, so the processor sees the system audio even in a cycle
  // without microphone samples.
  if (!a.mic.empty() || !a.sys.empty()) {
    auto cleaned = aec_->process(a.mic, a.sys);
    // On an error the microphone stays as captured, so the cycle goes on with the echo rather than
    // without the speaker.
    if (cleaned) {
      a.mic = std::move(*cleaned);
    } else {
      core::log_error(kRecordingTarget, "[UTS] AEC Error: {}", cleaned.error().display());
    }
  }
  if (every100) {
    // Samples to milliseconds: at 16000 Hz a delay of 800 samples gives 50 ms.
    const double delay_ms = static_cast<double>(aec_->delay_samples()) * 1000.0 / aec_->sample_rate();
    core::log_info(kRecordingTarget, "[AEC] delay={:.1}ms, gain={:.2}x, mic_rms={:.4}, sys_rms={:.4}, corr_peak={:.3}",
                   delay_ms, aec_->gain(), aec_->mic_rms(), aec_->sys_rms(), aec_->corr_peak());
  }
}

// Recording: the ungated microphone; the recording service keeps the two sides aligned.
// Answers whether subtitles were on, as this cycle's events take it.
bool UtsLoop::record(const CycleAudio& a) {
  const bool rec_meeting = *core::lock_or_recover(s_.meeting_mode_active);
  const bool rec_subtitles = s_.subtitles_active.load();
  const bool rec_typing = *core::lock_or_recover(s_.typing_active);
  auto service = core::lock_or_recover(s_.recording_service);
  // No recording in this session. The subtitle mode is still answered, as the caller needs it
  // either way.
  if (!*service) return rec_subtitles;
  // With subtitles alone the microphone is not to be recorded. It is replaced by as many zeros as
  // there are system samples, 800 for 800, so the microphone's channel stays as long as the other
  // one. Its real samples are dropped here whatever their number.
  const std::vector<float> mic_part =
      (!rec_meeting && !rec_typing && rec_subtitles) ? std::vector<float>(a.sys.size(), 0.0F) : a.mic;
  ++recorded_;
  if (recorded_ % 100 == 0) {
    core::log_info(kRecordingTarget, "[UTS] Rec State: Meeting={}, Sub={}, Typing={}. MicRMS={:.4}, SysRMS={:.4}",
                   rec_meeting, rec_subtitles, rec_typing, rms(mic_part), rms(a.sys));
  }
  // A failed push is logged and the recording stays open, so the next chunk is tried again and
  // transcription is not touched.
  if (auto pushed = (*service)->push_samples(mic_part, a.sys); !pushed) {
    core::log_error(kRecordingTarget, "[UTS] Recording process error: {}", pushed.error().display());
  }
  return rec_subtitles;
}

// The noise gate over the microphone, then its voice activity.
void UtsLoop::gate_local(std::vector<float>& mic, std::uint64_t diag, bool every100) {
  bool snr_enabled = false;
  float threshold = 0;
  {
    auto vad = core::lock_or_recover(s_.prefs_vad);
    snr_enabled = vad->snr_enabled;
    threshold = vad->snr_threshold_db;
  }
  if (snr_enabled) {
    const float level_rms = rms(mic);
    // Level relative to full scale: an RMS of 0.01 is -40 dB, which passes a threshold of -50 and
    // is silenced by one of -30. Near zero the logarithm runs towards minus infinity, so such a
    // chunk is set to -100 dB.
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
  // After the gate, so a silenced chunk counts as silence here too and quiet noise does not raise
  // the speech flag.
  if (local_.detector) local_.step(app_, mic, c_.local_speech_flag);
}

// The diarizer's input, then each side's recogniser and events.
void UtsLoop::transcribe(const CycleAudio& a, bool subtitles, bool every100) {
  const auto& mic = a.mic;
  const auto& sys = a.sys;
  EventFlags flags;
  flags.meeting = *core::lock_or_recover(s_.meeting_mode_active);
  flags.subtitles = subtitles;
  bool convert_numbers = false;
  {
    auto models = core::lock_or_recover(s_.prefs_models);
    convert_numbers = models->convert_numbers_enabled;
  }
  const std::string language = *core::lock_or_recover(s_.current_model_language);
  flags.mixed = c_.mixed_mode;

  // Set only in a mixed session with microphone samples. It then replaces the microphone as the
  // input of diarizer and local stream, so both work on the same audio.
  std::optional<std::vector<float>> mix;
  if (flags.mixed && !mic.empty()) {
    mix = mic;
    const std::size_t n = std::min(mic.size(), sys.size());
    // Half of each side, so the sum cannot pass full scale: 0.8 and 0.6 give 0.7. With 800
    // microphone and 600 system samples, the first 600 are averaged and the last 200 stay plain
    // microphone.
    for (std::size_t i = 0; i < n; ++i) (*mix)[i] = 0.5F * mic[i] + 0.5F * sys[i];
  }
  // Outside the mix the diarizer hears the far side only, since the microphone has a stream of its
  // own.
  const std::vector<float>& diarizer_input = mix ? *mix : sys;
  if (!diarizer_input.empty()) {
    auto diarizer = core::lock_or_recover(s_.diarizer);
    if (*diarizer) (void)(*diarizer)->push_audio(diarizer_input);
  }

  if (!mic.empty()) {
    auto transcriber = core::lock_or_recover(s_.dual_transcriber);
    if (*transcriber) {
      const std::vector<float>& input = mix ? *mix : mic;
      if (every100) {
        core::log_info(kRecordingTarget, "[UTS DEBUG] LOCAL: RMS={:.4}, first5={}", rms(input), first5(input));
        core::log_info(kRecordingTarget, "[UTS DEBUG] SYSTEM: RMS={:.4}, first5={}, mixed_mode={}", rms(sys),
                       first5(sys), flags.mixed);
      }
      // Only a step that came about is handled; a failed one gives no text for this chunk, and the
      // next cycle goes on.
      if (auto step = (*transcriber)->process_local(input, kRate); step) {
        handle_step(app_, false, std::move(*step), convert_numbers, language, flags);
      }
    }
  }

  // The local stream has already heard the far side in the mix. Without subtitles nobody asks for
  // it alone, so its detector and its stream are left out.
  if (flags.mixed && !flags.subtitles) return;
  if (remote_.detector && !sys.empty()) remote_.step(app_, sys, c_.remote_speech_flag);
  if (sys.empty()) return;
  auto transcriber = core::lock_or_recover(s_.dual_transcriber);
  // The slot can be empty, and the far side's audio is then dropped for this cycle.
  if (!*transcriber) return;
  // A far side's stream given to the session after its start (subtitles joining a mixed
  // meeting) hears this side's voice activity from the next cycle on.
  if (!c_.remote_speech_flag && (*transcriber)->remote_stream())
    c_.remote_speech_flag = (*transcriber)->voice_activity_flags().second;
  (*transcriber)->set_source_app(a.source_app);
  // The source application is set just before, under the same lock, so this chunk's segments can
  // carry the application it came from.
  if (auto step = (*transcriber)->process_remote(sys, kRate); step) {
    handle_step(app_, true, std::move(*step), convert_numbers, language, flags);
  }
}

// Writes the canceller's findings into the preferences, where resolve_aec finds them at the next
// start. Without a canceller, or if it has nothing to give, the older stats are kept.
void UtsLoop::save_aec_stats() {
  if (!aec_) return;
  auto stats = aec_->cached_stats();
  if (!stats) return;
  // The guard is a temporary that lives only to the end of this statement, so the lock is free
  // again before preferences() is called for the file.
  core::lock_or_recover(s_.prefs_audio)->aec_cached_stats =
      state::AecCachedStats{stats->delay_samples, stats->correlation_peak, stats->initialized};
  if (auto saved = state::persist_preferences(s_.preferences()); !saved) {
    core::log_error(kRecordingTarget, "[AEC] Failed to persist cached stats: {}", saved.error());
  }
}

// The session's segments as they were sent: post-processed and without markers (the
// recogniser's own list keeps its raw texts, which must not reach stored transcripts), and
// each side's last segment, sent now.
void UtsLoop::take_transcripts(ProcessingResult& result) {
  auto slot = core::lock_or_recover(s_.dual_transcriber);
  // Emptying the slot under its lock tells give_far_side_its_stream that this session is over. The
  // local pointer keeps the transcriber alive for the rest of the function.
  auto transcriber = std::exchange(*slot, nullptr);
  if (!transcriber) return;
  const bool convert_numbers = core::lock_or_recover(s_.prefs_models)->convert_numbers_enabled;
  const std::string language = *core::lock_or_recover(s_.current_model_language);
  // Works on its own copy of the list, so the transcriber's texts are not changed. The settings
  // are those of this moment and apply to the whole list, even if they were switched during the
  // session.
  auto cleaned = [&](std::vector<records::TranscriptSegment> segments) {
    for (auto& seg : segments) seg.text = clean_text(seg.text, convert_numbers, language);
    return segments;
  };
  result.local_segments = cleaned(transcriber->local_segments());
  result.remote_segments = cleaned(transcriber->remote_segments());
  // After the two lists were read. finish() hands back speech that was still open on each side,
  // and it is appended below, so it stands last in its list.
  auto [last_local, last_remote] = transcriber->finish();
  if (last_local) last_local->text = clean_text(last_local->text, convert_numbers, language);
  if (last_remote) last_remote->text = clean_text(last_remote->text, convert_numbers, language);
  const bool meeting = *core::lock_or_recover(s_.meeting_mode_active);
  const bool subtitles = s_.subtitles_active.load();
  // With both modes already off no event is sent, but the segment still goes into the result and
  // is not lost to the stored transcript. The payload is made before the move, which empties the
  // segment.
  if (last_local) {
    const std::string payload = json::to_compact(*last_local);
    if (meeting) emit(app_, events::kMeetingLocalTranscript, payload);
    if (subtitles) emit(app_, events::kSubtitleLocalTranscript, payload);
    result.local_segments.push_back(std::move(*last_local));
  }
  if (last_remote) {
    const std::string payload = json::to_compact(*last_remote);
    if (meeting) emit(app_, events::kMeetingRemoteTranscript, payload);
    if (subtitles) emit(app_, events::kSubtitleRemoteTranscript, payload);
    result.remote_segments.push_back(std::move(*last_remote));
  }
}

// Finishes the recordings and announces their files with the session.
void UtsLoop::stop_recordings(ProcessingResult& result) {
  std::shared_ptr<audio::RecordingService> service;
  {
    // Taken out of the slot first, so the files are finished without holding its lock, which may
    // take a while for long recordings.
    auto slot = core::lock_or_recover(s_.recording_service);
    service = std::exchange(*slot, nullptr);
  }
  if (service) {
    uts_info("[UTS] Finalizing audio recordings...");
    auto paths = service->stop();
    if (!paths) {
      core::log_error(kRecordingTarget, "[UTS] Failed to stop recording service: {}", paths.error().display());
      // Every track was finished as far as it could be: what reached the disk is kept.
      for (const auto& p : service->file_paths()) {
        // The error_code form of exists() does not throw; a path that cannot be checked counts as
        // missing and is left out.
        if (std::error_code ec; std::filesystem::exists(p, ec)) result.recording_paths.push_back(p);
      }
    } else {
      result.recording_paths = std::move(*paths);
      std::vector<std::string> texts;
      for (const auto& p : result.recording_paths) texts.push_back(p.string());
      core::log_info(kRecordingTarget, "[UTS] Recordings saved: {}", texts);
    }
  }
  // Nothing was recorded, or nothing reached the disk: the pages get no event, and the result
  // carries an empty list.
  if (result.recording_paths.empty()) return;
  // Built by hand, with a comma before every path but the first. Two files give
  // {"paths":["a","b"],"session_id":"s"}. json_string adds the quotes and escapes the paths.
  std::string payload = "{\"paths\":[";
  for (std::size_t i = 0; i < result.recording_paths.size(); ++i) {
    if (i) payload += ',';
    payload += core::json_string(result.recording_paths[i].string());
  }
  payload += "],\"session_id\":" + core::json_string(c_.session_id) + "}";
  emit(app_, events::kRecordingFinished, payload);
}

}  // namespace

// The body of the processing thread. The stop is asked for before the first cycle too, so a
// session stopped at once goes straight to finish(). The cleanup runs in every regular ending, and
// its result is what join hands to stop_uts_thread_locked.
ProcessingResult run_uts_thread(UtsSessionConfig c) {
  uts_info("[UTS] Processing thread started");
  UtsLoop loop(std::move(c));
  for (std::uint64_t cycles = 0; !loop.stopping(); ++cycles) {
    loop.cycle(cycles);
    core::sleep_thread(kCycle);
  }
  return loop.finish();
}

}  // namespace kelvra::live
