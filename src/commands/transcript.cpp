/*
 * Serves the page commands that work on one history item's transcript: reading it with its
 * speakers and words, saving edited summaries and chapters, renaming speakers, and writing a text
 * file the user picked in a dialog. The route handlers read the arguments and pass on the history
 * slot. The functions behind them lock the store, find the item by id and reach its files by the
 * suffixes of its artifact paths. They keep the lock until they return, so their file access
 * happens under it. The save dialog has to come before a text file is written, as it records the
 * path that the write checks.
 */
#include "commands/transcript.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "automation/summary_documents.hpp"
#include "commands/command_routes.hpp"
#include "commands/paragraphs.hpp"
#include "commands/save_dialog_paths.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "llm/speaker_correction.hpp"
#include "paths/app_paths.hpp"
#include "paths/artifact_paths.hpp"
#include "platform/path_text.hpp"
#include "state/atomic_write.hpp"
#include "state/text_file.hpp"

namespace kelvra::commands {

namespace fs = std::filesystem;
namespace artifact = paths::artifact;
using records::HistoryItem;

namespace {

// The result points into items, so the caller has to keep that vector alive and unchanged while it
// uses the item. Null means that no item has the id.
const HistoryItem* find_item(const std::vector<HistoryItem>& items, std::string_view id) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const HistoryItem& i) { return i.id == id; });
  return it == items.end() ? nullptr : &*it;
}

std::string not_found(std::string_view id) { return fmt::format("History item '{}' not found", id); }

// Returns the first path in list order that ends with the suffix, so the order of the list decides
// between several matches. An item without a list and a list without a match give the same empty
// result.
std::optional<std::string> first_artifact(const HistoryItem& item, std::string_view suffix) {
  if (!item.artifact_paths) return std::nullopt;
  for (const auto& p : *item.artifact_paths) {
    if (std::string_view(p).ends_with(suffix)) return p;
  }
  return std::nullopt;
}

bool any_artifact(const HistoryItem& item, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return first_artifact(item, s).has_value(); });
}

// Judges by the listed paths alone and does not look at the disk. Without a list, the map holds
// only "transcribed"; the other keys are absent, not false. With a list, all five keys are
// present: one that holds just a diarized file gives true for "transcribed" and "diarized" and
// false for the other three.
std::map<std::string, bool> pipeline_status_of(const HistoryItem& item) {
  std::map<std::string, bool> status{{"transcribed", true}};
  if (!item.artifact_paths) return status;
  status["diarized"] = any_artifact(item, {artifact::kDiarized});
  status["speaker_corrected"] = any_artifact(item, {artifact::kCorrectedTranscript});
  status["summarized"] = any_artifact(item, {artifact::kSummaryMarkdown, artifact::kSummaryJson, artifact::kSummaryText});
  status["chapters"] = any_artifact(item, {artifact::kChapters});
  return status;
}

// Tries the JSON summary first, then Markdown, then plain text. A file that is listed but cannot
// be read counts as absent, so the next form gets its turn. Only the JSON form is rendered; the
// other two are returned as they are.
std::optional<std::string> summary_of(const HistoryItem& item) {
  if (auto json = read_artifact_by_suffix(item, artifact::kSummaryJson)) return automation::render_summary_text(*json);
  if (auto md = read_artifact_by_suffix(item, artifact::kSummaryMarkdown)) return md;
  return read_artifact_by_suffix(item, artifact::kSummaryText);
}

std::optional<std::string> chapters_of(const HistoryItem& item) {
  if (auto text = read_artifact_by_suffix(item, artifact::kChapters)) return automation::render_chapters_text(*text);
  return std::nullopt;
}

// A JSON number that is a whole number not below zero.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  // The unsigned case comes first so that values above the signed 64-bit range are kept. 3 is
  // accepted; -1 fails the sign test, and 3.0 is refused because the parser holds it as a float.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The names and merges of the user's corrections file; what does not fit is passed over.
void read_corrections(const std::string& text, SpeakerNames& names, SpeakerMerges& merges) {
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const auto changes = parsed->find("changes");
  if (changes == parsed->end() || !changes->is_array()) return;
  // An entry needs a usable speaker_id; its name and its merge are then read independently, so it
  // may carry either or both. The entry {"speaker_id": 2, "new_name": "Host", "merge_into": 0}
  // sets names[2] to "Host" and merges[2] to 0. When two entries share an id, the later one
  // overwrites what it repeats.
  for (const auto& change : *changes) {
    if (!change.is_object()) continue;
    const auto id_it = change.find("speaker_id");
    if (id_it == change.end()) continue;
    const auto id = non_negative_integer(*id_it);
    if (!id) continue;
    if (const auto name = change.find("new_name"); name != change.end() && name->is_string()) {
      names[*id] = name->get<std::string>();
    }
    if (const auto into = change.find("merge_into"); into != change.end()) {
      if (const auto target = non_negative_integer(*into)) merges[*id] = *target;
    }
  }
}

