#include "live/replay.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "app_state/mode_arbiter.hpp"
#include "audio/audio_file.hpp"
#include "core/ascii_text.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "diarization/alignment.hpp"
#include "diarization/diarization_stream.hpp"
#include "json/record.hpp"
#include "live/meeting.hpp"
#include "live/meeting_finalize.hpp"
#include "live/mode_helpers.hpp"
#include "live/mode_texts.hpp"
#include "live/uts.hpp"
#include "models/diarization_provisioning.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "recognizers/pool_loading.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/preferences.hpp"
#include "text_processing/markers.hpp"
#include "text_processing/text_processing.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

namespace fs = std::filesystem;
using app_state::AppState;
constexpr std::string_view kReplayLog = kMeetingTarget;

void replay_info(std::string_view text) { core::log_info(kReplayLog, "{}", text); }
using detail::clean_text;
using detail::poisoned;
using detail::text_of;

// The diarization environment of the meetings (tests register their own), completed with the
// program's parts for what is not registered.
MeetingEnvironment replay_environment(shell::Shell& app) {
  auto env = default_meeting_environment();
  if (auto registered = app.state().try_get<MeetingEnvironment>()) {
    if (registered->ensure_runtime) env.ensure_runtime = registered->ensure_runtime;
    if (registered->ensure_model) env.ensure_model = registered->ensure_model;
    if (registered->start_stream) env.start_stream = registered->start_stream;
  }
  return env;
}

// "replay-finished" when the command ends, whatever the path, unless the worker sent it.
struct FinishedNotice {
  shell::Shell& app;
  bool armed = true;
  ~FinishedNotice() {
    if (armed) (void)app.emit_all(kReplayFinishedEvent, "null");
  }
};

// What the replay put into the state's slots is taken out again when the command ends, so
// that nothing of a failed replay is left for a later meeting or replay to find.
struct InstalledParts {
  AppState& state;
  std::shared_ptr<recognizers::DualTranscriber> transcriber;
  std::shared_ptr<diarization::DiarizationStream> diarizer;

  // Empties the slots that still hold these parts; the caller releases what comes back.
  std::pair<std::shared_ptr<recognizers::DualTranscriber>, std::shared_ptr<diarization::DiarizationStream>> take() {
    if (transcriber) {
      auto slot = core::lock_or_recover(state.dual_transcriber);
      if (*slot == transcriber) slot->reset();
    }
    if (diarizer) {
      auto slot = core::lock_or_recover(state.diarizer);
      if (*slot == diarizer) slot->reset();
    }
    return {std::exchange(transcriber, nullptr), std::exchange(diarizer, nullptr)};
  }
  ~InstalledParts() { (void)take(); }
};

// Takes the parts back and releases them on the blocking pool: a stream's release joins its
// worker, which may be loading its model.
core::Task<void> take_back(InstalledParts& parts) {
  auto taken = parts.take();
  co_await core::blocking([&] {
    taken.second.reset();
    taken.first.reset();
  });
}

std::string copy_extension(const fs::path& source) {
  std::string ext = source.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !core::is_valid_utf8(ext)) return "ogg";
  return ext;
}

