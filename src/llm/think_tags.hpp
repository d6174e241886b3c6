#pragma once
// Cleaning a model's answer: the reasoning blocks some models write before the answer, and
// white space at both ends in the Unicode sense.

#include <string>
#include <string_view>

namespace kelvra::llm {

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end (a carriage return included). Bytes
// that are not well-formed UTF-8 count as text.
std::string_view trim_unicode(std::string_view text);

// The answer without its "<think>...</think>" blocks, trimmed. Tags are matched exactly and
// do not nest; an opening tag that is never closed drops everything from it to the end, and
// what came before it is returned as it stands, untrimmed.
std::string strip_think_tags(std::string_view answer);

}  // namespace kelvra::llm
