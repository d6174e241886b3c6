/*
 * Replaces spoken numbers in recognised text by digits, and joins or cuts texts by whole
 * characters. post_process splits the text with tokenize, marks number words with
 * classify_number_words, then walks the tokens once, copying ordinary ones and handing each run of
 * number words to replace_spoken_numbers in one piece. Tokens are views that lie end to end in the
 * caller's text, so a run is simply a slice of it, and that text must outlive them. join_sentences
 * is a separate path: it asks needs_sentence_break about the result built so far before it adds
 * each further piece.
 */
#include "text_processing/text_processing.hpp"

#include <array>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "text_processing/unicode_classes.hpp"

namespace kelvra::text_processing {

namespace {

// Bytes that are not well-formed UTF-8 count as characters of their own that are neither word
// characters nor white space.
struct Char {
  std::size_t length;
  bool valid;
  char32_t code_point;
};

Char char_at(std::string_view s, std::size_t i) {
  const core::Utf8Sequence seq = core::utf8_sequence_at(s, i);
  return {seq.length, seq.valid, seq.code_point};
}

// The character that ends `s` (non-empty): a well-formed sequence that ends there, else its
// last byte.
Char last_char(std::string_view s) {
  // The length must equal k, or an earlier character would be taken for the last one: in "a"
  // followed by a stray 0x80, k = 2 finds a valid "a" of length 1, so the stray byte is returned
  // instead.
  for (std::size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    const Char c = char_at(s, s.size() - k);
    if (c.valid && c.length == k) return c;
  }
  return {1, false, 0};
}

bool is_word(const Char& c) { return c.valid && is_word_char(c.code_point); }
bool is_space(const Char& c) { return c.valid && is_white_space(c.code_point); }

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const Char c = last_char(s);
    if (!is_space(c)) break;
    s.remove_suffix(c.length);
  }
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const Char c = char_at(s, 0);
    if (!is_space(c)) break;
    s.remove_prefix(c.length);
  }
  return s;
}

// The text from the start of token `first` to the end of token `last`.
std::string_view span_of(const std::vector<ClassifiedToken>& tokens, std::size_t first, std::size_t last) {
  // Both tokens must view the same text; the slice then includes the separators between them.
  const char* begin = tokens[first].text.data();
  const char* end = tokens[last].text.data() + tokens[last].text.size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

bool is_one(std::string_view converted) {
  static constexpr std::array<std::string_view, 4> kOnes = {"1", "1st", "1er", "1ste"};
  for (std::string_view one : kOnes)
    if (converted == one) return true;
  return false;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t start = 0;
  bool current = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const Char c = char_at(text, i);
    const bool word = is_word(c);
    // A token closes where the character class changes, so "two, 3" gives "two", ", " and "3". The
    // test i > start keeps the first character from closing an empty token.
    if (i > start && word != current) {
      tokens.push_back({text.substr(start, i - start), current});
      start = i;
    }
    current = word;
    i += c.length;
  }
  if (i > start) tokens.push_back({text.substr(start, i - start), current});
  return tokens;
}

std::vector<ClassifiedToken> classify_number_words(std::span<const Token> tokens, NumberLanguage language) {
  std::vector<ClassifiedToken> out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) out.push_back({t.text, t.is_word, t.is_word && converts_to_number(t.text, language)});
  return out;
}

std::string post_process(std::string_view text, bool convert_numbers, std::string_view language_code) {
  if (text.empty() || !convert_numbers) return std::string(text);
  const NumberLanguage language = number_language_for(language_code);
  core::log_info(kLogTarget, "[TEXT_PROC] post_process with smart detection (lang={}) input: '{}'", language_code,
                 text);
  const std::vector<Token> tokens = tokenize(text);
  const std::vector<ClassifiedToken> words = classify_number_words(tokens, language);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < words.size()) {
    if (!words[i].is_number) {
      out += words[i].text;
      ++i;
      continue;
    }
    // The run goes on over separators and number words and ends with its last number word.
    // A joiner that the language cannot leave out of a number stays inside it when the number
    // words on both sides make one number with it ("vinte e cinco"); else it ends the run.
    std::size_t last = i;
    std::size_t count = 1;
    // Separators are passed over without moving `last`, so those after the final number word stay
    // outside the run and are copied by the outer loop.
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      if (!words[j].is_word) continue;
      if (words[j].is_number) {
        last = j;
        ++count;
        continue;
      }
      if (!joins_number_words(words[j].text, language)) break;
      std::size_t next = j + 1;
      while (next < words.size() && !words[next].is_word) ++next;
      if (next == words.size() || !words[next].is_number) break;
      // Trial conversion from the latest number word to the next one: "25" is a single token, so
      // the joiner belongs to the number, while a result like "2 e 3" has five tokens and ends the
      // run before the joiner.
      if (tokenize(replace_spoken_numbers(span_of(words, last, next), language)).size() != 1) break;
      last = next;
      ++count;
      j = next;
    }
    const std::string_view run = span_of(words, i, last);
    const std::string converted = replace_spoken_numbers(run, language);
    // The count matters because a one inside a longer run must still be converted.
    if (count == 1 && is_one(converted)) {
      out += run;
    } else {
      core::log_info(kLogTarget, "[TEXT_PROC] Converted sequence '{}' -> '{}'", run, converted);
      out += converted;
    }
    i = last + 1;
  }
  return out;
}

bool needs_sentence_break(std::string_view before, std::string_view after) {
  const std::string_view head = trim_end(before);
  // Trailing space is trimmed first so that it cannot hide the last character; text already ending
  // in punctuation gets no further full stop.
  if (head.empty() || !is_word(last_char(head))) return false;
  const std::string_view rest = trim_start(after);
  if (rest.empty()) return false;
  std::size_t end = 0;
  while (end < rest.size()) {
    const Char c = char_at(rest, end);
    if (is_space(c)) break;
    end += c.length;
  }
  // The word reaches to the next white space and keeps its punctuation, which is why "I," has its
  // own entry below.
  const std::string_view word = rest.substr(0, end);
  const Char first = char_at(word, 0);
  if (!first.valid) return false;
  const char32_t c = first.code_point;
  const bool capital = (c >= U'A' && c <= U'Z') || (c >= 0xC0 && is_uppercase(c));
  if (!capital) return false;
  static constexpr std::array<std::string_view, 6> kPronoun = {"I", "I,", "I'm", "I'd", "I'll", "I've"};
  for (std::string_view p : kPronoun)
    if (word == p) return false;
  return true;
}

std::string join_sentences(std::span<const std::string> pieces) {
  std::string out;
  bool first = true;
  for (const std::string& piece : pieces) {
    const std::string_view trimmed = trim_start(trim_end(piece));
    if (trimmed.empty()) continue;
    if (!first) out += needs_sentence_break(out, trimmed) ? ". " : " ";
    out += trimmed;
    first = false;
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) i += char_at(text, i).length;
  return std::string(text.substr(0, i));
}

std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  // Each step measures the shortened text, and start > 0 keeps last_char from getting an empty
  // one.
  for (std::size_t count = 0; count < n && start > 0; ++count) start -= last_char(text.substr(0, start)).length;
  return std::string(text.substr(start));
}

}  // namespace kelvra::text_processing
