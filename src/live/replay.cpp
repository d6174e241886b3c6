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
#include "core/event_names.hpp"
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
#include "live/replay_running.hpp"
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
using detail::is_plain_file;
using detail::RecordingCopy;
using detail::text_of;

// The diarization environment of the meetings (tests register their own), completed with the
// program's parts for what is not registered.
MeetingEnvironment replay_environment(shell::Shell& app) {
  auto env = default_meeting_environment(app.state().try_get<AppState>());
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
    if (armed) (void)app.emit_all(events::kReplayFinished, "null");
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

// The replay's steps before the worker runs.

core::TextResult<> check_source(const fs::path& source, const std::string& path) {
  std::error_code ec;
  (void)fs::status(source, ec);
  if (ec || !fs::exists(source, ec)) return std::unexpected("Audio file not found: " + path);
  return {};
}

// Before anything is copied: a file whose audio can be read.
core::Task<core::TextResult<>> check_decodable(const fs::path& source, const std::string& path) {
  if (!is_plain_file(source)) co_return std::unexpected("Failed to decode audio: Not a regular file: " + path);
  auto probed = co_await core::blocking([&] { return audio::probe_audio_file(source); });
  if (!probed) co_return std::unexpected("Failed to decode audio: " + text_of(probed.error()));
  co_return core::TextResult<>{};
}

// The copy: the job and the history item point at it, so a replay without one fails.
core::Task<core::TextResult<fs::path>> copy_for_replay(const fs::path& source) {
  const fs::path recordings = paths::app_data_dir() / "recordings";
  {
    std::error_code ec;
    fs::create_directories(recordings, ec);
  }
  auto uuid = core::new_uuid_v4();
  if (!uuid) co_return std::unexpected(uuid.error().display());
  const fs::path copy = recordings / ("replay_" + *uuid + "." + copy_extension(source));
  std::error_code ec;
  co_await core::blocking([&] { fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec); });
  if (ec) {
    const std::string error = core::IoError::from_error_code(ec).display();
    std::error_code gone;
    fs::remove(copy, gone);  // a copy cut short
    core::log_error(kReplayLog, "[REPLAY] Failed to copy audio file: {}", error);
    co_return std::unexpected("Failed to copy audio file: " + error);
  }
  core::log_info(kReplayLog, "[REPLAY] Audio file copied to: {}", copy.string());
  co_return copy;
}

// The mix setting and the selected model's entry.
struct ReplayPlan {
  bool mixed_mode = false;
  recognizers::ModelInfo model;
};

core::TextResult<ReplayPlan> plan_replay(shell::Shell& app, AppState& s) {
  ReplayPlan plan;
  {
    auto prefs = core::lock_or_text(s.prefs_models);
    if (!prefs) return std::unexpected(std::move(prefs.error()));
    plan.mixed_mode = prefs.value()->mixed_mode_enabled;
  }
  core::log_info(kReplayLog, "[REPLAY] mixed_mode={}", plan.mixed_mode);
  std::optional<std::string> model_id;
  {
    auto current = core::lock_or_text(s.current_model);
    if (!current) return std::unexpected(std::move(current.error()));
    model_id = *current.value();
  }
  if (!model_id) return std::unexpected(std::string(kNoModelSelected));
  std::optional<recognizers::ModelInfo> model;
  if (auto models = app.state().try_get<models::ModelServices>()) model = models->get_model_by_id(*model_id);
  if (!model) return std::unexpected(std::string(kModelConfigNotFound));
  plan.model = std::move(*model);
  return plan;
}

// The one stream, unless the pool has it.
core::TextResult<> create_replay_stream(AppState& s, const std::string& stream_name, const std::string& key,
                                        const std::shared_ptr<recognizers::TurnDetector>& turn_detector) {
  auto pool = core::lock_or_text(s.pool);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto settings = recognizers::stream_vad_settings(s.prefs_vad, s.prefs_models);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const recognizers::StreamVadSettings& vad = *settings;
  if (!pool.value()->has_stream(stream_name)) {
    core::log_info(kReplayLog, "[REPLAY] Creating {} stream for replay", stream_name);
    if (auto made = pool.value()->create_stream(stream_name, key, false, vad, turn_detector); !made)
      return std::unexpected("Failed to create stream: " + made.error());
  }
  return {};
}

core::TextResult<> install_transcriber(AppState& s, const std::shared_ptr<recognizers::DualTranscriber>& transcriber) {
  std::shared_ptr<recognizers::DualTranscriber> old;
  auto slot = core::lock_or_text(s.dual_transcriber);
  if (!slot) return std::unexpected(std::move(slot.error()));
  old = std::exchange(*slot.value(), transcriber);
  return {};
}

