/*
 * Turns an audio file picked by the user into a history item. The coroutine transcribe_file does
 * the checks, the decoding and the Ogg/Opus copy, settles which model will run, then hands a
 * FileTranscriptionRequest to a detached thread and answers at once. On that thread
 * run_file_transcription builds a PassRunner, over the streaming transcriber or over the offline
 * decoder, and transcribe_held calls it once for a mix or once for each of two channels. Problems
 * before the thread starts are returned to the caller; later ones reach the pages only as an error
 * event. The decoded samples are shared as const, so both sides read one buffer.
 */
#include "live/file_transcription.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "app_state/mode_arbiter.hpp"
#include "audio/audio_file.hpp"
#include "audio/opus_recorder.hpp"
#include "core/ascii_text.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/events.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/uuid.hpp"
#include "live/mode_helpers.hpp"
#include "models/artefacts.hpp"
#include "models/offline_model_files.hpp"
#include "paths/app_paths.hpp"
#include "records/history_item.hpp"
#include "records/transcript.hpp"
#include "recognizers/offline_decode.hpp"
#include "recognizers/transcribe.hpp"
#include "recognizers/transcriber.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

using records::TranscriptSegment;
using records::TranscriptSource;

using detail::is_plain_file;
using detail::RecordingCopy;
using detail::text_of;

// The result of the emit is dropped on purpose: a page that can't be reached must not fail a
// transcription.
void emit_event(core::EventSink& app, std::string_view event, std::string_view payload) { (void)app.emit_all(event, payload); }

using Segments = std::vector<TranscriptSegment>;

// Used twice: stored in each segment as its source_app, and written before the lines of the final
// text by labelled_by_channel.
constexpr std::string_view kChannel1Label = "Channel 1";
constexpr std::string_view kChannel2Label = "Channel 2";

// One pass over one channel (or the mix): its segments, labelled with the source and label,
// with "file-transcription-progress" reported for its part of the file.
using PassRunner = std::function<core::TextResult<Segments>(std::span<const float>, TranscriptSource, std::string,
                                                            recognizers::FileProgress)>;

// Announces the status, runs one pass and appends its segments to out. On an error out keeps what
// earlier passes added, and the caller gives up the whole run.
core::TextResult<> run_pass(const PassRunner& runner, core::EventSink& app, std::span<const float> samples,
                            std::string_view status, TranscriptSource source, std::string label,
                            recognizers::FileProgress part, Segments& out) {
  emit_event(app, events::kFileTranscriptionStatus, core::json_string(status));
  auto segments = runner(samples, source, std::move(label), part);
  if (!segments) return std::unexpected(std::move(segments.error()));
  out.insert(out.end(), std::make_move_iterator(segments->begin()), std::make_move_iterator(segments->end()));
  return {};
}

// The runner keeps a bare reference to the transcriber, so it must not outlive the slot's guard in
// run_file_transcription. The sink is shared and has no such limit.
PassRunner streaming_passes(recognizers::Transcriber& transcriber, std::shared_ptr<core::EventSink> sink) {
  return [&transcriber, sink = std::move(sink)](std::span<const float> samples, TranscriptSource source, std::string label,
                                                recognizers::FileProgress part) {
    auto progress = recognizers::file_progress_reporter(sink, part);
    // The samples are passed on as 16 kHz, so the decoded audio has to be at that rate already.
    return recognizers::transcribe_samples(transcriber, samples, 16000, source, std::move(label), progress);
  };
}

// The samples go to the offline decoder a second at a time; it reports each utterance with the
// audio it has decoded, which gives the progress.
constexpr std::size_t kOfflineFeedSamples = 16000;

// Needs at least one word, since front() and back() are read unchecked. The end time is the start
// of the last word: words at 1.0, 1.4 and 2.1 give a segment from 1.0 to 2.1, and a single word
// gives equal start and end.
TranscriptSegment utterance_segment(const std::vector<records::TimestampedWord>& words, TranscriptSource source,
                                    const std::string& label) {
  TranscriptSegment segment;
  segment.text = recognizers::joined_words(words);
  segment.start_time = words.front().start;
  segment.end_time = words.back().start;
  for (const auto& w : words) segment.word_timestamps.emplace_back(w.text, w.start);
  segment.source = source;
  segment.source_app = label;
  return segment;
}

