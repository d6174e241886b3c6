/*
 * Works out the keystrokes that turn what a dictation segment shows into its newer text. For a
 * partial result, PartialHold::settle picks the words stable enough to show and screen_edit
 * compares them with the stored record; a final goes to screen_edit directly. session_separator
 * chooses what stands before the segment, and segment_edit keeps the leading words that match by
 * word_key. Each new record must be stored as the next edit's starting point, because backspaces
 * are counted from it. Only PartialHold keeps state between calls.
 */
#include "live/dictation_text.hpp"

#include <algorithm>
#include <array>

#include "core/utf8.hpp"
#include "live/mode_helpers.hpp"
#include "text_processing/text_processing.hpp"
#include "text_processing/unicode_classes.hpp"

namespace kelvra::live {

namespace {

// The length must be at least 1 inside a text, even for an invalid sequence, because word_key
// advances by it.
struct Char {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

Char char_at(std::string_view s, std::size_t i) {
  const auto seq = core::utf8_sequence_at(s, i);
  return {seq.code_point, seq.length, seq.valid};
}

using detail::char_count;

// The last character of a non-empty text.
Char last_char(std::string_view s) {
  // Steps back over at most three continuation bytes, since a UTF-8 character has at most four. If
  // the character decoded there does not end exactly at the end of the text, the last byte is
  // reported alone as invalid.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  Char c = char_at(s, i);
  if (i + c.length != s.size()) return {static_cast<unsigned char>(s.back()), 1, false};
  return c;
}

bool is_word(const Char& c) { return c.valid && text_processing::is_word_char(c.code_point); }

bool is_closing_punctuation(char32_t c) {
  switch (c) {
    case U'!':
    case U'%':
    case U'\'':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U']':
    case U'}':
    case U'\u2019':
    case U'\u201D':
    case U'\u2026':
      return true;
    default:
      return false;
  }
}

bool is_trigger_byte(char b) {
  switch (b) {
    case ' ':
    case '!':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?':
      return true;
    default:
      return false;
  }
}

// The first character after leading white space; nothing valid when there is none.
Char first_after_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Char c = char_at(s, i);
    if (!c.valid || !text_processing::is_white_space(c.code_point)) return c;
    i += c.length;
  }
  // Length 0 tells an empty or all-space text from one that stops at an invalid byte.
  return {};
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

constexpr std::array<std::string_view, 25> kFunctionWords{
    "the", "and", "for", "are", "but", "not", "you", "all", "any", "her", "him", "his", "our",
    "out", "was", "has", "had", "its", "who", "why", "how", "yes", "yet", "per", "via"};

}  // namespace

bool starts_with_punctuation(std::string_view piece) {
  const Char c = first_after_space(piece);
  return c.length > 0 && c.valid && is_closing_punctuation(c.code_point);
}

std::string_view session_separator(std::string_view session, std::string_view piece) {
  if (session.empty() || starts_with_punctuation(piece)) return "";
  auto spaced = [&]() -> std::string_view {
    return text_processing::needs_sentence_break(session, piece) ? ". " : " ";
  };
  // A space already ends the session text: another (or ". " after it) would leave a gap.
  const Char last = last_char(session);
  if (last.valid && text_processing::is_white_space(last.code_point)) return "";
  // The piece's own leading space is dropped when its words are split, so the separator has to
  // stand in for it.
  if (!piece.empty() && piece.front() == ' ') return spaced();
  // Two words meeting at the join would be glued into one.
  if (is_word(last) && is_word(char_at(piece, 0))) return spaced();
  // Without two word characters at the join, only a session ending in one of these marks gets a
  // space: "yes," before "(" does, "(" before "yes" does not.
  if (!is_trigger_byte(session.back())) return "";
  return spaced();
}

// The views point into the given text, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "Hello," and "hello" share the key "hello"; a word of punctuation alone gives an empty key.
std::string word_key(std::string_view word) {
  std::string kept;
  for (std::size_t i = 0; i < word.size();) {
    const Char c = char_at(word, i);
    if (is_word(c)) kept.append(word.substr(i, c.length));
    i += c.length;
  }
  return text_processing::to_lower(kept);
}

SegmentEdit segment_edit(std::string_view screen, std::string_view new_text) {
  const auto screen_words = split_words(screen);
  const auto new_words = split_words(new_text);
  std::size_t common = 0;
  while (common < screen_words.size() && common < new_words.size()) {
    const std::string key = word_key(screen_words[common]);
    // Empty keys would make any two punctuation-only words equal, so such a word ends the common
    // part and is retyped.
    if (key.empty() || key != word_key(new_words[common])) break;
    ++common;
  }
  const std::string prefix = join_words(screen_words, 0, common);
  const std::string rest = join_words(new_words, common, new_words.size());
  SegmentEdit edit;
  edit.text_to_type = !prefix.empty() && !rest.empty() ? " " + rest : rest;
  // Screen "Hello world" with new text "hello there" keeps "Hello", erases 11 - 5 = 6 characters
  // and types " there". This holds only while the screen words are joined by single spaces, as
  // new_screen_text leaves them.
  edit.backspaces = char_count(screen) - char_count(prefix);
  edit.new_screen_text = prefix + edit.text_to_type;
  return edit;
}

namespace {

// Marks the end of the separator in a screen record; never part of recognised text.
constexpr char kSeparatorEnd = '\x1F';

}  // namespace

ScreenRecord read_screen_record(std::string_view stored) {
  const std::size_t mark = stored.find(kSeparatorEnd);
  if (mark == std::string_view::npos) return {{}, std::string(stored)};
  return {std::string(stored.substr(0, mark)), std::string(stored.substr(mark + 1))};
}

std::string screen_record_text(std::string_view separator, std::string_view words) {
  // A separator is never recorded without words, so erasing the words always takes it along.
  if (words.empty()) return {};
  if (separator.empty()) return std::string(words);
  std::string out(separator);
  out += kSeparatorEnd;
  out += words;
  return out;
}

std::size_t screen_record_chars(std::string_view stored) {
  const ScreenRecord record = read_screen_record(stored);
  // The mark between the two parts was never typed, so it is not counted: ". " and "Hello" make 7.
  return char_count(record.separator) + char_count(record.words);
}

ScreenEdit screen_edit(std::string_view stored, std::string_view separator, std::string_view new_text) {
  const ScreenRecord record = read_screen_record(stored);
  ScreenEdit out;
  if (split_words(new_text).empty()) {
    out.backspaces = screen_record_chars(stored);
    return out;
  }
  if (!record.words.empty() && record.separator == separator) {
    SegmentEdit edit = segment_edit(record.words, new_text);
    out.backspaces = edit.backspaces;
    out.text_to_type = std::move(edit.text_to_type);
    out.new_record = screen_record_text(record.separator, edit.new_screen_text);
    return out;
  }
  SegmentEdit fresh = segment_edit("", new_text);
  out.backspaces = screen_record_chars(stored);
  // A task types its separator before its backspaces: after an erase it goes with the words.
  if (out.backspaces == 0) {
    // This stays a view, and the posted typing job reads it later; session_separator returns
    // literals, which remain valid.
    out.separator = separator;
    out.text_to_type = std::move(fresh.text_to_type);
  } else {
    // With " " and "Hello" on screen and ". " now wanted, 6 characters are erased and ". Hello" is
    // typed.
    out.text_to_type = std::string(separator) + fresh.text_to_type;
  }
  out.new_record = screen_record_text(separator, fresh.new_screen_text);
  return out;
}

std::string trim_partial_tail(std::string_view text) {
  const auto words = split_words(text);
  for (std::size_t i = words.size(); i-- > 0;) {
    const std::string key = word_key(words[i]);
    if (char_count(key) < 3) continue;
    if (key.size() == 3 && std::find(kFunctionWords.begin(), kFunctionWords.end(), key) != kFunctionWords.end()) continue;
    return join_words(words, 0, i);
  }
  return {};
}

std::optional<std::string> PartialHold::settle(std::string_view partial, std::string_view shown) {
  // Counts decoded batches, so a second call for the same batch would shorten the hold.
  ++batch_;
  const auto words = split_words(partial);
  std::size_t same = 0;
  while (same < words_.size() && same < words.size() && words_[same] == words[same]) ++same;
  // Words are compared by exact spelling here. After the first difference every later word starts
  // its wait again, so since_ never decreases and the words that stood form a prefix.
  words_.resize(same);
  since_.resize(same);
  for (std::size_t i = same; i < words.size(); ++i) {
    words_.emplace_back(words[i]);
    since_.push_back(batch_);
  }
  std::size_t stood = 0;
  while (stood < since_.size() && batch_ - since_[stood] >= hold_) ++stood;
  holding_ = stood < words.size();
  // The words the screen shows already, as segment_edit keeps them.
  const auto on_screen = split_words(shown);
  std::size_t kept = 0;
  while (kept < on_screen.size() && kept < words.size()) {
    const std::string key = word_key(on_screen[kept]);
    if (key.empty() || key != word_key(words[kept])) break;
    ++kept;
  }
  const bool all_stood = stood == words.size();
  // With "a b" shown and partial "a c", the screen stays while only "a" has stood, and becomes "a
  // c" once "c" has too. When the whole partial has stood, surplus words on screen are also
  // removed.
  if (stood == 0 || (stood <= kept && !all_stood) || (all_stood && kept == words.size() && on_screen.size() == kept))
    return std::nullopt;
  return join_words(words, 0, stood);
}

// batch_ may run on, since only differences from since_ matter.
void PartialHold::clear() {
  words_.clear();
  since_.clear();
  holding_ = false;
}

}  // namespace kelvra::live