// The file decoded on the blocking pool and mixed down as it is decoded: the file is never
// held with all its channels.
struct DecodedReplay {
  std::vector<float> mono;
  std::uint32_t rate = 0;
  double duration = 0;
};

core::Task<core::TextResult<DecodedReplay>> decode_for_replay(const fs::path& source) {
  replay_info("[REPLAY] Decoding audio file...");
  std::optional<core::Result<audio::MonoAudio>> decoded;
  co_await core::blocking([&] { decoded.emplace(audio::load_audio_file_mono(source)); });
  if (!*decoded) co_return std::unexpected("Failed to decode audio: " + text_of(decoded->error()));
  audio::MonoAudio audio = std::move(**decoded);
  decoded.reset();
  DecodedReplay out;
  out.mono = std::move(audio.samples);
  if (audio.source_channels >= 2) {
    core::log_info(kReplayLog, "[REPLAY] Downmixed {}ch audio to mono ({} -> {} samples)", audio.source_channels,
                   out.mono.size() * audio.source_channels, out.mono.size());
  }
  out.rate = audio.sample_rate;
  out.duration = out.rate == 0 ? 0.0 : static_cast<double>(out.mono.size()) / out.rate;
  core::log_info(kReplayLog, "[REPLAY] Decoded {} samples at {}Hz ({:.1f}s), feeding to pipeline...", out.mono.size(),
                 out.rate, out.duration);
  co_return out;
}

core::TextResult<> read_text_prefs(AppState& s, ReplayContext& ctx) {
  {
    auto language = core::lock_or_text(s.current_model_language);
    if (!language) return std::unexpected(std::move(language.error()));
    ctx.language = *language.value();
  }
  auto prefs = core::lock_or_text(s.prefs_models);
  if (!prefs) return std::unexpected(std::move(prefs.error()));
  ctx.convert_numbers = prefs.value()->convert_numbers_enabled;
  return {};
}

}  // namespace

