#pragma once
// Words with speakers become speaker turns, the diarized transcript of a recording, its
// word-timestamps file and the plain-text report (voice similarity, transitions, transcript
// by turn) that is stored as the recording's speaker-turns file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/diarizer.hpp"
#include "records/diarization.hpp"
#include "records/transcript.hpp"

namespace kelvra::diarization {

inline constexpr std::string_view kWordTimestampsLogTarget = "nuvrel_kelvra::diarization::alignment";
inline constexpr std::string_view kNoSpeakerData = "No speaker data available.\n";

struct SpeakerTurns {
  std::vector<records::SpeakerTurn> turns;
  std::vector<std::vector<records::WordSpan>> word_groups;  // one per turn, same order
};

// Consecutive words of one speaker joined with blanks; words without speaker are skipped.
SpeakerTurns build_speaker_turns(const std::vector<records::SpeakerWord>& words);

// The record of one recording: speakers from the segments, turns and per-speaker texts from
// the words (its turn_words hold the turns' word groups).
records::DiarizedTranscript build_diarized_transcript(std::string audio_file, float duration_sec,
                                                      std::vector<records::SpeakerWord> words,
                                                      std::vector<records::SpeakerSegment> segments,
                                                      float timing_offset_sec);

// The text report: similarity matrix and merge candidates (when pairs are given), transitions
// (when given), then the transcript by turn ("YOU" for the local speaker).
std::string format_diarization_report(const std::vector<records::SpeakerTurn>& turns,
                                      const std::vector<SpeakerSimilarityPair>& pairs,
                                      const std::vector<records::SpeakerTransition>& transitions);

// Writes the word groups as the compact word-timestamps file, atomically; success and failure
// are only logged.
void save_word_timestamps(const std::filesystem::path& path,
                          const std::vector<std::vector<records::WordSpan>>& word_groups);

}  // namespace kelvra::diarization
