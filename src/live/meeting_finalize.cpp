/*
 * Turns what a meeting or replay left behind into files next to the recording, a history item and
 * a queued job. finalize_meeting first looks for words that can be aligned with the diarizer's
 * segments. If there are none, store_unaligned keeps the plain text; otherwise the words get
 * speakers, are merged with the microphone's and written as speaker turns, a debug listing and a
 * diarized transcript. Both ways lead to store_meeting, which queues the job first because the
 * item's status depends on the outcome. A file that cannot be written is logged and does not stop
 * the rest.
 */
#include "live/meeting_finalize.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "automation/queue.hpp"
#include "core/ascii_text.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/uuid.hpp"
#include "diarization/alignment.hpp"
#include "diarization/speaker_turns.hpp"
#include "live/mode_helpers.hpp"
#include "paths/app_paths.hpp"
#include "paths/artifact_paths.hpp"
#include "records/history_item.hpp"
#include "records/job.hpp"
#include "state/atomic_write.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

namespace fs = std::filesystem;
using records::SpeakerSegment;
using records::SpeakerWord;
using records::TranscriptSegment;
using records::WordSpan;
constexpr std::string_view kFinalizeLog = kMeetingTarget;

void finalize_info(std::string_view text) { core::log_info(kFinalizeLog, "{}", text); }

// The tag of the log lines: a replay's finalisation speaks as the replay.
std::string_view tag_of(const MeetingCapture& c) { return c.replay ? "[REPLAY]" : "[MEETING]"; }

std::string label_of(const SpeakerWord& w) {
  // The empty case has to come first, as the lines below dereference the speaker. Ids other than
  // the local one are printed as they are, so 3 becomes SPK_3.
  if (!w.speaker) return "?";
  if (*w.speaker == records::kLocalSpeaker) return "YOU";
  return fmt::format("SPK_{}", *w.speaker);
}

// The base of the files: the recording without its extension, or, for a meeting that left no
// recording, a name of its own in the recordings folder (never one shared by every such meeting).
fs::path artefact_base(const std::vector<std::string>& audio_paths) {
  // Only the first recording names the files, even when there are several.
  if (!audio_paths.empty()) return paths::recording_base(fs::path(audio_paths.front()));
  // gmtime gives UTC, hence the Z in the name, for example meeting_20240305T140709Z_1a2b3c4d. The
  // eight characters of the UUID separate two meetings that end within the same second. If no UUID
  // can be made the tag is fixed, and the time alone separates them.
  const auto now = std::chrono::system_clock::to_time_t(core::clock().system_now());
  std::string tag = core::new_uuid_v4().value_or("00000000").substr(0, 8);
  return paths::app_data_dir() / "recordings" / fmt::format("meeting_{:%Y%m%dT%H%M%SZ}_{}", fmt::gmtime(now), tag);
}

// Both sides' segments as the speaker-turns text: the microphone as the local speaker, the
// far end as one speaker; in mixed mode (one recogniser heard both) the texts line by line.
std::string fallback_text(const MeetingCapture& c) {
  // In mixed mode the local list holds what was heard of both sides, so it is the one read here.
  // Its order is kept, and the line break goes between lines, with none at the end.
  if (c.mixed_mode) {
    std::string raw;
    for (const auto& line : collect_nonempty_trimmed(c.local_segments)) {
      if (!raw.empty()) raw += '\n';
      raw += line;
    }
    return raw;
  }
  std::vector<SpeakerWord> pieces;
  // Makes one SpeakerWord of a whole segment, with the segment's start as its time, so the code
  // that builds turns from words can be used without word timings. Segments that are blank after
  // trimming are left out.
  const auto add = [&](const std::vector<TranscriptSegment>& side, std::uint64_t speaker, std::string_view reason) {
    for (const auto& s : side) {
      const auto text = core::ascii_trim(s.text);
      if (!text.empty())
        pieces.push_back({std::string(text), static_cast<float>(s.start_time), speaker, std::string(reason), std::nullopt});
    }
  };
  add(c.remote_segments, kUndividedRemoteSpeaker, records::reason::kNone);
  add(c.local_segments, records::kLocalSpeaker, records::reason::kLocalMicFallback);
  if (pieces.empty()) return {};
  // The sort is stable and the far end was added first, so when both sides start at the same time
  // the far end's text comes first.
  std::stable_sort(pieces.begin(), pieces.end(), [](const SpeakerWord& a, const SpeakerWord& b) { return a.start < b.start; });
  return diarization::format_diarization_report(diarization::build_speaker_turns(pieces).turns, {}, {});
}

