/*
 * Guards text in both directions across the engine's C interface: outgoing text is refused if it
 * holds a NUL, and incoming text is repaired to valid UTF-8 and copied.
 */
#include "speech-binding/utils.hpp"

#include "core/utf8.hpp"
#include "platform/path_text.hpp"
#include "speech-engine/c_api.h"

namespace kelvra::speech_binding {

std::expected<std::string, std::string> to_engine_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("text contains a NUL character and cannot be passed to the speech engine"));
  return std::string(text);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const auto seq = core::utf8_sequence_at(bytes, i);
    if (seq.valid)
      out.append(bytes.substr(i, seq.length));
    else
      out.append(core::kReplacementCharacter);
    // Valid or not, the sequence is skipped whole, so one ill-formed part yields one replacement
    // character.
    i += seq.length;
  }
  return out;
}

std::string from_engine_string(const char* s) { return s == nullptr ? std::string() : utf8_lossy(s); }

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(platform::path_bytes(path)); }

std::optional<std::string> last_error() {
  const char* e = SherpaOnnxGetLastError();
  if (e == nullptr || *e == '\0') return std::nullopt;
  // The copy outlives the engine's own text, which the next engine call on this thread may
  // invalidate.
  return utf8_lossy(e);
}

std::string failure_detail() { return last_error().value_or("no error details available"); }

}  // namespace kelvra::speech_binding
