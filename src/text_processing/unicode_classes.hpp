#pragma once
// The Unicode character classes that text processing needs, from the system's Unicode library
// (ICU): nothing here is a table of our own.

#include <string>
#include <string_view>

namespace kelvra::text_processing {

// ASCII letters and digits and every character that Unicode classes as alphabetic or numeric.
bool is_word_char(char32_t c);
// A character with the Unicode Uppercase property.
bool is_uppercase(char32_t c);
// A character with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text with every character in its simple lower-case form; bytes that are not well-formed
// UTF-8 are kept as they are.
std::string to_lower(std::string_view text);
// The text in full upper case (characters may grow: "ß" gives "SS"); text that is not
// well-formed UTF-8 has only its ASCII letters changed.
std::string to_upper(std::string_view text);

}  // namespace kelvra::text_processing