// What the two ways of finalising hand to store_meeting. The optional paths stay empty when no
// file was written, and fallback only chooses the wording of log lines.
struct Stored {
  std::string text;
  std::optional<std::string> speaker_turns_path;
  std::optional<std::vector<std::string>> artifact_paths;
  bool fallback = false;
};

// Queues the meeting's job (when there is a recording to run it on) and stores the history
// item in every case.
void store_meeting(shell::Shell& app, app_state::AppState& state, const MeetingCapture& c, Stored stored) {
  // The job and the history item share this id, which ties the job's results to the item. Without
  // a UUID it is made from the creation time, so it is not left empty.
  std::string id = core::new_uuid_v4().value_or(std::string());
  if (id.empty()) id = fmt::format("meeting-{}", records::new_job_created_at());
  // Turns true only when the queue accepts the job. No recording, no registered queue, a job that
  // could not be saved and one already held all leave it false, and the item is then stored as
  // skipped instead of waiting for an update.
  bool queued = false;
  if (c.audio_paths.empty()) {
    core::log_error(kFinalizeLog, "{} No recording to run the pipeline on, job not queued", tag_of(c));
  } else {
    // The job works on the first recording only, while the history item below lists them all.
    records::Job job = records::new_job(records::SourceType::meeting, id, c.audio_paths.front());
    job.pipeline_id = resolve_meeting_pipeline(state);
    {
      // A failed lock or an empty language leaves the job with the source language new_job gave
      // it.
      auto language = core::lock_or_err(state.current_model_language);
      if (language && !language.value()->empty()) job.llm_source_lang = *language.value();
    }
    if (auto queue = app.state().try_get<automation::JobQueue>()) {
      // The queue announces the job ("job-update") only when it takes it.
      const auto result = automation::enqueue_job(*queue, job, automation::Announce::yes);
      if (result.accepted()) {
        queued = true;
        core::log_info(kFinalizeLog, "{} {}", tag_of(c),
                       !stored.fallback ? "Submitted pipeline job to queue"
                       : c.replay       ? "Submitted pipeline job to queue (no diarization)"
                                        : "Submitted pipeline job to queue (fallback path)");
      } else if (result.outcome == automation::Enqueued::not_saved) {
        core::log_error(kFinalizeLog, "{} Pipeline job not queued: it could not be saved: {}", tag_of(c), result.error);
      } else {
        core::log_error(kFinalizeLog, "{} Pipeline job not queued: the queue already holds job {} for {}", tag_of(c), result.id,
                        job.file_path);
      }
    } else {
      core::log_error(kFinalizeLog, "{} JobQueue state not found, pipeline will not run", tag_of(c));
    }
  }

  std::optional<std::string> source_app;
  // The first far-end segment that names an application decides: with none, A and B in that order,
  // the item gets A. The microphone's segments are not asked.
  for (const auto& s : c.remote_segments) {
    if (s.source_app) {
      source_app = s.source_app;
      break;
    }
  }
  // Pending only when a job will update the item; otherwise nothing will.
  records::HistoryItem item = records::meeting_item(
      {.id = id,
       .text = std::move(stored.text),
       .source_app = std::move(source_app),
       .audio_paths = c.audio_paths,
       .postprocessing_status = queued ? records::PostprocessingStatus::pending : records::PostprocessingStatus::skipped,
       .artifact_paths = std::move(stored.artifact_paths)});
  // A replay's plain transcript is its raw transcript: it has no fallback of its own.
  const bool fallback = stored.fallback && !c.replay;
  // Captures the flag and a copy of the tag by value, so the callback needs nothing from this
  // function's frame, whenever it is called.
  const auto report = [fallback, tag = std::string(tag_of(c))](const state::NewItemResult& added) {
    if (!added) {
      core::log(core::LogLevel::Error, kFinalizeLog,
                tag + (fallback ? " Failed to save fallback transcript to history: "
                                : " Failed to save raw transcript to history: ") +
                    added.error().text);
    } else {
      core::log_info(kFinalizeLog, "{} {}", tag,
                     fallback ? "Fallback transcript saved to history (no word timestamps)"
                              : "Raw transcript saved to history (pipeline will update later)");
    }
  };
  // The pages read the list again even when the item could not be stored.
  (void)state::store_new_item(*state.history_store, std::move(item),
                              {.fresh_id = false, .lenient_lock = true, .report = report, .pages = &app,
                               .announce_failure = true});
}

}  // namespace

