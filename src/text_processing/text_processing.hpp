#pragma once
// Post-processing of recognised text: spoken numbers to digits, joining pieces into sentences,
// and cutting texts by characters. Every function is pure and may run on any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text_processing/spoken_numbers.hpp"

namespace kelvra::text_processing {

inline constexpr std::string_view kLogTarget = "nuvrel_kelvra::text_processing";

// A maximal run of word characters (is_word_char) or of other characters. The texts point into
// the tokenised text; concatenated in order they give it back.
struct Token {
  std::string_view text;
  bool is_word = false;
};

struct ClassifiedToken {
  std::string_view text;
  bool is_word = false;
  bool is_number = false;  // a word that converts_to_number
};

std::vector<Token> tokenize(std::string_view text);

std::vector<ClassifiedToken> classify_number_words(std::span<const Token> tokens, NumberLanguage language);

// The recognised text with spoken numbers replaced by digits when `convert_numbers` is on. A
// lone "one" or "first" (a single number word that converts to the number one or the first
// ordinal) stays as spoken.
std::string post_process(std::string_view text, bool convert_numbers, std::string_view language_code);

// Whether ". " belongs between the two texts: the one before ends in a word character and the
// one after starts a sentence with a capital (the pronoun "I" does not count).
bool needs_sentence_break(std::string_view before, std::string_view after);

// The pieces trimmed, blank ones left out, joined by ". " where a sentence break is needed and
// by " " otherwise.
std::string join_sentences(std::span<const std::string> pieces);

// The first or last n characters (Unicode scalar values), or the whole text when it is shorter.
std::string first_chars(std::string_view text, std::size_t n);
std::string last_chars(std::string_view text, std::size_t n);

}  // namespace kelvra::text_processing
