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

// The text without its last content word and the short words after it.
std::string trim_partial_tail(std::string_view text);

// The text cut at every single space (U+0020), empty pieces left out.
std::vector<std::string_view> split_words(std::string_view text);

// The word's letters and digits, lower-cased: what two spellings of a word share.
std::string word_key(std::string_view word);

}  // namespace kelvra::live
