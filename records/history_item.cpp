#include "records/history_item.hpp"

namespace kelvra::records {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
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
  if (!audio_paths.empty()) item.audio_paths = audio_paths;
  return item;
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::HistoryItem)