// A missing file and an unparsable one both give an empty list, so the transcript is still shown,
// only without words. They differ in the log: the first is information, the second an error.
std::vector<std::vector<records::WordSpan>> read_word_groups(const fs::path& path) {
  auto text = state::read_text_file(path);
  if (!text) {
    core::log_info(kTranscriptTarget, "[TRANSCRIPT] No word-timestamps.json found, words will be empty");
    return {};
  }
  auto groups = json::from_text<std::vector<std::vector<records::WordSpan>>>(*text);
  if (!groups) {
    core::log_error(kTranscriptTarget, "[TRANSCRIPT] Failed to parse word-timestamps.json: {}", groups.error());
    return {};
  }
  return std::move(*groups);
}

// Consecutive views of one speaker become one.
std::vector<TurnView> merge_consecutive(std::vector<TurnView> views) {
  std::vector<TurnView> out;
  for (auto& view : views) {
    // Compares with the last view already put out, so a run of any length folds into one: speakers
    // A A B A give three views, the first holding both A texts joined by a space. The joined view
    // keeps the first one's start and takes the last one's end.
    if (!out.empty() && out.back().speaker_id == view.speaker_id) {
      TurnView& last = out.back();
      last.text += ' ';
      last.text += view.text;
      last.words.insert(last.words.end(), view.words.begin(), view.words.end());
      last.end_time = view.end_time;
    } else {
      out.push_back(std::move(view));
    }
  }
  return out;
}

std::string path_text(const fs::path& p) { return platform::path_bytes(p); }

}  // namespace

