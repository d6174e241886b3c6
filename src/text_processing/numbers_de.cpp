// German: numbers are one word ("zweihundertfünfundzwanzig", unit before tens joined by "und");
// ordinals take a point ("3.") in every declined form ("dritte", "dritten", "dritter").
#include "text_processing/number_table.hpp"

namespace kelvra::text_processing {

namespace {
namespace de {

using enum NumberKind;
using enum Placement;

// Inside a long word each entry is tried as a prefix in this order, and a choice whose rest cannot
// be read is given up for the next. "dreizehntausend" first tries "drei", but "zehn" may not
// follow a unit, so the search moves on to "dreizehn" and then "tausend", giving 13000. Spellings
// are compared exactly, which is why "dreißig" and "dreissig" both have an entry.
constexpr NumberWord kWords[] = {
    {"null", Zero, 0},           {"eins", Digit, 1},           {"ein", Digit, 1},
    {"eine", Digit, 1},          {"zwei", Digit, 2},           {"zwo", Digit, 2},
    {"drei", Digit, 3},          {"vier", Digit, 4},           {"fünf", Digit, 5},
    {"sechs", Digit, 6},         {"sieben", Digit, 7},         {"acht", Digit, 8},
    {"neun", Digit, 9},          {"zehn", Teen, 10},           {"elf", Teen, 11},
    {"zwölf", Teen, 12},         {"dreizehn", Teen, 13},       {"vierzehn", Teen, 14},
    {"fünfzehn", Teen, 15},      {"sechzehn", Teen, 16},       {"siebzehn", Teen, 17},
    {"achtzehn", Teen, 18},      {"neunzehn", Teen, 19},       {"zwanzig", Tens, 20},
    {"dreißig", Tens, 30},       {"dreissig", Tens, 30},       {"vierzig", Tens, 40},
    {"fünfzig", Tens, 50},       {"sechzig", Tens, 60},        {"siebzig", Tens, 70},
    {"achtzig", Tens, 80},       {"neunzig", Tens, 90},        {"hundert", Hundred, 100},
    {"tausend", Scale, 1'000},   {"million", Scale, 1'000'000}, {"millionen", Scale, 1'000'000},
    {"milliarde", Scale, 1'000'000'000}, {"milliarden", Scale, 1'000'000'000},
    {"billion", Scale, 1'000'000'000'000}, {"billionen", Scale, 1'000'000'000'000},
};

// Ordinal stem plus declension ending (-e, -en, -er, -es, -em); the irregular stems come first.
constexpr OrdinalRule kOrdinals[] = {
    {"erste", "eins", "."}, {"ersten", "eins", "."}, {"erster", "eins", "."},
    {"erstes", "eins", "."}, {"erstem", "eins", "."},
    {"dritte", "drei", "."}, {"dritten", "drei", "."}, {"dritter", "drei", "."},
    {"drittes", "drei", "."}, {"drittem", "drei", "."},
    {"siebte", "sieben", "."}, {"siebten", "sieben", "."}, {"siebter", "sieben", "."},
    {"siebtes", "sieben", "."}, {"siebtem", "sieben", "."},
    {"achte", "acht", "."}, {"achten", "acht", "."}, {"achter", "acht", "."},
    {"achtes", "acht", "."}, {"achtem", "acht", "."},
    {"ste", "", "."}, {"sten", "", "."}, {"ster", "", "."},
    {"stes", "", "."}, {"stem", "", "."},
    {"te", "", "."}, {"ten", "", "."}, {"ter", "", "."},
    {"tes", "", "."}, {"tem", "", "."},
};

// Serves two purposes in the table below: between a unit and tens it puts the unit first
// ("fünfundzwanzig" is 25), and after a hundred or a scale word it only links ("hundertundeins" is
// 101).
constexpr std::string_view kJoiners[] = {"und"};

// With unit_after_tens off, "zwanzig fünf" stays two numbers, 20 and 5. hundreds_above_nine lets
// "zweiundzwanzighundert" become 22 times 100, so 2200.
constexpr NumberTable kTable{
    .words = kWords,
    .ordinal_rules = kOrdinals,
    .joiners = kJoiners,
    .unit_after_tens = false,
    .joiner_after_hundred = true,  // "hundertundeins"
    .joiner_after_scale = true,    // "tausendundeins"
    .compound_words = true,
    .unit_tens_joiners = kJoiners,
    .hundreds_above_nine = true,
};

}  // namespace de
}  // namespace

// The table is a compile-time constant, so the reference and the text views taken from its entries
// stay valid for the whole run.
const NumberTable& german_numbers() { return de::kTable; }

}  // namespace kelvra::text_processing
