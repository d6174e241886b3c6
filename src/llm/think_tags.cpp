/*
 * Cuts the tagged reasoning out of an answer: strip_think_tags gathers the text outside the tags
 * and passes it to trim_unicode, which decodes one character at a time and asks
 * is_unicode_white_space about each.
 */
#include "llm/think_tags.hpp"

#include "core/utf8.hpp"

namespace kelvra::llm {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto seq = core::utf8_sequence_at(text, begin);
    if (!seq.valid || !is_unicode_white_space(seq.code_point)) break;
    begin += seq.length;
  }
  // The end: walk forward, remembering where the last character that is not white space ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto seq = core::utf8_sequence_at(text, i);
    // Stepping before the test puts end just past the character; the loop relies on a length above
    // zero even for an invalid sequence.
    i += seq.length;
    if (!seq.valid || !is_unicode_white_space(seq.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string strip_think_tags(std::string_view answer) {
  std::string out;
  std::string_view rest = answer;
  for (;;) {
    const std::size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    // Searching from open leaves a stray closing tag before it in the text. "a<think>x</think>b"
    // gives open 1 and close 9, and rest becomes "b".
    const std::size_t close = rest.find(kClose, open);
    if (close == std::string_view::npos) return out;
    rest = rest.substr(close + kClose.size());
  }
  return std::string(trim_unicode(out));
}

}  // namespace kelvra::llm