// An artifact that is not listed and one that cannot be read give the same empty result. Callers
// that must tell the user why a file failed, as for the diarized transcript, read it another way.
std::optional<std::string> read_artifact_by_suffix(const HistoryItem& item, std::string_view suffix) {
  const auto path = first_artifact(item, suffix);
  if (!path) return std::nullopt;
  auto text = state::read_text_file(platform::path_from_bytes(*path));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Here a failure is an error with its reason, since the callers cannot go on without the
// transcript. The path is named only when reading fails, not when the content does not parse.
core::TextResult<records::DiarizedTranscript> read_diarized_transcript(const fs::path& path) {
  auto text = state::read_text_file(path);
  if (!text) {
    return std::unexpected(
        fmt::format("Failed to read diarized transcript at {}: {}", path_text(path), text.error().display()));
  }
  auto transcript = json::from_text<records::DiarizedTranscript>(*text);
  if (!transcript) return std::unexpected(fmt::format("Failed to parse diarized transcript: {}", transcript.error()));
  return std::move(*transcript);
}

// Builds the page's whole view of one item. An item that was never diarized is answered from its
// history entry alone; otherwise the transcript file is read, the user's corrections are laid over
// it, and speakers and turns are built from the two. The files themselves are not changed.
core::TextResult<TranscriptData> get_transcript_data(HistorySlot& slot, std::string_view history_id) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto items = state::history_list_items(**store);
  const HistoryItem* item = find_item(items, history_id);
  if (item == nullptr) return std::unexpected(not_found(history_id));

  TranscriptData data;
  data.pipeline_status = pipeline_status_of(*item);
  const auto diarized_path = first_artifact(*item, artifact::kDiarized);
  // Speakers, turns and has_diarization keep their defaults on this path. The audio file falls
  // back to an empty text and the duration to 0 when the history entry has none.
  if (!diarized_path) {
    data.audio_file = item->audio_paths && !item->audio_paths->empty() ? item->audio_paths->front() : std::string();
    data.duration_sec = item->duration_sec.value_or(0.0f);
    data.summary_text = summary_of(*item);
    data.chapters_json = chapters_of(*item);
    return data;
  }
  const fs::path diarized_file = platform::path_from_bytes(*diarized_path);
  // A diarized file that is listed but cannot be read or parsed fails the whole call; there is no
  // falling back to the plain answer above.
  auto transcript = read_diarized_transcript(diarized_file);
  if (!transcript) return std::unexpected(std::move(transcript.error()));

  SpeakerNames names;
  SpeakerMerges merges;
  // Without a corrections file both maps stay empty, and the transcript is shown with its own
  // speakers.
  if (auto corrections = read_artifact_by_suffix(*item, artifact::kSpeakerCorrections)) {
    read_corrections(*corrections, names, merges);
  }
  // The ids that were merged into another speaker, taken from the keys of merges: with 1 and 2
  // both merged into 0, the set is {1, 2}.
  std::set<std::uint64_t> merged;
  for (const auto& [from, to] : merges) {
    (void)to;
    merged.insert(from);
  }
  // Turns are counted under the speaker they end up with after merging. With 2 merged into 0, the
  // turns 0, 2, 2 count as three for speaker 0.
  std::map<std::uint64_t, std::uint64_t> turn_counts;
  for (const auto& turn : transcript->turns) ++turn_counts[llm::resolve_merge_chain(turn.speaker, merges)];

  // The word file is looked for beside the diarized file, not in the item's artifact list, so it
  // is found even if the history does not list it.
  const auto groups = read_word_groups(paths::sibling_artifact(diarized_file, artifact::kWordTimestamps));
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Loaded {} word groups for {} turns", groups.size(),
                 transcript->turns.size());
  // The 0.01 s limit decides only whether the offset is logged. The offset is handed to
  // build_turn_views in any case, so one of 0.005 s is passed on without a log line.
  const float offset = transcript->timing_offset_sec;
  if (std::fabs(offset) > 0.01f) {
    core::log_info(kTranscriptTarget, "[TRANSCRIPT] Applying timing offset correction: {:.3f}s", offset);
  }

  data.speakers = build_speaker_stats(transcript->speakers, merges, merged, names, turn_counts);
  // Joining comes last, because merges can make neighbours of turns that had different speakers:
  // with 2 merged into 0, a turn of 0 followed by one of 2 becomes a single view. The word groups
  // go in with the turns as read, before any joining. The counts above were also taken before it,
  // so a speaker's count can be higher than the number of views shown for them.
  data.turns = merge_consecutive(build_turn_views(transcript->turns, groups, merges, names, offset));
  data.has_diarization = !transcript->turns.empty() && !transcript->speakers.empty();
  data.audio_file = transcript->audio_file;
  data.duration_sec = transcript->duration_sec;
  data.summary_text = summary_of(*item);
  data.chapters_json = chapters_of(*item);
  return data;
}

// A failure to read the word timings is returned as an error here, whereas get_transcript_data
// carries on without words.
core::TextResult<std::vector<std::vector<records::TimestampedWord>>> get_word_timestamps(
    HistorySlot& slot, std::string_view history_id) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto items = state::history_list_items(**store);
  const HistoryItem* item = find_item(items, history_id);
  if (item == nullptr) return std::unexpected(not_found(history_id));
  auto groups = read_word_timestamp_groups(*item);
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::size_t words = 0;
  for (const auto& g : *groups) words += g.size();
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Loaded word timestamps for {}: {} groups, {} words", history_id,
                 groups->size(), words);
  return std::move(*groups);
}

