/*
 * Turns transcript segments into JSON text or a JSON value through the finite-checking converters,
 * so a NaN or infinite time returns an error instead of reaching the output.
 */
#include "core/error.hpp"
#include "records/transcript.hpp"

#include "json/finite.hpp"

namespace kelvra::records {

core::TextResult<std::string> serialize_transcript_segments(const std::vector<TranscriptSegment>& segments) {
  return json::to_compact_finite(segments);
}

core::TextResult<nlohmann::json> transcript_segments_value(const std::vector<TranscriptSegment>& segments) {
  return json::to_value_finite(segments);
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::TranscriptSegment)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::MeetingTranscripts)