// Starts the replay's own diarization stream (none when the runtime, the model or the start
// fails) and puts it into the slot. A stream found there is left from an earlier run (no
// meeting runs while the mode lock is held): it is stopped, never fed or drained.
core::Task<std::shared_ptr<diarization::DiarizationStream>> start_replay_diarizer(std::shared_ptr<shell::Shell> app,
                                                                                  AppState& s) {
  const MeetingEnvironment env = replay_environment(*app);
  const fs::path folder = paths::app_data_dir() / "models" / "diarization";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path wanted = folder / models::kDiarizationModelFileName;
  shell::Shell& shell = *app;

  auto runtime = co_await core::blocking([&] { return env.ensure_runtime(shell, folder); });
  if (!runtime) {
    core::log_info(kReplayLog, "[REPLAY] ONNX Runtime error (non-fatal): {}", runtime.error().display());
    co_return nullptr;
  }
  auto model = co_await core::blocking([&] { return env.ensure_model(shell, wanted); });
  if (!model) {
    core::log_info(kReplayLog, "[REPLAY] Diarization model unavailable (non-fatal): {}", model.error().display());
    co_return nullptr;
  }
  // The segment log lies under the data root, beside the meetings' own.
  const fs::path output = paths::app_data_dir() / "logs" / kReplayDiarizationName;
  fs::create_directories(output.parent_path(), ec);
  auto started = co_await core::blocking([&] { return env.start_stream(app, *model, output); });
  if (!started) {
    core::log_info(kReplayLog, "[REPLAY] Streaming diarizer not started: {}", started.error());
    co_return nullptr;
  }
  std::shared_ptr<diarization::DiarizationStream> stale;
  {
    auto slot = core::lock_or_recover(s.diarizer);
    stale = std::exchange(*slot, *started);
  }
  if (stale) {
    replay_info("[REPLAY] Stopping a diarization stream left from an earlier run");
    co_await core::blocking([&] { stale.reset(); });
  }
  co_return *started;
}

}  // namespace

namespace {
std::atomic<int> g_replays_running{0};
}  // namespace

bool replay_running() { return g_replays_running.load() > 0; }
ReplayInProgress::ReplayInProgress() { g_replays_running.fetch_add(1); }
ReplayInProgress::~ReplayInProgress() { g_replays_running.fetch_sub(1); }

