#pragma once
// The data that describes how one language speaks numbers. The converter (spoken_numbers.cpp)
// knows no words of its own: each language is one table (numbers_<code>.cpp), so adding a
// language means adding a table and its code.

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvra::text_processing {

// What a number word contributes. The converter builds a value from these the way European
// languages do: groups below a thousand (hundreds, then tens and units), each closed by a scale
// word, scales descending.
enum class NumberKind : std::uint8_t {
  Zero,      // only on its own
  Digit,     // 1..9
  Teen,      // 10..19
  Tens,      // 20, 30, ... 90
  Compound,  // 21..99 written as one word ("veintitrés"); takes no unit after it
  Hundreds,  // a whole number of hundreds in one word ("doscientos", "cien")
  Hundred,   // the word for 100 that multiplies the unit before it ("two hundred")
  Scale,     // thousand, million, billion...: closes a group
};

enum class Placement : std::uint8_t {
  Free,
  // Not a number on its own, only with other number words ("second" is also a unit of time,
  // "sei" also means "you are"): "twenty-second" converts, "a second" stays.
  NotAlone,
  // Only as a piece inside a compound word: stems such as Italian "vent" in "ventuno".
  InCompound,
};

struct NumberWord {
  std::string_view text;  // lower case
  NumberKind kind;
  std::uint64_t value;
  // When the word is an ordinal: the ending written after the digits ("st", "er", "º").
  std::string_view ordinal = {};
  Placement placement = Placement::Free;
};

// An ordinal made from a cardinal: a word that ends with `ending` is the ordinal of the cardinal
// spelt as the word without the ending, followed by `replacement` ("twentieth" -> "twenty").
struct OrdinalRule {
  std::string_view ending;
  std::string_view replacement;
  std::string_view suffix;  // written after the digits
};

struct NumberTable {
  std::span<const NumberWord> words = {};
  std::span<const OrdinalRule> ordinal_rules = {};
  // Words that join parts of one number: "and" in "one hundred and five", "y" in "treinta y
  // cinco". Where they may stand is said by the three flags below.
  std::span<const std::string_view> joiners = {};
  // "twenty five": the unit after the tens. German and Dutch put it before, inside the word.
  bool unit_after_tens = true;
  bool joiner_after_tens = false;     // tens, joiner, unit
  bool joiner_after_hundred = false;  // hundred, joiner, rest of the group
  bool joiner_after_scale = false;    // scale, joiner, next group
  // Whether the joiners belong to the number in running text too. Where the language cannot
  // write the number without them ("vinte e cinco", "treinta y dos", "vingt et un") they do;
  // English "and" does not, so "one hundred and five" stays two numbers around the word.
  bool joiners_in_text = false;
  // Numbers written as one word ("zweihundertfünfundzwanzig", "ventitré"): a word that is not in
  // the table is cut into table words. `unit_tens_joiners` put the unit before the tens inside
  // such a word ("fünf|und|zwanzig", "een|en|twintig"); elsewhere they act as joiners.
  bool compound_words = false;
  std::span<const std::string_view> unit_tens_joiners = {};
  // French counting by twenties: "quatre-vingt" is 80, and 60 and 80 take a teen
  // ("soixante-dix", "quatre-vingt-onze").
  bool vigesimal = false;
  // "dix-sept": ten followed by a unit from 7 to 9.
  bool ten_plus_unit = false;
  // "nineteen hundred", "zweiundzwanzighundert": a number up to 99 multiplied by the hundred word.
  bool hundreds_above_nine = false;
};

const NumberTable& english_numbers();
const NumberTable& french_numbers();
const NumberTable& german_numbers();
const NumberTable& italian_numbers();
const NumberTable& spanish_numbers();
const NumberTable& dutch_numbers();
const NumberTable& portuguese_numbers();

}  // namespace kelvra::text_processing
