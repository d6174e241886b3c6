/*
 * Builds history items of each kind and shortens texts into previews without splitting a UTF-8
 * character. Both preview lengths go through first_code_points, and preview_for picks between them
 * by the item type. The makers fill a default HistoryItem and never set its preview; job_item
 * begins with the result of file_item and then overrides what differs for a job.
 */
#include "records/history_item.hpp"

#include <utility>

namespace kelvra::records {

namespace {

// In UTF-8 every byte after a character's first has the bits 10xxxxxx, so the top two bits are
// enough to tell. The cast makes the test independent of whether char is signed.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

// The result is a view into the caller's text and must not outlive it; the preview functions copy
// it into a string at once.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    // The cut waits for the first byte of the next code point, so the last one kept retains all
    // its bytes: for "éa" and a count of 1 it happens at i = 2, after both bytes of "é".
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string dictation_preview(std::string_view text) {
  return std::string(first_code_points(text, kDictationPreviewChars));
}

std::string short_preview(std::string_view text) {
  std::string out(first_code_points(text, kShortPreviewChars));
  out.append(kPreviewEllipsis);
  return out;
}

std::string preview_for(std::string_view type, std::string_view text) {
  return type == kHistoryTypeDictation ? dictation_preview(text) : short_preview(text);
}

HistoryItem dictation_item(const std::string& text, const std::vector<std::string>& audio_paths) {
  HistoryItem item;
  item.text = text;
  item.type = std::string(kHistoryTypeDictation);
  // An empty list leaves the field absent, so it is written as null and not as an empty array.
  if (!audio_paths.empty()) item.audio_paths = audio_paths;
  return item;
}

HistoryItem meeting_item(MeetingItemParts parts) {
  HistoryItem item;
  item.id = std::move(parts.id);
  item.timestamp = std::move(parts.timestamp);
  item.text = std::move(parts.text);
  item.type = std::string(kHistoryTypeMeeting);
  item.source_app = std::move(parts.source_app);
  item.title = std::move(parts.title);
  // Unlike in dictation_item, the list is present here even when it is empty.
  item.audio_paths = std::move(parts.audio_paths);
  item.duration_sec = parts.duration_sec;
  item.keep_audio = true;
  item.postprocessing_status = parts.postprocessing_status;
  item.artifact_paths = std::move(parts.artifact_paths);
  return item;
}

HistoryItem file_item(std::string text, std::string audio_path, std::optional<float> duration_sec) {
  HistoryItem item;
  item.text = std::move(text);
  item.type = std::string(kHistoryTypeFileUpload);
  item.audio_paths = std::vector<std::string>{std::move(audio_path)};
  item.duration_sec = duration_sec;
  item.keep_audio = false;
  item.postprocessing_status = PostprocessingStatus::none;
  return item;
}

HistoryItem job_item(const Job& job, JobItemParts parts) {
  // The job is only read, so its path is copied, while the text is moved out of parts. file_item
  // sets the upload type and keep_audio to false, so the overrides have to come after this call.
  HistoryItem item = file_item(std::move(parts.text), job.file_path, parts.duration_sec);
  item.id = job.id;
  if (job.source_type != SourceType::manual) item.type = std::string(kHistoryTypeAutomation);
  item.title = std::move(parts.title);
  item.keep_audio = true;
  item.postprocessing_status = parts.postprocessing_status;
  if (!parts.artifact_paths.empty()) item.artifact_paths = std::move(parts.artifact_paths);
  return item;
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::HistoryItem)