core::Task<core::TextResult<records::MeetingRecordingResult>> replay_meeting_audio(
    std::shared_ptr<shell::Shell> app, std::shared_ptr<AppState> state, std::string path) {
  AppState& s = *state;
  FinishedNotice finished{*app};
  // 1.
  core::log_info(kReplayLog, "[REPLAY] Starting replay of: {}", path);
  auto mode = co_await s.mode_lock.lock();
  const ReplayInProgress running;
  if (auto refused = app_state::refusal_to_start(app_state::Mode::replay, s)) co_return std::unexpected(std::move(*refused));

  // 2. The file.
  const fs::path source(path);
  {
    std::error_code ec;
    (void)fs::status(source, ec);
    if (ec || !fs::exists(source, ec)) co_return std::unexpected("Audio file not found: " + path);
  }

  // 3–4. The copy: the job and the history item point at it, so a replay without one fails.
  const fs::path recordings = paths::app_data_dir() / "recordings";
  {
    std::error_code ec;
    fs::create_directories(recordings, ec);
  }
  auto uuid = core::new_uuid_v4();
  if (!uuid) co_return std::unexpected(uuid.error().display());
  const fs::path copy = recordings / ("replay_" + *uuid + "." + copy_extension(source));
  {
    std::error_code ec;
    co_await core::blocking([&] { fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec); });
    if (ec) {
      const std::string error = core::IoError::from_error_code(ec).display();
      core::log_error(kReplayLog, "[REPLAY] Failed to copy audio file: {}", error);
      co_return std::unexpected("Failed to copy audio file: " + error);
    }
  }
  core::log_info(kReplayLog, "[REPLAY] Audio file copied to: {}", copy.string());
  std::vector<std::string> audio_paths{core::to_valid_utf8(copy.string())};

  // 5.
  bool mixed_mode = false;
  {
    auto prefs = core::lock_or_err(s.prefs_models);
    if (!prefs) co_return std::unexpected(poisoned(std::move(prefs.error())));
    mixed_mode = prefs.value()->mixed_mode_enabled;
  }
  core::log_info(kReplayLog, "[REPLAY] mixed_mode={}", mixed_mode);

  // 6–7. The model.
  std::optional<std::string> model_id;
  {
    auto current = core::lock_or_err(s.current_model);
    if (!current) co_return std::unexpected(poisoned(std::move(current.error())));
    model_id = *current.value();
  }
  if (!model_id) co_return std::unexpected(std::string(kNoModelSelected));
  std::optional<recognizers::ModelInfo> model;
  if (auto models = app->state().try_get<models::ModelServices>()) model = models->get_model_by_id(*model_id);
  if (!model) co_return std::unexpected(std::string(kModelConfigNotFound));

  // 8–9.
  const records::StreamingParams params = state::streaming_params_from_prefs(s.preferences());
  std::shared_ptr<recognizers::TurnDetector> turn_detector;
  {
    auto detector = core::lock_or_err(s.turn_detector);
    if (!detector) co_return std::unexpected(poisoned(std::move(detector.error())));
    turn_detector = *detector.value();
  }
  const recognizers::ModelInfo& entry = *model;
  auto in_pool = co_await recognizers::load_into_pool(s.pool, entry, params);
  if (!in_pool) co_return std::unexpected(in_pool.error().message("Failed to load model: "));
  const std::string key = in_pool->key;
  if (in_pool->reused) core::log_info(kReplayLog, "[REPLAY] Reusing cached model: {}", key);

  // 10. The one stream: the file plays the mixed local signal in mixed mode, else the far side.
  const std::string stream_name(mixed_mode ? kLocalStream : kRemoteStream);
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
    if (!pool.value()->has_stream(stream_name)) {
      core::log_info(kReplayLog, "[REPLAY] Creating {} stream for replay", stream_name);
      if (auto made = pool.value()->create_stream(stream_name, key, false, vad, turn_detector); !made)
        co_return std::unexpected("Failed to create stream: " + made.error());
    }
  }

  // 11. The dual transcriber with the one side.
  auto transcriber = std::make_shared<recognizers::DualTranscriber>(
      s.pool, mixed_mode ? std::optional<std::string>(stream_name) : std::nullopt,
      mixed_mode ? std::nullopt : std::optional<std::string>(stream_name));
  if (auto reset = transcriber->reset(); !reset) co_return std::unexpected("Failed to start transcription: " + reset.error());
  InstalledParts installed{s, transcriber, nullptr};
  {
    std::shared_ptr<recognizers::DualTranscriber> old;
    auto slot = core::lock_or_err(s.dual_transcriber);
    if (!slot) co_return std::unexpected(poisoned(std::move(slot.error())));
    old = std::exchange(*slot.value(), transcriber);
  }

  // 12–15. The replay's own diarizer, or none.
  installed.diarizer = co_await start_replay_diarizer(app, s);

  // 16–18. Decoding on the blocking pool, then the mono mix.
  replay_info("[REPLAY] Decoding audio file...");
  // Mixed down as it is decoded: the file is never held with all its channels.
  std::optional<core::Result<audio::MonoAudio>> decoded;
  co_await core::blocking([&] { decoded.emplace(audio::load_audio_file_mono(source)); });
  if (!*decoded) {
    std::string error = "Failed to decode audio: " + text_of(decoded->error());
    co_await take_back(installed);
    co_return std::unexpected(std::move(error));
  }
  audio::MonoAudio audio = std::move(**decoded);
  decoded.reset();
  std::vector<float> mono = std::move(audio.samples);
  if (audio.source_channels >= 2) {
    core::log_info(kReplayLog, "[REPLAY] Downmixed {}ch audio to mono ({} -> {} samples)", audio.source_channels,
                   mono.size() * audio.source_channels, mono.size());
  }
  const std::uint32_t rate = audio.sample_rate;
  const double duration = rate == 0 ? 0.0 : static_cast<double>(mono.size()) / rate;
  core::log_info(kReplayLog, "[REPLAY] Decoded {} samples at {}Hz ({:.1f}s), feeding to pipeline...", mono.size(), rate,
                 duration);

  // 19–20.
  ReplayContext ctx;
  {
    auto language = core::lock_or_err(s.current_model_language);
    if (!language) {
      std::string error = poisoned(std::move(language.error()));
      co_await take_back(installed);
      co_return std::unexpected(std::move(error));
    }
    ctx.language = *language.value();
  }
  {
    auto prefs = core::lock_or_err(s.prefs_models);
    if (!prefs) {
      std::string error = poisoned(std::move(prefs.error()));
      co_await take_back(installed);
      co_return std::unexpected(std::move(error));
    }
    ctx.convert_numbers = prefs.value()->convert_numbers_enabled;
  }
  ctx.app = app;
  ctx.state = state;
  ctx.samples = std::move(mono);
  ctx.sample_rate = rate;
  ctx.duration = duration;
  ctx.mixed_mode = mixed_mode;
  ctx.audio_paths = audio_paths;
  ctx.dual_transcriber = transcriber;
  ctx.diarizer = installed.diarizer;

  std::optional<std::string> turns_path;
  std::optional<std::string> crashed;
  auto work = [ctx = std::move(ctx)]() mutable { return run_meeting_replay(std::move(ctx)); };
  try {
    turns_path = co_await core::blocking(std::move(work));
    finished.armed = false;  // the worker's last event
  } catch (const std::exception& e) {
    crashed = e.what();
  }
  if (crashed) {
    co_await take_back(installed);
    co_return std::unexpected("Replay task failed: " + *crashed);
  }

  replay_info("[REPLAY] Replay complete");
  co_return records::MeetingRecordingResult{std::move(audio_paths), std::move(turns_path), std::nullopt};
}

