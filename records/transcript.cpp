#include "records/transcript.hpp"

#include "json/finite.hpp"

namespace kelvra::records {

std::expected<std::string, std::string> serialize_transcript_segments(const std::vector<TranscriptSegment>& segments) {
  return json::to_compact_finite(segments);
}

std::expected<nlohmann::json, std::string> transcript_segments_value(const std::vector<TranscriptSegment>& segments) {
  return json::to_value_finite(segments);
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::TranscriptSegment)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::MeetingTranscripts)