// Works out the target path and the body, checks the target's folder, writes the file, then
// updates the history and tells the pages. Any failure up to the write leaves the history
// untouched. If the history update fails, the file is already in place but no event is sent. A
// failure to send the event is ignored, since the save itself has succeeded.
core::TextResult<> save_transcript_artifact(HistorySlot& slot, core::EventSink& events,
                                                          std::string_view history_id, std::string_view artifact_type,
                                                          std::string_view content) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto items = state::history_list_items(**store);
  const HistoryItem* item = find_item(items, history_id);
  if (item == nullptr) return std::unexpected(not_found(history_id));

  // The artifact's name is derived from the item's first audio path or, without one, from its
  // first artifact path. The two go through different functions because an artifact's name carries
  // a suffix of its own. An item with neither has nothing to name the file after.
  std::optional<fs::path> base;
  if (item->audio_paths && !item->audio_paths->empty()) {
    base = paths::recording_base(platform::path_from_bytes(item->audio_paths->front()));
  } else if (item->artifact_paths && !item->artifact_paths->empty()) {
    base = paths::artifact_base(platform::path_from_bytes(item->artifact_paths->front()));
  }
  if (!base) return std::unexpected(std::string("Cannot determine artifact path: no audio or artifact paths on history item"));

  std::string_view suffix;
  std::string body;
  // A summary is written exactly as given. Chapters are first reduced to the JSON found in the
  // content and then rendered, so the file holds the rendered text. An unknown type is refused
  // before any path is built.
  if (artifact_type == "summary") {
    suffix = artifact::kSummaryMarkdown;
    body = content;
  } else if (artifact_type == "chapters") {
    suffix = artifact::kChapters;
    body = automation::render_chapters_text(llm::extract_llm_json(content));
  } else {
    return std::unexpected(fmt::format("Unknown artifact type: {}", artifact_type));
  }
  const fs::path target = paths::artifact_path(*base, suffix);
  // The paths come from the pages: artefacts go only beside recordings of ours.
  if (!paths::is_writable_inside(target, paths::app_paths().recordings_dir)) {
    return std::unexpected(
        fmt::format("Failed to write artifact: {} is not a file inside the recordings folder", path_text(target)));
  }
  // The file is written before the history is updated, so the history never gets a path whose
  // write has failed.
  if (auto written = state::atomic_write(target, body); !written) {
    return std::unexpected(fmt::format("Failed to write artifact: {}", written.error().display()));
  }
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Saved manual {} artifact to {}", artifact_type, path_text(target));
  // No transcript text is passed, since neither a summary nor chapters change it;
  // update_speaker_names does pass one.
  if (auto updated = state::history_update_postprocessing(**store, history_id, records::PostprocessingStatus::completed,
                                                           std::nullopt, std::vector<std::string>{path_text(target)});
      !updated) {
    return std::unexpected(
        fmt::format("Failed to update history artifact paths: {}", core::app_error_to_string(std::move(updated.error()))));
  }
  (void)events.emit_all(events::kHistoryUpdated, "null");
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Emitted history-updated after saving {} artifact", artifact_type);
  return {};
}

// The path is expected in the form that h_show_save_dialog answered. It is turned back from bytes
// into a path before it is checked, and nothing is written when the check fails.
core::TextResult<> write_text_file_at_path(const SaveDialogPaths& chosen, std::string_view path,
                                                         std::string_view content) {
  const fs::path target = platform::path_from_bytes(path);
  // Only where the user chose to save: a page cannot name a file of its own.
  if (!chosen.was_chosen(target)) {
    return std::unexpected(fmt::format("Write failed: {} was not chosen in a save dialog", path));
  }
  if (auto written = state::atomic_write(target, content); !written) {
    return std::unexpected(fmt::format("Write failed: {}", written.error().display()));
  }
  return {};
}

