/*
 * Classifies characters and changes letter case through ICU's property data, with ASCII handled
 * directly in is_word_char and to_lower. The two case functions differ: to_lower maps one code
 * point at a time and copies ill-formed bytes, while to_upper converts the whole string at once
 * and so needs well-formed input.
 */
#include "text_processing/unicode_classes.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/utf8.hpp"

namespace kelvra::text_processing {

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const auto cp = static_cast<UChar32>(c);
  // The number mask also admits numeric characters that are not decimal digits, such as "½".
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    const core::Utf8Sequence seq = core::utf8_sequence_at(text, i);
    if (seq.valid) {
      const UChar32 lower = u_tolower(static_cast<UChar32>(seq.code_point));
      char buf[U8_MAX_LENGTH];
      std::size_t n = 0;
      // The macro checks no bounds and advances n; U8_MAX_LENGTH bytes hold any code point.
      U8_APPEND_UNSAFE(buf, n, lower);
      out.append(buf, n);
    } else {
      out.append(text.substr(i, seq.length));
    }
    i += seq.length;
  }
  return out;
}

}  // namespace kelvra::text_processing

namespace kelvra::text_processing {

std::string to_upper(std::string_view text) {
  // Checked first because fromUTF8 would put U+FFFD in place of ill-formed bytes.
  if (!core::is_valid_utf8(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return out;
  }
  // Full upper-casing (one character may become several, as "ß" becomes "SS").
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system's language; Turkish rules would
  // turn "i" into "İ".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kelvra::text_processing
