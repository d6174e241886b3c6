// French: "vingt et un", "soixante-dix", "quatre-vingt-dix-sept", "deux cents", and the Belgian
// and Swiss "septante", "huitante", "nonante"; ordinals "1er", "1re", "2e".
#include "text_processing/number_table.hpp"

namespace kelvra::text_processing {

namespace {
namespace fr {

using enum NumberKind;
using enum Placement;

// Teens stop at 16; 17 to 19 are built from "dix" and a unit. "quatre-vingt-dix-sept" runs 4, 80,
// 90, 97. The plurals "vingts" and "cents" need entries of their own because words are compared
// exactly.
constexpr NumberWord kWords[] = {
    {"zéro", Zero, 0},          {"un", Digit, 1},            {"une", Digit, 1},
    {"deux", Digit, 2},         {"trois", Digit, 3},         {"quatre", Digit, 4},
    {"cinq", Digit, 5},         {"six", Digit, 6},           {"sept", Digit, 7},
    {"huit", Digit, 8},         {"neuf", Digit, 9},          {"dix", Teen, 10},
    {"onze", Teen, 11},         {"douze", Teen, 12},         {"treize", Teen, 13},
    {"quatorze", Teen, 14},     {"quinze", Teen, 15},        {"seize", Teen, 16},
    {"vingt", Tens, 20},        {"vingts", Tens, 20},        {"trente", Tens, 30},
    {"quarante", Tens, 40},     {"cinquante", Tens, 50},     {"soixante", Tens, 60},
    {"septante", Tens, 70},     {"huitante", Tens, 80},      {"octante", Tens, 80},
    {"nonante", Tens, 90},      {"cent", Hundred, 100},      {"cents", Hundred, 100},
    {"mille", Scale, 1'000},    {"million", Scale, 1'000'000}, {"millions", Scale, 1'000'000},
    {"milliard", Scale, 1'000'000'000}, {"milliards", Scale, 1'000'000'000},
    {"billion", Scale, 1'000'000'000'000}, {"billions", Scale, 1'000'000'000'000},
    {"premier", Digit, 1, "er"},
    {"première", Digit, 1, "re"},
    {"second", Digit, 2, "d", NotAlone},  // "seconde" is also a unit of time
    {"seconde", Digit, 2, "de", NotAlone},
};

// The last two rules share an ending because the analyser goes on to the next rule when a stem is
// no cardinal: "onzième" first gives "onz", which fails, then "onze", which yields 11e.
constexpr OrdinalRule kOrdinals[] = {
    {"quième", "q", "e"},  // cinquième
    {"vième", "f", "e"},   // neuvième
    {"ième", "", "e"},     // deuxième, vingtième, unième
    {"ième", "e", "e"},    // quatrième, onzième, millième
};

// Allowed after tens only: "vingt et un" is 21 and "soixante et onze" is 71, but "cent et un"
// stays "100 et 1".
constexpr std::string_view kJoiners[] = {"et"};

// vigesimal and ten_plus_unit work together: "soixante-dix-sept" adds a teen to 60, then a unit to
// that ten, giving 77.
constexpr NumberTable kTable{
    .words = kWords,
    .ordinal_rules = kOrdinals,
    .joiners = kJoiners,
    .joiner_after_tens = true,
    .joiners_in_text = true,
    .vigesimal = true,
    .ten_plus_unit = true,
};

}  // namespace fr
}  // namespace

const NumberTable& french_numbers() { return fr::kTable; }

}  // namespace kelvra::text_processing