namespace {

// The words a speaker correction rewrites. A transcript without word timings (one whose words
// were never aligned) still has its turns: each turn's words, at the turn's start, under the
// turn's speaker, so that the corrected text keeps every turn.
std::vector<records::SpeakerWord> words_for_correction(const records::DiarizedTranscript& transcript) {
  if (!transcript.words.empty()) return transcript.words;
  std::vector<records::SpeakerWord> words;
  for (const auto& turn : transcript.turns) {
    std::size_t at = 0;
    // Steps from word to word over spaces, tabs and line ends. For "  hi there", at moves to 2 and
    // end to 4, giving "hi"; then at moves to 5 and the rest, up to 10, gives "there". A turn of
    // nothing but blanks adds no word.
    while ((at = turn.text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
      // The last word has no blank after it, so the search answers npos, the largest size; taking
      // the smaller value turns that into the end of the text.
      const std::size_t end = std::min(turn.text.find_first_of(" \t\r\n", at), turn.text.size());
      records::SpeakerWord word;
      word.text = turn.text.substr(at, end - at);
      word.start = turn.start_time;
      word.speaker = turn.speaker;
      words.push_back(std::move(word));
      at = end;
    }
  }
  return words;
}

}  // namespace

// Rebuilds the corrected text from the diarized transcript on every call, not from an earlier
// corrected text, and replaces the corrections file with this call's changes. The caller therefore
// has to pass all the changes that should hold, not just the new ones: a rename left out of the
// list is gone afterwards.
core::TextResult<> update_speaker_names(HistorySlot& slot, std::string_view history_id,
                                                      const std::vector<records::SpeakerNameChange>& changes) {
  // Needs nothing but the arguments, so it is done before the store is locked.
  const std::string correction = records::correction_from_changes(changes);
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto items = state::history_list_items(**store);
  const HistoryItem* item = find_item(items, history_id);
  if (item == nullptr) return std::unexpected(not_found(history_id));
  const auto diarized_path = first_artifact(*item, artifact::kDiarized);
  if (!diarized_path) return std::unexpected(std::string("No diarized transcript found for this item"));
  const fs::path diarized_file = platform::path_from_bytes(*diarized_path);
  auto transcript = read_diarized_transcript(diarized_file);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  auto corrected = llm::apply_speaker_correction_json(words_for_correction(*transcript), correction);
  if (!corrected) return std::unexpected(std::move(corrected.error()));
  // A rename must never cost the item its text: with nothing to rebuild from, the text stays.
  if (corrected->find_first_not_of(" \t\r\n") == std::string::npos && !item->text.empty()) *corrected = item->text;

  const fs::path corrected_file = paths::sibling_artifact(diarized_file, artifact::kCorrectedTranscript);
  // The corrected text, the corrections file and the history entry are written in this order, and
  // each failure returns at once. Steps already done are not undone, but the history is updated
  // only when both files are in place.
  if (auto written = state::atomic_write(corrected_file, *corrected); !written) {
    return std::unexpected(fmt::format("Failed to save corrected transcript: {}", written.error().display()));
  }
  const fs::path corrections_file = paths::sibling_artifact(diarized_file, artifact::kSpeakerCorrections);
  if (auto written = state::atomic_write(corrections_file, records::serialize_speaker_corrections(changes)); !written) {
    return std::unexpected(fmt::format("Failed to save speaker corrections: {}", written.error().display()));
  }
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Saved corrected transcript to {}", path_text(corrected_file));
  core::log_info(kTranscriptTarget, "[TRANSCRIPT] Saved speaker corrections to {}", path_text(corrections_file));
  // The corrected text is moved into the history entry, so this has to stay after the write above
  // that still needs it.
  if (auto updated = state::history_update_postprocessing(
          **store, history_id, records::PostprocessingStatus::completed, std::move(*corrected),
          std::vector<std::string>{path_text(corrected_file), path_text(corrections_file)});
      !updated) {
    return std::unexpected(fmt::format("Failed to update history: {}", core::app_error_to_string(std::move(updated.error()))));
  }
  return {};
}

// Suggestions are optional: a missing file gives an empty set, and so does one that does not
// parse, which is also logged. Only a store that cannot be locked or an unknown id is an error.
core::TextResult<records::SpeakerSuggestions> get_speaker_suggestions(HistorySlot& slot,
                                                                                std::string_view history_id) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto items = state::history_list_items(**store);
  const HistoryItem* item = find_item(items, history_id);
  if (item == nullptr) return std::unexpected(not_found(history_id));
  const auto text = read_artifact_by_suffix(*item, artifact::kSpeakerSuggestions);
  if (!text) return records::SpeakerSuggestions{};
  const auto value = json::parse(llm::extract_llm_json(*text));
  if (!value) {
    core::log_error(kTranscriptTarget, "[TRANSCRIPT] Failed to parse speaker suggestions: {}", value.error());
    return records::SpeakerSuggestions{};
  }
  return records::speaker_suggestions_from_value(*value);
}

// The samples come from the diarized transcript as read. The corrections file is not consulted, so
// they belong to the original speakers, even those since renamed or merged.
core::TextResult<std::vector<records::SpeakerSamples>> get_speaker_samples(HistorySlot& slot,
                                                                                     std::string_view history_id) {
  auto store = lock_history_store(slot);
  if (!store) return std::unexpected(std::move(store.error()));
  const auto items = state::history_list_items(**store);
  const HistoryItem* item = find_item(items, history_id);
  if (item == nullptr) return std::unexpected(not_found(history_id));
  const auto diarized_path = first_artifact(*item, artifact::kDiarized);
  if (!diarized_path) return std::unexpected(std::string("No diarized transcript found for this item"));
  auto transcript = read_diarized_transcript(platform::path_from_bytes(*diarized_path));
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  return records::speaker_samples(*transcript);
}

// ---- routes ----

