#pragma once
// A recording's transcript as readable paragraphs: the words of its word-timestamps file cut
// into sentences (abbreviations, detached punctuation, capitals and filler words considered),
// grouped into paragraphs by the pauses between sentences and their number, each headed by
// its start time.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/history.hpp"
#include "core/error.hpp"
#include "records/history_item.hpp"
#include "records/transcript.hpp"

namespace kelvra::commands {

using WordGroups = std::vector<std::vector<records::TimestampedWord>>;

// A pause this long always starts a paragraph; one of kSoftPause starts one after two
// sentences; a paragraph holds at most kMaxSentences.
inline constexpr double kHardPause = 2.0;
inline constexpr double kSoftPause = 0.8;
inline constexpr std::size_t kMaxSentences = 5;

// The item's word-timestamps file: its listed artefact; else beside its diarized transcript;
// else beside its first recording (the last two only when the file is there).
core::TextResult<std::filesystem::path> locate_word_timestamps(const records::HistoryItem& item);

// The located file, read and parsed ("Failed to read word timestamps: ...", "Failed to parse
// word timestamps: ...").
core::TextResult<WordGroups> read_word_timestamp_groups(const records::HistoryItem& item);

// At most 2 bytes of ASCII punctuation or the inverted marks (the empty text too).
bool is_punctuation_token(std::string_view word);
// Begins with an inverted mark, or with an upper-case letter and is no filler word.
bool starts_sentence(std::string_view word);

// "[mm:ss] text" per paragraph, one per line; the empty text without words.
std::string format_paragraphs(const WordGroups& groups);

core::TextResult<std::string> format_transcript_paragraphs(HistorySlot& slot, std::string_view history_id);

}  // namespace kelvra::commands
