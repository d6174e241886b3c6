// English: "twenty-five", "one hundred and five", "nineteen hundred"; ordinals "21st", "22nd",
// "23rd", "24th".
#include "text_processing/number_table.hpp"

namespace kelvra::text_processing {

namespace {
namespace en {

using enum NumberKind;
using enum Placement;

// An exact match here is tried before the ordinal rules. "second" counts only beside other number
// words: "twenty-second" gives 22nd, while the word alone stays as it is.
constexpr NumberWord kWords[] = {
    {"zero", Zero, 0},         {"one", Digit, 1},          {"two", Digit, 2},
    {"three", Digit, 3},       {"four", Digit, 4},         {"five", Digit, 5},
    {"six", Digit, 6},         {"seven", Digit, 7},        {"eight", Digit, 8},
    {"nine", Digit, 9},        {"ten", Teen, 10},          {"eleven", Teen, 11},
    {"twelve", Teen, 12},      {"thirteen", Teen, 13},     {"fourteen", Teen, 14},
    {"fifteen", Teen, 15},     {"sixteen", Teen, 16},      {"seventeen", Teen, 17},
    {"eighteen", Teen, 18},    {"nineteen", Teen, 19},     {"twenty", Tens, 20},
    {"thirty", Tens, 30},      {"forty", Tens, 40},        {"fifty", Tens, 50},
    {"sixty", Tens, 60},       {"seventy", Tens, 70},      {"eighty", Tens, 80},
    {"ninety", Tens, 90},      {"hundred", Hundred, 100},  {"thousand", Scale, 1'000},
    {"million", Scale, 1'000'000}, {"billion", Scale, 1'000'000'000}, {"trillion", Scale, 1'000'000'000'000},
    // Ordinals whose cardinal is not the word without "th".
    {"first", Digit, 1, "st"},
    {"second", Digit, 2, "nd", NotAlone},  // also a unit of time
    {"third", Digit, 3, "rd"},
    {"fifth", Digit, 5, "th"},
    {"eighth", Digit, 8, "th"},
    {"ninth", Digit, 9, "th"},
    {"twelfth", Teen, 12, "th"},
};

// A rule applies only if the rebuilt stem is a cardinal: "twentieth" becomes "twenty" and gives
// 20th, while "month" leaves "mon", which is no entry, and stays a word.
constexpr OrdinalRule kOrdinals[] = {
    {"ieth", "y", "th"},  // twentieth
    {"th", "", "th"},     // fourth, hundredth
};

constexpr std::string_view kJoiners[] = {"and"};

// unit_after_tens keeps its default, so "twenty five" is 25. hundreds_above_nine makes "nineteen
// hundred" 1900. compound_words stays off, so "twentyfive" without a gap is not cut up.
constexpr NumberTable kTable{
    .words = kWords,
    .ordinal_rules = kOrdinals,
    .joiners = kJoiners,
    .joiner_after_hundred = true,
    .joiner_after_scale = true,
    .hundreds_above_nine = true,
};

}  // namespace en
}  // namespace

const NumberTable& english_numbers() { return en::kTable; }

}  // namespace kelvra::text_processing