// The runner refers to the request instead of copying it, so the request must stay alive while
// passes run. It also reads offline_model unchecked: build it only when that is set.
PassRunner offline_passes(const FileTranscriptionRequest& r) {
  return [&r](std::span<const float> samples, TranscriptSource source, std::string label,
              recognizers::FileProgress part) -> core::TextResult<Segments> {
    auto progress = recognizers::file_progress_reporter(r.app, part);
    progress(0.0);
    // At 16 kHz a millisecond is 16 samples: 48000 samples make 3000 ms.
    const double total_ms = static_cast<double>(samples.size()) / 16.0;
    recognizers::OfflineDecodeRun run;
    run.model_path = *r.offline_model;
    run.vad_model_path = r.offline_vad;
    // For 40000 samples the chunks are 16000, 16000 and 8000; the min keeps the last one inside
    // the span. When the decoder stops accepting, feeding just ends and still counts as success,
    // so an error can only come from decode_offline's own result.
    run.feed = [samples](speech_binding::StreamingOfflineDecoder& decoder) -> core::Result<void> {
      for (std::size_t at = 0; at < samples.size(); at += kOfflineFeedSamples)
        if (!decoder.accept(16000, samples.subspan(at, std::min(kOfflineFeedSamples, samples.size() - at)))) break;
      return {};
    };
    run.on_utterance = [&](std::uint32_t audio_ms, const std::vector<records::TimestampedWord>&) {
      // An utterance reported at 1500 ms of 3000 gives 0.5. The check avoids dividing by zero for
      // an empty channel, and the cap holds progress at 1.0 if the decoder counts slightly more
      // audio than was fed.
      if (total_ms > 0) progress(std::min(static_cast<double>(audio_ms) / total_ms, 1.0));
    };
    auto decoded = recognizers::decode_offline(run);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto utterances = std::move(decoded->utterances);
    // With no separate utterances, the words of the overall result become one. If that has no
    // words either, nothing is pushed, because utterance_segment can't take an empty list; the
    // pass then succeeds with no segments.
    if (utterances.empty()) {
      auto whole = recognizers::offline_result_words(decoded->result).words;
      if (!whole.empty()) utterances.push_back(std::move(whole));
    }
    Segments out;
    for (const auto& words : utterances) out.push_back(utterance_segment(words, source, label));
    return out;
  };
}

std::string joined_by_spaces(const Segments& segments) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) text += ' ';
    text += segments[i].text;
  }
  return text;
}

// Two channels transcribed apart are two parties: each run of one channel's segments is a
// line of its own, labelled with its channel, so that the text says who spoke.
std::string labelled_by_channel(const Segments& segments) {
  // Segments must already be sorted by time. Channel 1 saying "hi" and "there", then channel 2
  // "hello", gives "Channel 1: hi there", a line break, and "Channel 2: hello".
  std::string text;
  std::optional<TranscriptSource> current;
  for (const auto& s : segments) {
    const auto words = core::ascii_trim(s.text);
    // Skipped before the channel is compared, so a blank segment neither starts a labelled line
    // nor splits the other channel's run.
    if (words.empty()) continue;
    // An empty optional differs from every source, so the first segment with words gets its label,
    // but no line break before it.
    if (current != s.source) {
      if (current) text += '\n';
      text += s.source == TranscriptSource::Remote ? kChannel2Label : kChannel1Label;
      text += ':';
      current = s.source;
    }
    text += ' ';
    text += words;
  }
  return text;
}

