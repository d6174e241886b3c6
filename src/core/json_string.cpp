#include "core/json_string.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

namespace kelvra::core {

namespace {

// Whether none of the eight bytes at p needs attention: no byte of 0x80 or above, below 0x20,
// a quote or a backslash (each tested on the whole word at once).
bool plain_ascii(const char* p) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  const std::uint64_t special = zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'));
  return ((x & highs) | below_space | special) == 0;
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts need nothing done: found so, they are written in one piece, with one growth of
  // the output for the text and its quotation marks.
  std::size_t i = 0;
  while (i + 8 <= text.size() && plain_ascii(text.data() + i)) i += 8;
  while (i < text.size() && plain_byte(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) {
    // Room made first, so that the three pieces are copies without a growth between them.
    const std::size_t need = out.size() + text.size() + 2;
    if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Sequence seq = utf8_sequence_at(text, i);
      if (!seq.valid) {
        out.append(text.data() + run, i - run);
        out.append(kReplacementCharacter);
        run = i + seq.length;
      }
      i += seq.length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      // Eight bytes at a time through runs of plain ASCII text, which most strings are.
      while (i + 8 <= text.size() && plain_ascii(text.data() + i)) i += 8;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace kelvra::core
