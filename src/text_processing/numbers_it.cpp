// Italian: numbers are one word ("ventitré", "trentuno", "centottanta", "duemilacinquecento"),
// tens and "cento" lose their vowel before "uno" and "otto"; "e" may join groups ("mille e
// una"); ordinals "1º", "1ª", also the ones made with "-esimo" ("ventitreesimo").
#include "text_processing/number_table.hpp"

namespace kelvra::text_processing {

namespace {
namespace it {

using enum NumberKind;
using enum Placement;

constexpr NumberWord kWords[] = {
    {"zero", Zero, 0},
    {"uno", Digit, 1},
    {"un", Digit, 1},
    {"una", Digit, 1},
    {"due", Digit, 2},
    {"tre", Digit, 3},
    {"tré", Digit, 3, {}, InCompound},  // ventitré
    {"quattro", Digit, 4},
    {"cinque", Digit, 5},
    {"sei", Digit, 6, {}, NotAlone},  // also "you are"
    {"sette", Digit, 7},
    {"otto", Digit, 8},
    {"nove", Digit, 9},
    {"dieci", Teen, 10},
    {"undici", Teen, 11},
    {"dodici", Teen, 12},
    {"tredici", Teen, 13},
    {"quattordici", Teen, 14},
    {"quindici", Teen, 15},
    {"sedici", Teen, 16},
    {"diciassette", Teen, 17},
    {"diciotto", Teen, 18},
    {"diciannove", Teen, 19},
    {"venti", Tens, 20},
    {"trenta", Tens, 30},
    {"quaranta", Tens, 40},
    {"cinquanta", Tens, 50},
    {"sessanta", Tens, 60},
    {"settanta", Tens, 70},
    {"ottanta", Tens, 80},
    {"novanta", Tens, 90},
    // The stems before "uno" and "otto".
    {"vent", Tens, 20, {}, InCompound},
    {"trent", Tens, 30, {}, InCompound},
    {"quarant", Tens, 40, {}, InCompound},
    {"cinquant", Tens, 50, {}, InCompound},
    {"sessant", Tens, 60, {}, InCompound},
    {"settant", Tens, 70, {}, InCompound},
    {"ottant", Tens, 80, {}, InCompound},
    {"novant", Tens, 90, {}, InCompound},
    {"cento", Hundred, 100},
    {"cent", Hundred, 100, {}, InCompound},  // centotto, centottanta
    {"mille", Scale, 1'000},
    {"mila", Scale, 1'000},
    {"milione", Scale, 1'000'000},
    {"milioni", Scale, 1'000'000},
    {"miliardo", Scale, 1'000'000'000},
    {"miliardi", Scale, 1'000'000'000},
    {"primo", Digit, 1, "º"},
    {"prima", Digit, 1, "ª", NotAlone},  // also "before"
    {"secondo", Digit, 2, "º", NotAlone},  // also "according to", and a unit of time
    {"seconda", Digit, 2, "ª", NotAlone},
    {"terzo", Digit, 3, "º"},
    {"terza", Digit, 3, "ª"},
    {"quarto", Digit, 4, "º", NotAlone},  // also "quarter"
    {"quarta", Digit, 4, "ª"},
    {"quinto", Digit, 5, "º"},
    {"quinta", Digit, 5, "ª"},
    {"sesto", Digit, 6, "º"},
    {"sesta", Digit, 6, "ª"},
    {"settimo", Digit, 7, "º"},
    {"settima", Digit, 7, "ª"},
    {"ottavo", Digit, 8, "º"},
    {"ottava", Digit, 8, "ª"},
    {"nono", Digit, 9, "º"},
    {"nona", Digit, 9, "ª"},
    {"decimo", Teen, 10, "º"},
    {"decima", Teen, 10, "ª"},
};

// "-esimo" replaces the cardinal's last vowel: undicesimo, ventesimo, trentesimo, centesimo,
// millesimo; after "tre" and "sei" it is added: ventitreesimo.
constexpr OrdinalRule kOrdinals[] = {
    {"esimo", "", "º"},  {"esimo", "i", "º"}, {"esimo", "a", "º"}, {"esimo", "o", "º"}, {"esimo", "e", "º"},
    {"esima", "", "ª"},  {"esima", "i", "ª"}, {"esima", "a", "ª"}, {"esima", "o", "ª"}, {"esima", "e", "ª"},
};

constexpr std::string_view kJoiners[] = {"e"};

constexpr NumberTable kTable{
    .words = kWords,
    .ordinal_rules = kOrdinals,
    .joiners = kJoiners,
    .joiner_after_hundred = true,
    .joiner_after_scale = true,
    .joiners_in_text = true,
    .compound_words = true,
};

}  // namespace it
}  // namespace

const NumberTable& italian_numbers() { return it::kTable; }

}  // namespace kelvra::text_processing