// Steps 2 to 9 of the run, each pass through the runner (over the transcriber held by the
// caller, or the offline model).
core::TextResult<> transcribe_held(const PassRunner& runner, const FileTranscriptionRequest& r) {
  const audio::DecodedAudio& decoded = *r.audio;
  core::EventSink& app = *r.app;
  Segments segments;
  // Only a file of exactly two channels can be split. For any other count the request to separate
  // is ignored and the mix is transcribed.
  const bool by_channel = decoded.channels == 2 && r.separate_channels;
  if (by_channel) {
    // Samples are interleaved: 1, 2, 3, 4 splits into left 1, 3 and right 2, 4.
    const std::size_t frames = decoded.samples.size() / 2;
    std::vector<float> left(frames);
    std::vector<float> right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = decoded.samples[2 * i];
      right[i] = decoded.samples[2 * i + 1];
    }
    if (auto done = run_pass(runner, app, left, kStatusLeft, TranscriptSource::Local, std::string(kChannel1Label),
                             recognizers::FileProgress::left_channel, segments);
        !done)
      return done;
    if (auto done = run_pass(runner, app, right, kStatusRight, TranscriptSource::Remote, std::string(kChannel2Label),
                             recognizers::FileProgress::right_channel, segments);
        !done)
      return done;
  } else {
    // Declared outside the branch because the span may point into it until the pass is over.
    std::vector<float> mixed;
    std::span<const float> samples = decoded.samples;
    if (decoded.channels >= 2) {
      mixed = audio::downmix_to_mono(decoded.samples, decoded.channels);
      samples = mixed;
    }
    if (auto done = run_pass(runner, app, samples, kStatusMono, TranscriptSource::Local, "Audio File",
                             recognizers::FileProgress::whole_file, segments);
        !done)
      return done;
  }

  // The channels were appended one after the other, so sorting by start time interleaves them into
  // a conversation. Being stable, it keeps the left channel first when two segments start
  // together.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.start_time < b.start_time; });
  std::string text = by_channel ? labelled_by_channel(segments) : joined_by_spaces(segments);

  // The sample count covers all channels, so it is divided by channels times rate: 960000 samples
  // in stereo at 16000 Hz last 30 seconds. The max keeps a channel count of 0 from making the
  // divisor zero.
  const double per_second = static_cast<double>(std::max<std::uint32_t>(decoded.channels, 1)) * decoded.sample_rate;
  records::HistoryItem item = records::file_item(std::move(text), r.copy_path.string(),
                                                 static_cast<float>(static_cast<double>(decoded.samples.size()) / per_second));
  // The completion event is handed to the store call, not emitted here, which ties it to the
  // stored item. Any store error fails the run.
  auto stored = state::store_new_item(*r.history_store, std::move(item),
                                      {.pages = &app, .stored_event = events::kFileTranscriptionComplete});
  if (!stored) return std::unexpected(std::move(stored.error().text));
  return {};
}

constexpr models::OfflineLog kFileLog{kFileTranscriptionTarget, "[FILE-TRANSCRIPTION]"};

// Blocking (the voice-activity model may be fetched): the offline model's files when the
// settings ask for it, nothing when they do not.
core::TextResult<std::optional<models::OfflineModelFiles>> offline_files_wanted(app_state::AppState& s,
                                                                                core::EventSink* sink) {
  // Three outcomes: nullopt when the setting is off, an error when the offline model is wanted but
  // can't be used, and otherwise both paths set. Each settings lock is held only for its own
  // block, so neither is held during the search or a download.
  std::string override_path;
  {
    auto general = core::lock_or_recover(s.prefs_general);
    if (!general->use_offline_model_for_file_upload) return std::nullopt;
    override_path = general->offline_model_path_override;
  }
  std::string active_id;
  {
    auto prefs = core::lock_or_recover(s.prefs_models);
    active_id = prefs->active_model_id.value_or("");
  }
  const std::string language = models::offline_target_language(active_id, kFileLog);
  auto files = models::resolve_offline_model(override_path, language, kFileLog);
  // Checked before the voice-activity model, so that nothing is downloaded for a language that has
  // no offline model.
  if (!files.model) return std::unexpected(fmt::format(fmt::runtime(kNoOfflineModel), language));
  files.vad = models::find_or_fetch_offline_vad(sink, std::move(files.vad),
                                                models::artefact_url(models::ArtefactKind::OfflineVadModel), kFileLog);
  if (!files.vad) return std::unexpected(std::string(kNoOfflineVad));
  return files;
}

}  // namespace

