#pragma once
// Bringing the diarizer's segments and the recogniser's words together: the raw segments are
// consolidated (pieces of one speaker joined, speakers that exist only at the seams of the
// diarizer's blocks given to their neighbours, short gaps closed), the constant delay between
// word times and segment times is estimated, and every word gets a speaker with the reason it
// was chosen. The local microphone's words belong to the fixed local speaker (99).
// Pure functions over lists; log lines go to the alignment target at info level.

#include <string_view>
#include <vector>

#include "records/diarization.hpp"
#include "records/transcript.hpp"

namespace kelvra::diarization {

inline constexpr std::string_view kAlignmentLogTarget = "nuvrel_kelvra::diarization::alignment";

// A copy ordered by start in which touching pieces of one speaker (gaps up to 0.2 s) are one.
std::vector<records::SpeakerSegment> merge_segments(const std::vector<records::SpeakerSegment>& segments);

// Speakers of under 0.5 s in total, no piece as long as 0.3 s, and every piece at a 10 s block
// boundary, take the speaker most often next to them. In place; ordered by start when one was found.
void reconcile_chunk_artifact_speakers(std::vector<records::SpeakerSegment>& segments);

// A copy ordered by start in which each gap shorter than 1.5 s to the next segment is closed
// to 0.01 s before it.
std::vector<records::SpeakerSegment> fill_segment_gaps(const std::vector<records::SpeakerSegment>& segments);

// Seconds by which the words come later than the speech they belong to (the median over the
// onsets after silences); 0 without words, segments or onsets.
float estimate_timing_offset(const std::vector<records::WordSpan>& words,
                             const std::vector<records::SpeakerSegment>& segments);

struct SpeakerStats {
  std::vector<records::SpeakerStat> stats;
  std::vector<records::SpeakerTransition> transitions;
};
SpeakerStats compute_speaker_stats(const std::vector<records::SpeakerSegment>& segments);

struct SentenceAlignment {
  std::vector<records::SpeakerWord> words;  // one per input word, in input order
  records::DiarizationDebugReport report;
  float timing_offset_sec = 0;  // also in the report; estimated, applied only above 0.05 s
};

// Speakers sentence by sentence (contested sentences clause by clause) over the consolidated
// segments.
SentenceAlignment align_sentences_to_segments(const std::vector<records::WordSpan>& words,
                                              const std::vector<records::SpeakerSegment>& segments);

struct WordAlignment {
  std::vector<records::SpeakerWord> words;  // one per input word, in input order
  records::DiarizationDebugReport report;
  float timing_offset_sec = 0;  // also in the report; applied only above 0.05 s
};

// Word by word: each word's interval (to the next word's start, 0.3 s for the last) scored
// against every segment as the share of the segment it covers; the best speaker wins. A word
// that overlaps nothing takes the nearest segment's speaker when allow_nearest holds.
WordAlignment assign_words_to_segments(const std::vector<records::WordSpan>& words,
                                       const std::vector<records::SpeakerSegment>& segments, bool allow_nearest);

// Moves the uncertain words ("nearest", "multi_overlap") that break a sentence or sit alone
// between two words of one speaker; in place, in three front-to-back passes.
void smooth_speaker_flips(std::vector<records::SpeakerWord>& words);

// The words of a side's segments in segment order, each at its own start time. A segment the
// recogniser gave no word timings (the text flushed at the end of a stream, say) keeps its
// text: its words are spread evenly over the segment's own span.
std::vector<records::WordSpan> segment_words(const std::vector<records::TranscriptSegment>& segments);

// The microphone side's words as the local speaker: one word per non-empty word timestamp
// ("local_mic"), or the segment's text when it has none ("local_mic_fallback").
std::vector<records::SpeakerWord> words_as_local_mic(const std::vector<records::TranscriptSegment>& local_segments);

}  // namespace kelvra::diarization
