/*
 * Turns diarization records into JSON text and picks each speaker's longest turns as samples.
 * Writers that refuse a non-finite float return a TextResult; the debug report's writer returns a
 * plain string.
 */
#include "core/error.hpp"
#include "records/diarization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/finite.hpp"

namespace kelvra::records {

core::TextResult<std::string> serialize_diarized_transcript(const DiarizedTranscript& transcript) {
  return json::to_pretty_finite(transcript);
}

core::TextResult<std::string> serialize_word_timestamps(const std::vector<std::vector<WordSpan>>& groups) {
  return json::to_compact_finite(groups);
}

std::string serialize_diarization_debug_report(const DiarizationDebugReport& report) { return json::to_pretty(report); }

std::vector<SpeakerSamples> speaker_samples(const DiarizedTranscript& transcript) {
  // The ordered map yields speakers by ascending number, and appending keeps each speaker's spans
  // in turn order.
  std::map<std::uint64_t, std::vector<SampleSpan>> by_speaker;
  for (const auto& turn : transcript.turns) by_speaker[turn.speaker].push_back({turn.start_time, turn.end_time});
  // A length that is not a number sorts last, so the order stays a strict weak order.
  const auto length = [](const SampleSpan& s) {
    const float d = s.end - s.start;
    return std::isnan(d) ? -std::numeric_limits<float>::infinity() : d;
  };
  std::vector<SpeakerSamples> out;
  out.reserve(by_speaker.size());
  for (auto& [speaker, spans] : by_speaker) {
    // Longest first; stability keeps equal lengths in turn order. Lengths 3, 5, 5, 1, 2, 4 become
    // 5, 5, 4, 3, 2, 1, and the cut below drops the 1.
    std::stable_sort(spans.begin(), spans.end(),
                     [&](const SampleSpan& a, const SampleSpan& b) { return length(a) > length(b); });
    if (spans.size() > kSamplesPerSpeaker) spans.resize(kSamplesPerSpeaker);
    out.push_back({speaker, std::move(spans)});
  }
  return out;
}

}  // namespace kelvra::records

// Counterpart of the KELVRA_JSON_CODEC_EXTERN line that ends the header; keep the two in step.
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::DiarizedTranscript)