// Has to agree with copy_samples: the recorder splits the buffer into frames by this count.
std::uint32_t copy_channels(std::uint32_t channels) { return channels == 1 ? 1 : 2; }

std::vector<float> copy_samples(std::span<const float> interleaved, std::uint32_t channels) {
  if (channels <= 2) return {interleaved.begin(), interleaved.end()};
  const std::vector<float> mono = audio::downmix_to_mono(interleaved, channels);
  std::vector<float> out(mono.size() * 2);
  // Each mixed sample is written to both sides: 0.1, 0.3 becomes 0.1, 0.1, 0.3, 0.3.
  for (std::size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
  return out;
}

core::TextResult<> write_file_copy(const std::filesystem::path& path, const audio::DecodedAudio& decoded) {
  auto recorder = audio::OpusRecorder::create(path, copy_channels(decoded.channels), decoded.sample_rate);
  if (!recorder) return std::unexpected("Failed to create recording: " + text_of(recorder.error()));
  // Stereo and mono files are written straight from the decoded buffer, without a copy.
  std::vector<float> mixed;
  std::span<const float> samples = decoded.samples;
  if (decoded.channels > 2) {
    mixed = copy_samples(decoded.samples, decoded.channels);
    samples = mixed;
  }
  if (auto written = recorder->write_samples(samples); !written)
    return std::unexpected("Failed to write samples: " + text_of(written.error()));
  // Finishing consumes the recorder, so it comes after the last write. A failure in this function
  // leaves whatever was written on disk; cleaning up is the caller's part.
  if (auto finished = std::move(*recorder).finish(); !finished)
    return std::unexpected("Failed to finish recording: " + text_of(finished.error()));
  return {};
}

core::Task<core::TextResult<std::string>> transcribe_file(std::shared_ptr<shell::Shell> app,
                                                                   std::shared_ptr<app_state::AppState> state,
                                                                   std::string path, bool separate_channels,
                                                                   std::optional<std::string> language) {
  (void)language;  // accepted for the pages; the transcriber's model decides the language
  app_state::AppState& s = *state;
  // 1–2. Mode refusals, before anything is read.
  if (auto refused = app_state::refusal_to_start(app_state::Mode::file_transcription, s))
    co_return std::unexpected(std::move(*refused));

  // 3–4. Decoding on the blocking pool.
  core::log_info(kFileTranscriptionTarget, "Decoding file: {}", path);
  if (!is_plain_file(path)) co_return std::unexpected("Failed to decode file: Not a regular file: " + path);
  std::optional<core::Result<audio::DecodedAudio>> decoded;
  std::optional<std::string> crashed;
  try {
    // The lambda may capture by reference because the coroutine's frame stays in place until the
    // awaited work is done. The same holds for the two later blocking steps.
    co_await core::blocking([&] { decoded.emplace(audio::load_audio_file(path)); });
  } catch (const std::exception& e) {
    crashed = e.what();
  }
  if (crashed) co_return std::unexpected(*crashed);
  if (!*decoded) co_return std::unexpected("Failed to decode file: " + text_of(decoded->error()));
  auto audio = std::make_shared<const audio::DecodedAudio>(std::move(**decoded));
  decoded.reset();

  // 5. The copy's place.
  const std::filesystem::path folder = paths::app_data_dir() / "recordings";
  {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) co_return std::unexpected(core::IoError::from_error_code(ec).display());
  }
  // A fresh name for each run, so transcribing the same file twice gives two copies and neither
  // history item loses its audio.
  auto uuid = core::new_uuid_v4();
  if (!uuid) co_return std::unexpected(uuid.error().display());
  const std::filesystem::path copy_path = folder / ("file_upload_" + *uuid + ".ogg");
  RecordingCopy made;  // until the worker runs: its history item points at the copy
  made.path = copy_path;

  // 6. The copy, on the blocking pool.
  core::TextResult<> written;
  try {
    co_await core::blocking([&] { written = write_file_copy(copy_path, *audio); });
  } catch (const std::exception& e) {
    crashed = e.what();
  }
  if (crashed) co_return std::unexpected(*crashed);
  if (!written) co_return std::unexpected(written.error());

  // 7. The offline model's files when the settings ask for it; else a running file
  // transcription holds the transcriber slot for its whole file: the look waits for it on the
  // blocking pool, never on a runtime worker.
  std::optional<std::string> refused;
  // Empty means that the transcriber is to be used.
  std::optional<models::OfflineModelFiles> offline;
  try {
    co_await core::blocking([&] {
      auto wanted = offline_files_wanted(s, app.get());
      if (!wanted) {
        refused = std::move(wanted.error());
        return;
      }
      offline = std::move(*wanted);
      if (offline) return;
      // This lock ends with the lambda, so the check is only an early answer for the page. The
      // slot can change before the thread takes it, which is why run_file_transcription looks
      // again.
      auto transcriber = core::lock_or_text(s.transcriber);
      if (!transcriber) {
        refused = std::move(transcriber.error());
      } else if (!*transcriber.value()) {
        refused = std::string(kTranscriberNotLoaded);
      }
    });
  } catch (const std::exception& e) {
    crashed = e.what();
  }
  if (crashed) co_return std::unexpected(*crashed);
  if (refused) co_return std::unexpected(*refused);

  // 8. The thread, detached: it ends after its last event.
  if (!offline) offline.emplace();  // neither file: the transcriber transcribes
  FileTranscriptionRequest request{app, std::move(audio), copy_path, separate_channels, s.transcriber,
                                   s.history_store, std::move(offline->model), std::move(offline->vad)};
  try {
    std::thread worker = core::spawn_thread(std::string(kFileTranscriptionThread),
                                            [request = std::move(request)]() mutable {
                                              run_file_transcription(std::move(request));
                                            });
    worker.detach();
    // Set only once the thread exists. If spawning throws, the copy stays marked as not kept,
    // since no history item will refer to it.
    made.kept = true;
  } catch (const std::system_error& e) {
    co_return std::unexpected("Failed to start the file transcription: " + std::string(e.what()));
  }
  co_return std::string(kTranscriptionStarted);
}