std::optional<std::string> run_meeting_replay(ReplayContext c) {
  AppState& s = *c.state;
  shell::Shell& app = *c.app;
  const std::string_view side = c.mixed_mode ? "Local" : "Remote";
  const std::string_view final_event = c.mixed_mode ? "meeting-local-transcript" : "meeting-remote-transcript";
  const std::string_view partial_event = c.mixed_mode ? "meeting-local-partial" : "meeting-remote-partial";

  // 1. Feeding, one chunk at a time; only the replay's own transcriber and stream are fed.
  const std::size_t total = c.samples.size();
  const std::size_t chunk_size = std::max<std::size_t>(c.chunk_size, 1);
  const std::size_t chunks = (total + chunk_size - 1) / chunk_size;
  const std::size_t progress_every = std::max<std::size_t>(c.sample_rate * 5 / chunk_size, 1);
  const std::span<const float> all(c.samples);
  std::size_t count = 0;
  // The finals as they were sent: post-processed and without markers (the recogniser's own
  // list holds its raw texts, which must not reach the stored transcript). The replay runs
  // faster than the audio, so the recogniser's clock is not the file's: a final without the
  // engine's word timings is placed where it came, at the end of the audio fed so far, and
  // the flushed rest at the end of the file.
  std::vector<records::TranscriptSegment> list;
  for (std::size_t at = 0; at < total; at += chunk_size) {
    const auto chunk = all.subspan(at, std::min(chunk_size, total - at));
    {
      auto slot = core::lock_or_recover(s.diarizer);
      if (c.diarizer && *slot == c.diarizer && c.diarizer->running())
        (void)c.diarizer->push_audio(std::vector<float>(chunk.begin(), chunk.end()));
    }
    {
      auto slot = core::lock_or_recover(s.dual_transcriber);
      if (c.dual_transcriber && *slot == c.dual_transcriber) {
        auto step = c.mixed_mode ? c.dual_transcriber->process_local(chunk, c.sample_rate)
                                 : c.dual_transcriber->process_remote(chunk, c.sample_rate);
        if (step && step->final_segment) {
          auto& segment = *step->final_segment;
          segment.text = clean_text(segment.text, c.convert_numbers, c.language);
          const double fed = static_cast<double>(at + chunk.size()) / c.sample_rate;
          if (segment.word_timestamps.empty()) segment.start_time = segment.end_time = fed;
          core::log_info(kReplayLog, "[REPLAY] {} Final: '{}'", side, segment.text);
          (void)app.emit_all(final_event, json::to_compact(segment));
          list.push_back(segment);
        }
        if (step && step->partial_text)
          (void)app.emit_all(partial_event,
                             core::json_string(clean_text(*step->partial_text, c.convert_numbers, c.language)));
      }
    }
    ++count;
    if (count % progress_every == 0) {
      const double fed = static_cast<double>(at + chunk.size()) / c.sample_rate;
      core::log_info(kReplayLog, "[REPLAY] Progress: {:.1f}s / {:.1f}s ({:.1f}%)", fed, c.duration,
                     static_cast<double>(count) / static_cast<double>(chunks) * 100.0);
    }
    if (count % 1000 == 0) std::this_thread::yield();
  }
  core::log_info(kReplayLog, "[REPLAY] Finished processing {} chunks", count);

  // 3. Draining: every queued chunk is diarized before the segments are read.
  std::vector<records::SpeakerSegment> segments;
  std::vector<diarization::SpeakerSimilarityPair> pairs;
  std::shared_ptr<diarization::DiarizationStream> drained;
  {
    auto slot = core::lock_or_recover(s.diarizer);
    if (c.diarizer && *slot == c.diarizer) {
      replay_info("[REPLAY] Draining diarizer (processing all remaining audio)...");
      c.diarizer->drain_and_stop();
      segments = c.diarizer->segments();
      pairs = c.diarizer->similarity_pairs();
      core::log_info(kReplayLog, "[REPLAY] Diarizer drained, collected {} segments, {} similarity pairs", segments.size(),
                     pairs.size());
      drained = std::exchange(*slot, nullptr);
    }
  }
  drained.reset();
  c.diarizer.reset();

  // 4. Flushing.
  {
    std::shared_ptr<recognizers::DualTranscriber> done;
    {
      auto slot = core::lock_or_recover(s.dual_transcriber);
      if (c.dual_transcriber && *slot == c.dual_transcriber) {
        auto [local_tail, remote_tail] = c.dual_transcriber->finish();
        auto& tail = c.mixed_mode ? local_tail : remote_tail;
        if (tail) {
          tail->text = clean_text(tail->text, c.convert_numbers, c.language);
          if (tail->word_timestamps.empty()) tail->start_time = tail->end_time = c.duration;
          if (!core::ascii_trim(tail->text).empty()) {
            core::log_info(kReplayLog, "[REPLAY] Final (flush): '{}'", tail->text);
            (void)app.emit_all(final_event, json::to_compact(*tail));
          }
          list.push_back(std::move(*tail));
        }
        (void)app.emit_all(partial_event, "\"\"");
        done = std::exchange(*slot, nullptr);
      }
    }
  }
  c.dual_transcriber.reset();

  // 5–8. The files, the job and the history item, through the meeting finalisation.
  std::optional<std::string> result;
  const std::size_t d = segments.size();
  const std::size_t t = list.size();
  if (t == 0) {
    replay_info("[REPLAY] No diarization segments and no transcript segments, skipping");
  } else if (d > 0) {
    core::log_info(kReplayLog, "[REPLAY] Building speaker turns from {} diarization segments, {} transcript segments (mixed_mode={})",
                   d, t, c.mixed_mode);
    std::size_t untimed = 0;
    for (const auto& seg : list)
      if (seg.word_timestamps.empty() && !core::ascii_trim(seg.text).empty()) ++untimed;
    const std::size_t words = diarization::segment_words(list).size();
    if (untimed > 0) core::log_error(kReplayLog, "[REPLAY] WARNING: {} segments have no word-level timestamps", untimed);
    if (words == 0) {
      core::log_error(kReplayLog, "[REPLAY] No word timestamps found, cannot align speakers to words");
    } else {
      core::log_info(kReplayLog, "[REPLAY] Aligning {} words to {} diarization segments", words, d);
      MeetingCapture capture;
      capture.segments = std::move(segments);
      capture.pairs = std::move(pairs);
      (c.mixed_mode ? capture.local_segments : capture.remote_segments) = std::move(list);
      capture.audio_paths = c.audio_paths;
      capture.mixed_mode = c.mixed_mode;
      capture.replay = true;
      result = finalize_meeting(app, s, std::move(capture)).speaker_turns_path;
    }
  } else {
    core::log_info(kReplayLog, "[REPLAY] No diarization segments, building plain transcript from {} segments", t);
    // One recogniser heard the whole file: the meeting finalisation's single-side form keeps
    // its texts line by line as the plain transcript.
    MeetingCapture capture;
    capture.local_segments = std::move(list);
    capture.audio_paths = c.audio_paths;
    capture.mixed_mode = true;
    capture.replay = true;
    result = finalize_meeting(app, s, std::move(capture)).speaker_turns_path;
  }

  // 9.
  (void)app.emit_all(kReplayFinishedEvent, "null");
  return result;
}

}  // namespace kelvra::live
