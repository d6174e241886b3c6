/*
 * Decodes received bytes into a buffer and cuts payloads from it: feed holds back a possibly
 * unfinished last character for the next chunk, and next_payload removes one payload per call, so
 * it needs repeated calls to drain the buffer.
 */
#include "llm/sse_lines.hpp"

#include "core/utf8.hpp"
#include "llm/think_tags.hpp"

namespace kelvra::llm {
namespace {

constexpr std::string_view kDataField = "data: ";

}  // namespace

void SseLineSplitter::feed(std::string_view bytes) {
  std::string text = std::move(pending_);
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  pending_.clear();
  text.append(bytes);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto seq = core::utf8_sequence_at(text, i);
    if (seq.valid) {
      buffer_.append(text, i, seq.length);
    } else if (i + seq.length == text.size()) {
      // Possibly the start of a character whose other bytes come with the next chunk.
      pending_.assign(text, i, seq.length);
    } else {
      buffer_.append(core::kReplacementCharacter);
    }
    i += seq.length;
  }
}

std::optional<std::string> SseLineSplitter::next_payload() {
  std::size_t start = 0;
  std::optional<std::string> found;
  while (!found) {
    const std::size_t lf = buffer_.find('\n', std::max(start, scan_from_));
    if (lf == std::string::npos) break;
    const std::string_view line = trim_unicode(std::string_view(buffer_).substr(start, lf - start));
    start = lf + 1;
    if (line.empty() || line.front() == ':' || !line.starts_with(kDataField)) continue;
    found = std::string(trim_unicode(line.substr(kDataField.size())));
  }
  buffer_.erase(0, start);
  // After a hit, later lines are still unsearched; otherwise the remainder holds no line feed and
  // need not be scanned again.
  scan_from_ = found ? 0 : buffer_.size();
  return found;
}

}  // namespace kelvra::llm