// Success emits nothing here, as transcribe_held has already passed the completion event to the
// store. Failures from all paths are gathered in one variable and reported at a single place at
// the end.
void run_file_transcription(FileTranscriptionRequest request) {
  std::optional<std::string> failure;
  // An exception is a failed run like any other: the page waits for one of the two ends.
  std::string panic;
  const bool completed = core::run_guarded(std::string(kFileTranscriptionThread), [&] {
    if (request.offline_model) {
      core::log_info(kFileTranscriptionTarget, "[FILE-TRANSCRIPTION] Using offline model: {}",
                     request.offline_model->string());
      if (auto done = transcribe_held(offline_passes(request), request); !done) failure = std::move(done.error());
      return;
    }
    // The guard lives until the outer lambda returns, so other users of the slot wait for the
    // whole transcription.
    auto held = core::lock_or_text(request.transcriber);
    if (!held) {
      failure = std::move(held.error());
    } else if (!*held.value()) {
      failure = std::string(kTranscriberLost);
    } else {
      // Caught while the transcriber is still held: unwinding past its guard would poison the
      // slot, and every later dictation, meeting and file run would be refused for it.
      core::TextResult<> done;
      std::string thrown;
      if (!core::run_guarded(std::string(kFileTranscriptionThread),
                             [&] { done = transcribe_held(streaming_passes(**held.value(), request.app), request); },
                             thrown)) {
        failure = std::move(thrown);
      } else if (!done) {
        failure = std::move(done.error());
      }
    }
  }, panic);
  if (!completed) failure = std::move(panic);
  // Reported once the transcriber is free again. The item is stored last, so a failed run
  // left none that points at the copy: the copy goes with it.
  if (failure) {
    core::log_error(kFileTranscriptionTarget, "[FILE-TRANSCRIPTION] Error: {}", *failure);
    std::error_code ec;
    // The error_code overload doesn't throw on a failed removal, so the page still gets its error
    // event.
    std::filesystem::remove(request.copy_path, ec);
    emit_event(*request.app, events::kFileTranscriptionError, core::json_string(*failure));
  }
}

}  // namespace kelvra::live
