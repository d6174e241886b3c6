#pragma once
// How dictated pieces join what came before and how little of the screen has to change:
// the separator between the session text and the next piece, the word-by-word edit from what
// a segment shows to a newer text of it, and the unstable tail held back from a partial
// result. UTF-8 in and out; counts are of Unicode scalar values. Pure, for any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::live {

// Whether the piece begins (after white space) with closing punctuation, before which no
// space goes.
bool starts_with_punctuation(std::string_view piece);

// What goes between the session text and the next piece: "", " " or ". ".
std::string_view session_separator(std::string_view session, std::string_view piece);

struct SegmentEdit {
  std::string text_to_type;
  std::size_t backspaces = 0;
  std::string new_screen_text;
};

// The edit from the segment's screen text to its new text: words equal by word_key stay.
SegmentEdit segment_edit(std::string_view screen, std::string_view new_text);

// What the current segment has put on screen, kept in the state as one text: the separator
// typed before its first word, then its words. Every edit goes through it, so that the
// separator leaves the screen with the words it came with and is never typed twice, and
// what is on screen stays what the session text gets.
struct ScreenRecord {
  std::string separator;
  std::string words;
};
ScreenRecord read_screen_record(std::string_view stored);
std::string screen_record_text(std::string_view separator, std::string_view words);
// The characters the record stands for on screen, its separator included.
std::size_t screen_record_chars(std::string_view stored);

struct ScreenEdit {
  std::string_view separator;  // typed first
  std::size_t backspaces = 0;  // then these
  std::string text_to_type;    // then this
  std::string new_record;
};

// The edit from the record to the new text, which takes `separator` before it. Only the
// words' changed tail is retyped while the separator on screen is the one the text takes;
// another separator is erased and retyped with the words; a new text without words erases
// the words and their separator.
ScreenEdit screen_edit(std::string_view stored, std::string_view separator, std::string_view new_text);

// The text without its last content word and the short words after it.
std::string trim_partial_tail(std::string_view text);

// The text cut at every single space (U+0020), empty pieces left out.
std::vector<std::string_view> split_words(std::string_view text);

// The word's letters and digits, lower-cased: what two spellings of a word share.
std::string word_key(std::string_view word);

}  // namespace kelvra::live
