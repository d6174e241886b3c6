/*
 * Decodes UTF-8 one sequence at a time, and builds checking, repair and trimming on that decoder.
 * Each loop advances by the length the decoder reports, which is at least one byte even for
 * ill-formed input, so the loops end on whatever bytes they get.
 */
#include "core/utf8.hpp"

namespace kelvra::core {

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need = 0;   // continuation bytes after the lead
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the first continuation byte
  char32_t cp = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, cp = b0 & 0x1fu;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, cp = b0 & 0x0fu;
    if (b0 == 0xe0) lo = 0xa0;  // below: overlong
    if (b0 == 0xed) hi = 0x9f;  // above: surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, cp = b0 & 0x07u;
    if (b0 == 0xf0) lo = 0x90;  // below: overlong
    if (b0 == 0xf4) hi = 0x8f;  // above: beyond U+10FFFF
  } else {
    return {1, false, 0};  // a continuation byte, C0, C1 or F5..FF: never a lead
  }
  std::size_t k = 1;
  // The euro sign E2 82 AC goes 0x2, then 0x82, then 0x20AC, and leaves the loop with k = 3, its
  // full length.
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted, so decoding resumes on it: E2 82 41 gives length 2, and
    // the repaired text is one U+FFFD followed by 'A'.
    if (b < lo || b > hi) return {k, false, 0};
    cp = (cp << 6) | (b & 0x3fu);
    // Only the first continuation byte has a narrowed range; later ones take the full 80..BF.
    lo = 0x80, hi = 0xbf;
  }
  return {k, true, cp};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.valid) {
      out.append(s.substr(i, seq.length));
    } else {
      out.append(kReplacementCharacter);
    }
    i += seq.length;
  }
  return out;
}

std::string_view utf8_trim_start(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Sequence seq = utf8_sequence_at(s, begin);
    if (!seq.valid || !is_unicode_white_space(seq.code_point)) break;
    begin += seq.length;
  }
  return s.substr(begin);
}

std::string_view utf8_trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // The start of the last character: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Utf8Sequence seq = utf8_sequence_at(s, start);
    // A sequence that stops short of `end` leaves stray bytes behind it, which are no white space,
    // so trimming stops there.
    if (!seq.valid || start + seq.length != end || !is_unicode_white_space(seq.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view utf8_trim(std::string_view s) { return utf8_trim_end(utf8_trim_start(s)); }

}  // namespace kelvra::core