core::Task<core::TextResult<records::MeetingRecordingResult>> replay_meeting_audio(
    std::shared_ptr<shell::Shell> app, std::shared_ptr<AppState> state, std::string path) {
  AppState& s = *state;
  FinishedNotice finished{*app};
  core::log_info(kReplayLog, "[REPLAY] Starting replay of: {}", path);
  auto mode = co_await s.mode_lock.lock();
  const ReplayInProgress running;
  if (auto refused = app_state::refusal_to_start(app_state::Mode::replay, s)) co_return std::unexpected(std::move(*refused));

  const fs::path source(path);
  if (auto found = check_source(source, path); !found) co_return std::unexpected(std::move(found.error()));
  if (auto readable = co_await check_decodable(source, path); !readable)
    co_return std::unexpected(std::move(readable.error()));
  auto copy = co_await copy_for_replay(source);
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  RecordingCopy made;  // until the worker runs: its history item and job point at the copy
  made.path = *copy;
  std::vector<std::string> audio_paths{core::to_valid_utf8(copy->string())};
  auto plan = plan_replay(*app, s);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  const bool mixed_mode = plan->mixed_mode;

  const records::StreamingParams params = state::streaming_params_from_prefs(s.preferences());
  std::shared_ptr<recognizers::TurnDetector> turn_detector;
  {
    auto detector = core::lock_or_text(s.turn_detector);
    if (!detector) co_return std::unexpected(std::move(detector.error()));
    turn_detector = *detector.value();
  }
  auto in_pool = co_await recognizers::load_into_pool(s.pool, plan->model, params);
  if (!in_pool) co_return std::unexpected(in_pool.error().message("Failed to load model: "));
  const std::string key = in_pool->key;
  if (in_pool->reused) core::log_info(kReplayLog, "[REPLAY] Reusing cached model: {}", key);

  // The one stream: the file plays the mixed local signal in mixed mode, else the far side.
  const std::string stream_name(mixed_mode ? kLocalStream : kRemoteStream);
  if (auto made = create_replay_stream(s, stream_name, key, turn_detector); !made)
    co_return std::unexpected(std::move(made.error()));
  auto transcriber = std::make_shared<recognizers::DualTranscriber>(
      s.pool, mixed_mode ? std::optional<std::string>(stream_name) : std::nullopt,
      mixed_mode ? std::nullopt : std::optional<std::string>(stream_name));
  if (auto reset = transcriber->reset(); !reset) co_return std::unexpected("Failed to start transcription: " + reset.error());
  InstalledParts installed{s, transcriber, nullptr};
  if (auto put = install_transcriber(s, transcriber); !put) co_return std::unexpected(std::move(put.error()));

  // The replay's own diarizer, or none.
  installed.diarizer = co_await start_replay_diarizer(app, s);

  auto decoded = co_await decode_for_replay(source);
  if (!decoded) {
    co_await take_back(installed);
    co_return std::unexpected(std::move(decoded.error()));
  }
  ReplayContext ctx;
  if (auto read = read_text_prefs(s, ctx); !read) {
    co_await take_back(installed);
    co_return std::unexpected(std::move(read.error()));
  }
  ctx.app = app;
  ctx.state = state;
  ctx.samples = std::move(decoded->mono);
  ctx.sample_rate = decoded->rate;
  ctx.duration = decoded->duration;
  ctx.mixed_mode = mixed_mode;
  ctx.audio_paths = audio_paths;
  ctx.dual_transcriber = transcriber;
  ctx.diarizer = installed.diarizer;

  std::optional<std::string> turns_path;
  std::optional<std::string> crashed;
  auto work = [ctx = std::move(ctx)]() mutable { return run_meeting_replay(std::move(ctx)); };
  made.kept = true;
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

namespace {

// The worker's steps. Only the replay's own transcriber and stream are fed, drained and
// taken out of their slots.
class ReplayWorker {
 public:
  explicit ReplayWorker(ReplayContext& c)
      : c_(c),
        s_(*c.state),
        app_(*c.app),
        side_(c.mixed_mode ? "Local" : "Remote"),
        final_event_(c.mixed_mode ? events::kMeetingLocalTranscript : events::kMeetingRemoteTranscript),
        partial_event_(c.mixed_mode ? events::kMeetingLocalPartial : events::kMeetingRemotePartial) {}

  std::optional<std::string> run() {
    feed();
    drain();
    flush();
    std::optional<std::string> result = finish();
    (void)app_.emit_all(events::kReplayFinished, "null");
    return result;
  }

 private:
  void feed();
  void feed_transcriber(std::span<const float> chunk, std::size_t at);
  void drain();
  void flush();
  std::optional<std::string> finish();

  ReplayContext& c_;
  AppState& s_;
  shell::Shell& app_;
  std::string_view side_;
  std::string_view final_event_;
  std::string_view partial_event_;
  // The finals as they were sent: post-processed and without markers (the recogniser's own
  // list holds its raw texts, which must not reach the stored transcript). The replay runs
  // faster than the audio, so the recogniser's clock is not the file's: a final without the
  // engine's word timings is placed where it came, at the end of the audio fed so far, and
  // the flushed rest at the end of the file.
  std::vector<records::TranscriptSegment> list_;
  std::vector<records::SpeakerSegment> segments_;
  std::vector<diarization::SpeakerSimilarityPair> pairs_;
};

// Feeding, one chunk at a time.
void ReplayWorker::feed() {
  const std::size_t total = c_.samples.size();
  const std::size_t chunk_size = std::max<std::size_t>(c_.chunk_size, 1);
  const std::size_t chunks = (total + chunk_size - 1) / chunk_size;
  const std::size_t progress_every = std::max<std::size_t>(c_.sample_rate * 5 / chunk_size, 1);
  const std::span<const float> all(c_.samples);
  std::size_t count = 0;
  for (std::size_t at = 0; at < total; at += chunk_size) {
    const auto chunk = all.subspan(at, std::min(chunk_size, total - at));
    {
      auto slot = core::lock_or_recover(s_.diarizer);
      if (c_.diarizer && *slot == c_.diarizer && c_.diarizer->running())
        (void)c_.diarizer->push_audio(std::vector<float>(chunk.begin(), chunk.end()));
    }
    feed_transcriber(chunk, at);
    ++count;
    if (count % progress_every == 0) {
      const double fed = static_cast<double>(at + chunk.size()) / c_.sample_rate;
      core::log_info(kReplayLog, "[REPLAY] Progress: {:.1f}s / {:.1f}s ({:.1f}%)", fed, c_.duration,
                     static_cast<double>(count) / static_cast<double>(chunks) * 100.0);
    }
    if (count % 1000 == 0) std::this_thread::yield();
  }
  core::log_info(kReplayLog, "[REPLAY] Finished processing {} chunks", count);
}

void ReplayWorker::feed_transcriber(std::span<const float> chunk, std::size_t at) {
  auto slot = core::lock_or_recover(s_.dual_transcriber);
  if (!c_.dual_transcriber || *slot != c_.dual_transcriber) return;
  auto step = c_.mixed_mode ? c_.dual_transcriber->process_local(chunk, c_.sample_rate)
                            : c_.dual_transcriber->process_remote(chunk, c_.sample_rate);
  if (step && step->final_segment) {
    auto& segment = *step->final_segment;
    segment.text = clean_text(segment.text, c_.convert_numbers, c_.language);
    const double fed = static_cast<double>(at + chunk.size()) / c_.sample_rate;
    if (segment.word_timestamps.empty()) segment.start_time = segment.end_time = fed;
    core::log_info(kReplayLog, "[REPLAY] {} Final: '{}'", side_, segment.text);
    (void)app_.emit_all(final_event_, json::to_compact(segment));
    list_.push_back(segment);
  }
  if (step && step->partial_text)
    (void)app_.emit_all(partial_event_,
                        core::json_string(clean_text(*step->partial_text, c_.convert_numbers, c_.language)));
}

// Draining: every queued chunk is diarized before the segments are read.
void ReplayWorker::drain() {
  std::shared_ptr<diarization::DiarizationStream> drained;
  {
    auto slot = core::lock_or_recover(s_.diarizer);
    if (c_.diarizer && *slot == c_.diarizer) {
      replay_info("[REPLAY] Draining diarizer (processing all remaining audio)...");
      c_.diarizer->drain_and_stop();
      segments_ = c_.diarizer->segments();
      pairs_ = c_.diarizer->similarity_pairs();
      core::log_info(kReplayLog, "[REPLAY] Diarizer drained, collected {} segments, {} similarity pairs",
                     segments_.size(), pairs_.size());
      drained = std::exchange(*slot, nullptr);
    }
  }
  drained.reset();
  c_.diarizer.reset();
}

void ReplayWorker::flush() {
  {
    std::shared_ptr<recognizers::DualTranscriber> done;
    {
      auto slot = core::lock_or_recover(s_.dual_transcriber);
      if (c_.dual_transcriber && *slot == c_.dual_transcriber) {
        auto [local_tail, remote_tail] = c_.dual_transcriber->finish();
        auto& tail = c_.mixed_mode ? local_tail : remote_tail;
        if (tail) {
          tail->text = clean_text(tail->text, c_.convert_numbers, c_.language);
          if (tail->word_timestamps.empty()) tail->start_time = tail->end_time = c_.duration;
          if (!core::ascii_trim(tail->text).empty()) {
            core::log_info(kReplayLog, "[REPLAY] Final (flush): '{}'", tail->text);
            (void)app_.emit_all(final_event_, json::to_compact(*tail));
          }
          list_.push_back(std::move(*tail));
        }
        (void)app_.emit_all(partial_event_, "\"\"");
        done = std::exchange(*slot, nullptr);
      }
    }
  }
  c_.dual_transcriber.reset();
}

// The files, the job and the history item, through the meeting finalisation.
std::optional<std::string> ReplayWorker::finish() {
  const std::size_t d = segments_.size();
  const std::size_t t = list_.size();
  if (t == 0) {
    replay_info("[REPLAY] No diarization segments and no transcript segments, skipping");
    return std::nullopt;
  }
  if (d == 0) {
    core::log_info(kReplayLog, "[REPLAY] No diarization segments, building plain transcript from {} segments", t);
    // One recogniser heard the whole file: the meeting finalisation's single-side form keeps
    // its texts line by line as the plain transcript.
    MeetingCapture capture;
    capture.local_segments = std::move(list_);
    capture.audio_paths = c_.audio_paths;
    capture.mixed_mode = true;
    capture.replay = true;
    return finalize_meeting(app_, s_, std::move(capture)).speaker_turns_path;
  }
  core::log_info(kReplayLog, "[REPLAY] Building speaker turns from {} diarization segments, {} transcript segments (mixed_mode={})",
                 d, t, c_.mixed_mode);
  std::size_t untimed = 0;
  for (const auto& seg : list_)
    if (seg.word_timestamps.empty() && !core::ascii_trim(seg.text).empty()) ++untimed;
  const std::size_t words = diarization::segment_words(list_).size();
  if (untimed > 0) core::log_error(kReplayLog, "[REPLAY] WARNING: {} segments have no word-level timestamps", untimed);
  if (words == 0) {
    core::log_error(kReplayLog, "[REPLAY] No word timestamps found, cannot align speakers to words");
    return std::nullopt;
  }
  core::log_info(kReplayLog, "[REPLAY] Aligning {} words to {} diarization segments", words, d);
  MeetingCapture capture;
  capture.segments = std::move(segments_);
  capture.pairs = std::move(pairs_);
  (c_.mixed_mode ? capture.local_segments : capture.remote_segments) = std::move(list_);
  capture.audio_paths = c_.audio_paths;
  capture.mixed_mode = c_.mixed_mode;
  capture.replay = true;
  return finalize_meeting(app_, s_, std::move(capture)).speaker_turns_path;
}

}  // namespace

std::optional<std::string> run_meeting_replay(ReplayContext c) { return ReplayWorker(c).run(); }

}  // namespace kelvra::live