std::string resolve_meeting_pipeline(app_state::AppState& state) {
  std::string profile;
  std::optional<std::string> preferred;
  {
    // Both settings are copied under one lock, so they belong together, and the lock is gone
    // before anything is logged.
    auto general = core::lock_or_recover(state.prefs_general);
    profile = general->performance_profile;
    preferred = general->default_meeting_pipeline_id;
  }
  // This is tested before the user's own choice: with the profile off, a preferred meeting
  // pipeline is passed over.
  if (profile == "off") {
    finalize_info("[MEETING] No AI mode active — using builtin-transcribe-diarize (skipping LLM pipeline)");
    return std::string(kPipelineTranscribeDiarize);
  }
  // A stored preference is returned as it stands, without a check that such a pipeline exists.
  return preferred ? *preferred : std::string(kPipelineFullMeeting);
}

// Keeps the order of the segments. With the texts " hello ", "  " and "bye" the result is "hello",
// "bye".
std::vector<std::string> collect_nonempty_trimmed(const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments)
    if (const auto t = core::ascii_trim(s.text); !t.empty()) out.emplace_back(t);
  return out;
}

// Builds the text only; finalize_meeting writes it. The sections follow the processing, from the
// diarizer's segments over the words given to the alignment to the merged result, so a wrong
// speaker can be traced to the step that caused it.
std::string debug_diarization_listing(const std::vector<SpeakerSegment>& segments,
                                      const std::vector<WordSpan>& alignment_words, bool mixed_mode,
                                      const std::vector<SpeakerWord>& merged, std::size_t local_segment_count,
                                      bool replay) {
  std::string out = "=== DIARIZATION SEGMENTS (Sortformer) ===\n";
  // Times are printed with three decimals: a segment from 1.5 to 2.25 shows start=1.500s,
  // end=2.250s.
  for (const auto& s : segments)
    out += fmt::format("  speaker={}, start={:.3f}s, end={:.3f}s\n", s.speaker_id, s.start, s.end);
  out += fmt::format("\n=== {}WORD TIMESTAMPS ({} words, mixed_mode={}) ===\n", replay ? "" : "ALIGNMENT ",
                     alignment_words.size(), mixed_mode);
  for (const auto& w : alignment_words) out += fmt::format("  {:.3f}s  \"{}\"\n", w.start, w.text);
  // Mixed mode and replays merge no separate microphone words, so this section would have nothing
  // to show for them.
  if (!mixed_mode && !replay) {
    // Holds pointers into merged, which does not change here, so no words are copied. The test is
    // on the start of the reason, so reasons that extend kLocalMic are taken in as well.
    std::vector<const SpeakerWord*> local;
    for (const auto& w : merged)
      if (w.reason.starts_with(records::reason::kLocalMic)) local.push_back(&w);
    out += fmt::format("\n=== LOCAL WORD TIMESTAMPS ({} words from {} segments) ===\n", local.size(),
                       local_segment_count);
    for (const auto* w : local) out += fmt::format("  {:.3f}s  \"{}\" ({})\n", w->start, w->text, w->reason);
  }
  out += fmt::format("\n=== MERGED WORDS ({} total, sorted by time) ===\n", merged.size());
  for (const auto& w : merged)
    out += fmt::format("  {:.3f}s  [{}] \"{}\" ({})\n", w.start, label_of(w), w.text, w.reason);
  return out;
}

