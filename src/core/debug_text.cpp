/*
 * Quotes a text for the logs in one pass, decoding it as UTF-8 so that bytes which do not decode
 * show up as the replacement character. debug_option wraps that result in Some(...), or writes
 * None.
 */
#include "core/debug_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kelvra::core {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    // U+FFFD matches no escape below, so undecodable bytes fall through to the last branch.
    const char32_t cp = seq.valid ? seq.code_point : 0xFFFD;
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        // C0, DEL and the C1 controls.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (seq.valid) {
          out.append(text.substr(i, seq.length));
        } else {
          out += kReplacementCharacter;
        }
    }
    i += seq.length;
  }
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

}  // namespace kelvra::core
