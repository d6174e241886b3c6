#pragma once
// The transcript commands over the files kept beside a recording: the transcript bundle of a
// history item, its word timings, manual summaries and chapters, text files chosen by the
// user, the user's speaker renames and merges, the model's speaker suggestions and the
// speaker samples. Each command holds the `history_store` slot for its whole body.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/history.hpp"
#include "commands/save_dialog_paths.hpp"
#include "commands/transcript_views.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "records/diarization.hpp"
#include "records/history_item.hpp"
#include "records/speaker_correction.hpp"
#include "records/transcript.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kTranscriptTarget = "nuvrel_kelvra::commands::transcript";

// The whole text of the item's first artefact whose path ends with the suffix (byte-wise);
// nothing when there is none or it cannot be read (later ones are not tried).
std::optional<std::string> read_artifact_by_suffix(const records::HistoryItem& item, std::string_view suffix);

// "Failed to read diarized transcript at <path>: <error>", "Failed to parse diarized transcript: <error>".
core::TextResult<records::DiarizedTranscript> read_diarized_transcript(const std::filesystem::path& path);

// Everything the transcript view shows for the item, with the user's renames and merges.
core::TextResult<TranscriptData> get_transcript_data(HistorySlot& slot, std::string_view history_id);

// The item's word groups as stored (no timing offset).
core::TextResult<std::vector<std::vector<records::TimestampedWord>>> get_word_timestamps(
    HistorySlot& slot, std::string_view history_id);

// Stores a "summary" (Markdown as sent) or "chapters" (normalised) made by hand as the
// recording's artefact, beside a recording inside the recordings folder only; lists it on the
// item (status completed) and emits "history-updated" (payload null).
core::TextResult<> save_transcript_artifact(HistorySlot& slot, core::EventSink& events,
                                                          std::string_view history_id, std::string_view artifact_type,
                                                          std::string_view content);

// Writes the text atomically, to a path that a save dialog of this run returned only.
core::TextResult<> write_text_file_at_path(const SaveDialogPaths& chosen, std::string_view path,
                                                         std::string_view content);

// Applies the user's complete list of edits: writes the corrected transcript and the edits
// beside the diarized transcript and records both (and the new text) on the item.
core::TextResult<> update_speaker_names(HistorySlot& slot, std::string_view history_id,
                                                      const std::vector<records::SpeakerNameChange>& changes);

// The model's stored suggestions, each key read by itself; none stored gives the empty value.
core::TextResult<records::SpeakerSuggestions> get_speaker_suggestions(HistorySlot& slot,
                                                                                std::string_view history_id);

// Per speaker of the diarized transcript (its own numbers), the spans of its longest turns.
core::TextResult<std::vector<records::SpeakerSamples>> get_speaker_samples(HistorySlot& slot,
                                                                                     std::string_view history_id);

}  // namespace kelvra::commands