namespace {

// The application state is checked first, then the id, and the first failure is the one answered.
// The other handlers that take a history id keep the same order.
void h_get_transcript_data(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  answer(c.resolver, get_transcript_data(*(*st)->history_store, *id));
}

void h_get_speaker_samples(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  answer(c.resolver, get_speaker_samples(*(*st)->history_store, *id));
}

void h_get_speaker_suggestions(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  answer(c.resolver, get_speaker_suggestions(*(*st)->history_store, *id));
}

// The list of changes is read as a whole before anything is touched, so one malformed entry
// rejects the call and leaves the files and the history as they were.
void h_update_speaker_names(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  auto changes = arg<std::vector<records::SpeakerNameChange>>(c, "changes");
  if (!changes) return reject(c.resolver, changes.error());
  answer(c.resolver, update_speaker_names(*(*st)->history_store, *id, *changes));
}

// The shell is passed as the event sink, through which the pages hear that the history has
// changed.
void h_save_transcript_artifact(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  auto type = arg<std::string>(c, "artifactType");
  if (!type) return reject(c.resolver, type.error());
  auto content = arg<std::string>(c, "content");
  if (!content) return reject(c.resolver, content.error());
  answer(c.resolver, save_transcript_artifact(*(*st)->history_store, c.shell, *id, *type, *content));
}

// Needs no application state, only the record of chosen paths. If that record does not exist, no
// path can have been chosen, so the call is rejected just as for an unchosen path.
void h_write_text_file_at_path(Call& c) {
  auto path = arg<std::string>(c, "path");
  if (!path) return reject(c.resolver, path.error());
  auto content = arg<std::string>(c, "content");
  if (!content) return reject(c.resolver, content.error());
  auto chosen = c.shell.state().try_get<SaveDialogPaths>();
  if (!chosen) return reject(c.resolver, "Write failed: no file was chosen in a save dialog");
  answer(c.resolver, write_text_file_at_path(*chosen, *path, *content));
}

void h_get_word_timestamps(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  answer(c.resolver, get_word_timestamps(*(*st)->history_store, *id));
}

void h_format_transcript_paragraphs(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  auto text = format_transcript_paragraphs(*(*st)->history_store, *id);
  if (!text) return reject(c.resolver, text.error());
  answer_string(c.resolver, *text);
}

// The shell's save dialog for a page: the chosen path, or null when the user cancels. Only a
// path chosen here may be written by write_text_file_at_path.
core::Task<void> h_show_save_dialog(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  // Both arguments may be left out: the title then becomes "Save" and the dialog gets no file
  // name. An argument that is present but cannot be read rejects the call before any dialog opens.
  auto title = optional_arg<std::string>(inv, args, "title");
  auto name = optional_arg<std::string>(inv, args, "defaultName");
  if (!title) co_return reject(inv.resolver, title.error());
  if (!name) co_return reject(inv.resolver, name.error());
  // Looked up before the dialog opens, so that the user is not asked for a path that could not be
  // remembered afterwards.
  auto chosen_paths = app->state().try_get<SaveDialogPaths>();
  if (!chosen_paths) co_return reject(inv.resolver, "no save dialog is available");
  shell::FileDialog dialog;
  dialog.title = title->value_or("Save");
  dialog.file_name = *name;
  dialog.parent_label = inv.window_label;
  std::optional<std::filesystem::path> chosen;
  // The dialog waits for the user, so it runs through core::blocking. The lambda uses dialog and
  // chosen by reference; both live in the coroutine frame until the wait is over.
  co_await core::blocking([&] { chosen = app->dialogs().save_file(dialog); });
  if (!chosen) co_return answer_null(inv.resolver);
  // Remembered before the answer goes out, so the page can ask for the write as soon as it has the
  // path. A cancelled dialog returns above and records nothing.
  chosen_paths->remember(*chosen);
  answer_string(inv.resolver, platform::path_bytes(*chosen));
}

// Only the save dialog is Async, as it waits for the user; the other handlers finish their work
// and answer within the call.
const Route kTranscriptRoutes[] = {
    {"format_transcript_paragraphs", CommandKind::Sync, &h_format_transcript_paragraphs},
    {"get_speaker_samples", CommandKind::Sync, &h_get_speaker_samples},
    {"get_speaker_suggestions", CommandKind::Sync, &h_get_speaker_suggestions},
    {"get_transcript_data", CommandKind::Sync, &h_get_transcript_data},
    {"get_word_timestamps", CommandKind::Sync, &h_get_word_timestamps},
    {"save_transcript_artifact", CommandKind::Sync, &h_save_transcript_artifact},
    {"update_speaker_names", CommandKind::Sync, &h_update_speaker_names},
    {"write_text_file_at_path", CommandKind::Sync, &h_write_text_file_at_path},
    {"show_save_dialog", CommandKind::Async, &h_show_save_dialog},
};

}  // namespace

std::span<const Route> transcript_routes() { return kTranscriptRoutes; }

}  // namespace kelvra::commands
