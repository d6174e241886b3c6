#pragma once
// Server-sent events read as they arrive: received bytes in, the payloads of "data: " lines
// out. Bytes are decoded as UTF-8 across chunk boundaries (a character cut between two chunks
// comes out whole, ill-formed bytes become U+FFFD); a line ends at a line feed and is trimmed
// of Unicode white space, so "\r\n" endings and indented lines read like plain ones. Empty
// lines, comment lines (":"), other fields ("event: ...", "id: ...") and "data:" without its
// space are skipped. Text after the last line feed waits for more bytes; at the end of the
// stream it is dropped.

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::llm {

class SseLineSplitter {
 public:
  // Appends the bytes of one received chunk.
  void feed(std::string_view bytes);

  // The next "data: " payload (the rest of its line, trimmed) among the complete lines
  // received so far; nothing once none is left. Lines after the one returned stay buffered
  // until the next call.
  std::optional<std::string> next_payload();

  // Received text not yet split into lines (no line feed in it after next_payload ran dry).
  const std::string& buffered() const { return buffer_; }

 private:
  std::string pending_;  // the start of a character cut off at the end of the last chunk
  std::string buffer_;
  std::size_t scan_from_ = 0;  // no line feed before this position of buffer_
};

}  // namespace kelvra::llm
