// Dutch: numbers are one word, unit before tens joined by "en" ("eenentwintig", "tweeëntwintig");
// ordinals end in "ste" or "de" as the word does ("1ste", "2de", "8ste", "20ste").
#include "text_processing/number_table.hpp"

namespace kelvra::text_processing {

namespace {
namespace nl {

using enum NumberKind;
using enum Placement;

constexpr NumberWord kWords[] = {
    {"nul", Zero, 0},          {"een", Digit, 1},          {"één", Digit, 1},
    {"twee", Digit, 2},        {"drie", Digit, 3},         {"vier", Digit, 4},
    {"vijf", Digit, 5},        {"zes", Digit, 6},          {"zeven", Digit, 7},
    {"acht", Digit, 8},        {"negen", Digit, 9},        {"tien", Teen, 10},
    {"elf", Teen, 11},         {"twaalf", Teen, 12},       {"dertien", Teen, 13},
    {"veertien", Teen, 14},    {"vijftien", Teen, 15},     {"zestien", Teen, 16},
    {"zeventien", Teen, 17},   {"achttien", Teen, 18},     {"negentien", Teen, 19},
    {"twintig", Tens, 20},     {"dertig", Tens, 30},       {"veertig", Tens, 40},
    {"vijftig", Tens, 50},     {"zestig", Tens, 60},       {"zeventig", Tens, 70},
    {"tachtig", Tens, 80},     {"negentig", Tens, 90},     {"honderd", Hundred, 100},
    {"duizend", Scale, 1'000}, {"miljoen", Scale, 1'000'000}, {"miljard", Scale, 1'000'000'000},
    {"biljoen", Scale, 1'000'000'000'000},
    {"eerste", Digit, 1, "ste"},
    {"derde", Digit, 3, "de"},
};

constexpr OrdinalRule kOrdinals[] = {
    {"ste", "", "ste"},  // achtste, twintigste, honderdste
    {"de", "", "de"},    // tweede, vierde, negentiende
};

constexpr std::string_view kJoiners[] = {"en"};
constexpr std::string_view kUnitTensJoiners[] = {"en", "ën"};

constexpr NumberTable kTable{
    .words = kWords,
    .ordinal_rules = kOrdinals,
    .joiners = kJoiners,
    .unit_after_tens = false,
    .joiner_after_hundred = true,  // "honderdeneen"
    .joiner_after_scale = true,
    .compound_words = true,
    .unit_tens_joiners = kUnitTensJoiners,
    .hundreds_above_nine = true,
};

}  // namespace nl
}  // namespace

const NumberTable& dutch_numbers() { return nl::kTable; }

}  // namespace kelvra::text_processing
