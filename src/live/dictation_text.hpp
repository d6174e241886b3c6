#pragma once
// How dictated pieces join what came before and how little of the screen has to change:
// the separator between the session text and the next piece, the word-by-word edit from what
// a segment shows to a newer text of it, and the words of a partial result held back while
// the engine still revises them. UTF-8 in and out; counts are of Unicode scalar values. Pure, for any thread.

#include <cstddef>
#include <optional>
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

// Which words of a segment's partial results go on screen. The engine revises the newest
// words of its partial result from batch to batch; typing each revision whole made every
// sentence flicker with words typed and erased again. A word goes on screen once it, and
// every word before it, has stood the same over `hold` decoded batches; a sentence's last
// word so follows the engine's partial by those batches (the microphone's silence after the
// speech still brings them), not by the endpoint's trailing silence. What the screen shows
// is changed only for a word that stood that long: a word the engine still revises stays as
// it is on screen until its successor has stood, or until the whole partial has.
class PartialHold {
 public:
  explicit PartialHold(std::size_t hold) : hold_(hold) {}

  // One decoded batch: the segment's partial text after it (the same text again when the
  // batch changed nothing) and the words the segment shows now. The words to show instead;
  // nothing when the screen stays as it is.
  std::optional<std::string> settle(std::string_view partial, std::string_view shown);
  // Whether a settle with the same text may still change the screen.
  bool holding() const { return holding_; }
  // A new segment (after a final, a trigger or a command) starts from nothing.
  void clear();

 private:
  std::size_t hold_;
  std::size_t batch_ = 0;
  std::vector<std::string> words_;
  std::vector<std::size_t> since_;  // the batch since which words_[i], and all before it, stand
  bool holding_ = false;
};

// The text cut at every single space (U+0020), empty pieces left out.
std::vector<std::string_view> split_words(std::string_view text);

// The word's letters and digits, lower-cased: what two spellings of a word share.
std::string word_key(std::string_view word);

}  // namespace kelvra::live