namespace {

// The words of the side the diarizer's segments are aligned with; false when there is nothing
// to align (the reason is logged, by the meeting: a replay logs its own steps up to here, as it
// knows its counts before).
bool alignment_words(const MeetingCapture& c, std::vector<WordSpan>& words) {
  // In mixed mode the local list carries both sides. Otherwise only the far end is aligned, as the
  // microphone's speaker is already known.
  const auto& alignment = c.mixed_mode ? c.local_segments : c.remote_segments;
  const bool meeting_log = !c.replay;
  if (c.segments.empty()) {
    // When the transcript is missing too, both reasons are logged, since this return comes before
    // the separate test for it.
    if (meeting_log) {
      core::log_info(kFinalizeLog, "[MEETING] No diarization segments, skipping speaker turns");
      if (alignment.empty())
        core::log_info(kFinalizeLog, "[MEETING] No alignment transcript segments (mixed_mode={}), skipping speaker turns",
                       c.mixed_mode);
    }
    return false;
  }
  if (alignment.empty()) {
    if (meeting_log)
      core::log_info(kFinalizeLog, "[MEETING] No alignment transcript segments (mixed_mode={}), skipping speaker turns",
                     c.mixed_mode);
    return false;
  }
  if (meeting_log)
    core::log_info(kFinalizeLog,
                   "[MEETING] Building speaker turns from {} diarization segments, {} alignment transcript segments "
                   "(mixed_mode={})",
                   c.segments.size(), alignment.size(), c.mixed_mode);
  // Counts segments that have text but no word times, for the warning below only. Blank segments
  // do not count, as nothing in them needs a time.
  std::size_t untimed = 0;
  for (const auto& s : alignment)
    if (s.word_timestamps.empty() && !core::ascii_trim(s.text).empty()) ++untimed;
  // An untimed segment's text is aligned by the segment's own times, never dropped.
  words = diarization::segment_words(alignment);
  if (untimed > 0 && meeting_log)
    core::log_error(kFinalizeLog, "[MEETING] WARNING: {} alignment segments have no word-level timestamps", untimed);
  // Segments alone are not enough: they can be there and still yield no words, and then the caller
  // takes the unaligned way.
  if (words.empty()) {
    if (meeting_log)
      core::log_error(kFinalizeLog, "[MEETING] No alignment word timestamps found, cannot align speakers to words");
    return false;
  }
  return true;
}

// Without an alignment, whatever was recognised is kept, with the sides told apart where
// they were heard apart.
void store_unaligned(shell::Shell& app, app_state::AppState& state, const MeetingCapture& c, const fs::path& turns_path,
                     records::MeetingRecordingResult& result) {
  // Reached for a lack of segments, of transcript or of words. Whatever text there is goes to the
  // speaker-turns path, so it is found in the same place as an aligned result.
  if (!c.replay) core::log_error(kFinalizeLog, "[MEETING] Falling back to raw transcript text (no speaker attribution)");
  std::string text = fallback_text(c);
  // Both must be missing before the entry is dropped. Silence with a recording is still stored,
  // because the job can run on the recording.
  if (text.empty() && c.audio_paths.empty()) {
    core::log_error(kFinalizeLog, "{} No transcript text found at all, skipping history entry", tag_of(c));
    return;
  }
  // Starts with no paths; they are filled in below only after a successful write, so the history
  // item does not list a file this step failed to write. The text is copied because it is still
  // written to the file.
  Stored stored{text, std::nullopt, std::nullopt, true};
  // An empty text makes no file, but the item is stored all the same.
  if (!text.empty()) {
    if (auto written = state::atomic_write(turns_path, text); !written) {
      if (c.replay) core::log_error(kFinalizeLog, "[REPLAY] Failed to save plain transcript: {}", written.error().display());
      else core::log_error(kFinalizeLog, "[MEETING] Failed to save raw transcript: {}", written.error().display());
    } else {
      if (c.replay) core::log_info(kFinalizeLog, "[REPLAY] Plain transcript saved to {}", turns_path.string());
      else core::log_info(kFinalizeLog, "[MEETING] Raw transcript (no diarization) saved to {}", turns_path.string());
      result.speaker_turns_path = turns_path.string();
      stored.speaker_turns_path = result.speaker_turns_path;
      stored.artifact_paths = std::vector<std::string>{turns_path.string()};
    }
  }
  store_meeting(app, state, c, std::move(stored));
}

// The aligned far-side (or mixed) words with the microphone's own, in time order; a replay's
// one side in the order the alignment gives.
std::vector<SpeakerWord> merged_words(const MeetingCapture& c, std::vector<SpeakerWord> aligned) {
  std::vector<SpeakerWord> merged;
  // Returns ahead of the sort at the end, so the alignment's order stands.
  if (c.replay) {
    core::log_info(kFinalizeLog, "[REPLAY] Got {} speaker words", aligned.size());
    return aligned;
  }
  if (c.mixed_mode) {
    core::log_info(kFinalizeLog, "[MEETING] Mixed mode: using {} aligned words (no separate local merge)",
                   aligned.size());
    merged = std::move(aligned);
  } else {
    // Words of the microphone need no alignment: they are made straight from the local segments.
    auto local = diarization::words_as_local_mic(c.local_segments);
    core::log_info(kFinalizeLog, "[MEETING] Got {} remote speaker words, {} local words", aligned.size(),
                   local.size());
    merged = std::move(aligned);
    merged.insert(merged.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
  }
  // Stable, with the far end's words placed first, so equal times keep the far end ahead. Far-end
  // words at 1.0 and 3.0 with local ones at 1.0 and 2.0 give far 1.0, local 1.0, local 2.0, far
  // 3.0.
  std::stable_sort(merged.begin(), merged.end(), [](const SpeakerWord& a, const SpeakerWord& b) { return a.start < b.start; });
  return merged;
}

// The diarized transcript and the word timings beside the recording; the transcript's path.
fs::path save_diarized(const MeetingCapture& c, const fs::path& base, const std::vector<SpeakerWord>& merged,
                       float timing_offset_sec) {
  // An estimate for when the recording's length cannot be read: the last word's start plus one
  // second, so a last word at 12.4 gives 13.4, and no words give 0. The guard is needed because
  // back() must not be called on an empty list.
  float duration = merged.empty() ? 0.0F : merged.back().start + 1.0F;
  if (!c.audio_paths.empty()) {
    // Replaces the estimate only when the probe succeeds and also knows the length.
    if (auto probed = audio::probe_audio_file(c.audio_paths.front()); probed && probed->duration_secs)
      duration = static_cast<float>(*probed->duration_secs);
  }
  auto diarized = diarization::build_diarized_transcript(c.audio_paths.empty() ? std::string() : c.audio_paths.front(),
                                                         duration, merged, c.segments, timing_offset_sec);
  const fs::path diarized_path = paths::artifact_path(base, paths::artifact::kDiarized);
  // json stays in scope through the whole chain, so the second branch can write it. A failure in
  // either branch is logged, and the word timings below are still saved.
  if (auto json = records::serialize_diarized_transcript(diarized); !json) {
    core::log_error(kFinalizeLog, "{} Failed to serialize diarized transcript: {}", tag_of(c), json.error());
  } else if (auto written = state::atomic_write(diarized_path, *json); !written) {
    core::log_error(kFinalizeLog, "{} Failed to save diarized.json: {}", tag_of(c), written.error().display());
  } else {
    core::log_info(kFinalizeLog, "{} Diarized transcript saved to {}", tag_of(c), diarized_path.string());
  }
  diarization::save_word_timestamps(paths::artifact_path(base, paths::artifact::kWordTimestamps), diarized.turn_words);
  // Returned whether or not the file was written; the caller checks that it exists before listing
  // it.
  return diarized_path;
}

}  // namespace

// Takes the capture by value and keeps it whole to the end, as the segments, pairs and paths are
// needed by several steps. Errors do not come back to the caller: a missing speaker_turns_path in
// the result is the only trace of a failed write there.
records::MeetingRecordingResult finalize_meeting(shell::Shell& app, app_state::AppState& state, MeetingCapture c) {
  records::MeetingRecordingResult result;
  result.audio_paths = c.audio_paths;
  std::vector<WordSpan> words;
  const bool aligned = alignment_words(c, words);
  // Worked out once and passed on. Without a recording the name holds the current time and a fresh
  // UUID, so a second call would give another base and scatter one meeting's files.
  const fs::path base = artefact_base(c.audio_paths);
  const fs::path turns_path = paths::artifact_path(base, paths::artifact::kSpeakerTurns);
  if (!aligned) {
    store_unaligned(app, state, c, turns_path, result);
    return result;
  }

  if (!c.replay)
    core::log_info(kFinalizeLog, "[MEETING] Aligning {} words to {} diarization segments", words.size(), c.segments.size());
  // The order counts: the reconciliation works on the list in place, the second merge runs on its
  // outcome, and the gaps are filled last. The cleaned list serves the alignment only; the listing
  // and the diarized transcript get the diarizer's own c.segments.
  auto cleaned = diarization::merge_segments(c.segments);
  diarization::reconcile_chunk_artifact_speakers(cleaned);
  cleaned = diarization::fill_segment_gaps(diarization::merge_segments(cleaned));
  auto alignment_result = diarization::align_sentences_to_segments(words, cleaned);
  // Only the words are moved out of the alignment's result. Its timing_offset_sec stays valid and
  // is used for the diarized transcript further down.
  std::vector<SpeakerWord> merged = merged_words(c, std::move(alignment_result.words));
  auto turns = diarization::build_speaker_turns(merged);
  core::log_info(kFinalizeLog, "{} Built {} merged turns from {} total words", tag_of(c), turns.turns.size(), merged.size());

  // The listing is a help for tracing, so a failed write is logged and the path is not added to
  // the result or the history item.
  const fs::path debug_path = paths::artifact_path(base, paths::artifact::kDebugDiarization);
  if (auto written = state::atomic_write(debug_path, debug_diarization_listing(c.segments, words, c.mixed_mode, merged,
                                                                              c.local_segments.size(), c.replay));
      !written) {
    core::log_error(kFinalizeLog, "{} Failed to write debug diarization file: {}", tag_of(c), written.error().message());
  } else {
    core::log_info(kFinalizeLog, "{} Debug diarization written to {}", tag_of(c), debug_path.string());
  }

  // Built before the write, as the same text goes both into the file and into the history item.
  std::string text = diarization::format_diarization_report(turns.turns, c.pairs, {});
  if (auto written = state::atomic_write(turns_path, text); !written) {
    core::log_error(kFinalizeLog, "{} Failed to save speaker turns: {}", tag_of(c), written.error().display());
  } else {
    core::log_info(kFinalizeLog, "{} Speaker turns saved to {}", tag_of(c), turns_path.string());
    // Set after the write has succeeded, so a path in the result means that this run wrote the
    // file.
    result.speaker_turns_path = turns_path.string();
  }
  const fs::path diarized_path = save_diarized(c, base, merged, alignment_result.timing_offset_sec);

  // The meeting is stored also when its speaker-turns file could not be written: the text
  // is in the history item, and the job works from the recording.
  std::vector<std::string> artefacts;
  if (result.speaker_turns_path) artefacts.push_back(*result.speaker_turns_path);
  std::error_code ec;
  // The overload with ec does not throw; a path that cannot be checked counts as absent.
  if (fs::exists(diarized_path, ec)) artefacts.push_back(diarized_path.string());
  Stored stored{std::move(text), result.speaker_turns_path, std::nullopt, false};
  // With neither file written the optional stays empty instead of holding an empty list.
  if (!artefacts.empty()) stored.artifact_paths = std::move(artefacts);
  store_meeting(app, state, c, std::move(stored));
  return result;
}

}  // namespace kelvra::live
