// Portuguese (Brazil and Portugal): "vinte e cinco", "cento e vinte", "dois mil e quinhentos",
// the one-word hundreds ("duzentos"); ordinals "1º", "1ª", also two-word ones ("vigésimo primeiro").
#include "text_processing/number_table.hpp"

namespace kelvra::text_processing {

namespace {
namespace pt {

using enum NumberKind;
using enum Placement;

// Both national spellings are listed where they differ, such as "dezesseis" and "dezasseis", and
// they may be mixed freely. "bilhão" and "bilião" are different values, a thousand times apart, so
// they must not be merged. As there are no ordinal rules, an ordinal missing from this list is not
// recognised. The NotAlone entries still convert beside another number word: "vigésima segunda"
// gives 22ª, while "segunda" alone is left as text. The hundreds are whole values and can only
// open a group, so "duzentos" may follow "mil" but not "dois".
constexpr NumberWord kWords[] = {
    {"zero", Zero, 0},
    {"um", Digit, 1},
    {"uma", Digit, 1},
    {"dois", Digit, 2},
    {"duas", Digit, 2},
    {"três", Digit, 3},
    {"quatro", Digit, 4},
    {"cinco", Digit, 5},
    {"seis", Digit, 6},
    {"sete", Digit, 7},
    {"oito", Digit, 8},
    {"nove", Digit, 9},
    {"dez", Teen, 10},
    {"onze", Teen, 11},
    {"doze", Teen, 12},
    {"treze", Teen, 13},
    {"catorze", Teen, 14},
    {"quatorze", Teen, 14},
    {"quinze", Teen, 15},
    {"dezesseis", Teen, 16},
    {"dezasseis", Teen, 16},
    {"dezessete", Teen, 17},
    {"dezassete", Teen, 17},
    {"dezoito", Teen, 18},
    {"dezenove", Teen, 19},
    {"dezanove", Teen, 19},
    {"vinte", Tens, 20},
    {"trinta", Tens, 30},
    {"quarenta", Tens, 40},
    {"cinquenta", Tens, 50},
    {"sessenta", Tens, 60},
    {"setenta", Tens, 70},
    {"oitenta", Tens, 80},
    {"noventa", Tens, 90},
    {"cem", Hundreds, 100},
    {"cento", Hundreds, 100},
    {"duzentos", Hundreds, 200},
    {"duzentas", Hundreds, 200},
    {"trezentos", Hundreds, 300},
    {"trezentas", Hundreds, 300},
    {"quatrocentos", Hundreds, 400},
    {"quatrocentas", Hundreds, 400},
    {"quinhentos", Hundreds, 500},
    {"quinhentas", Hundreds, 500},
    {"seiscentos", Hundreds, 600},
    {"seiscentas", Hundreds, 600},
    {"setecentos", Hundreds, 700},
    {"setecentas", Hundreds, 700},
    {"oitocentos", Hundreds, 800},
    {"oitocentas", Hundreds, 800},
    {"novecentos", Hundreds, 900},
    {"novecentas", Hundreds, 900},
    {"mil", Scale, 1'000},
    {"milhão", Scale, 1'000'000},
    {"milhões", Scale, 1'000'000},
    {"bilhão", Scale, 1'000'000'000},  // Brazil; Portugal says "mil milhões"
    {"bilhões", Scale, 1'000'000'000},
    {"bilião", Scale, 1'000'000'000'000},  // Portugal
    {"biliões", Scale, 1'000'000'000'000},
    {"trilhão", Scale, 1'000'000'000'000},  // Brazil
    {"trilhões", Scale, 1'000'000'000'000},
    {"primeiro", Digit, 1, "º"},
    {"primeira", Digit, 1, "ª"},
    // Also a unit of time, a room, and the names of weekdays ("quarta-feira").
    {"segundo", Digit, 2, "º", NotAlone},
    {"segunda", Digit, 2, "ª", NotAlone},
    {"terceiro", Digit, 3, "º"},
    {"terceira", Digit, 3, "ª"},
    {"quarto", Digit, 4, "º", NotAlone},
    {"quarta", Digit, 4, "ª", NotAlone},
    {"quinto", Digit, 5, "º"},
    {"quinta", Digit, 5, "ª", NotAlone},
    {"sexto", Digit, 6, "º"},
    {"sexta", Digit, 6, "ª", NotAlone},
    {"sétimo", Digit, 7, "º"},
    {"sétima", Digit, 7, "ª"},
    {"oitavo", Digit, 8, "º"},
    {"oitava", Digit, 8, "ª"},
    {"nono", Digit, 9, "º"},
    {"nona", Digit, 9, "ª"},
    {"décimo", Teen, 10, "º"},
    {"décima", Teen, 10, "ª"},
    {"vigésimo", Tens, 20, "º"},
    {"vigésima", Tens, 20, "ª"},
    {"trigésimo", Tens, 30, "º"},
    {"trigésima", Tens, 30, "ª"},
    {"quadragésimo", Tens, 40, "º"},
    {"quadragésima", Tens, 40, "ª"},
    {"quinquagésimo", Tens, 50, "º"},
    {"quinquagésima", Tens, 50, "ª"},
    {"sexagésimo", Tens, 60, "º"},
    {"sexagésima", Tens, 60, "ª"},
    {"septuagésimo", Tens, 70, "º"},
    {"septuagésima", Tens, 70, "ª"},
    {"octogésimo", Tens, 80, "º"},
    {"octogésima", Tens, 80, "ª"},
    {"nonagésimo", Tens, 90, "º"},
    {"nonagésima", Tens, 90, "ª"},
    {"centésimo", Hundreds, 100, "º"},
    {"centésima", Hundreds, 100, "ª"},
    {"milésimo", Scale, 1'000, "º"},
    {"milésima", Scale, 1'000, "ª"},
};

// Several may occur in one number: "duzentos e trinta e cinco" is 200, 30 and 5, so 235. After a
// plain unit it is refused, which keeps a list such as "dois e três" as "2 e 3".
constexpr std::string_view kJoiners[] = {"e"};

// The three joiner_after flags are on, so the joiner may follow tens, hundreds or a scale word.
// "dois mil e quinhentos" closes 2000 at "mil", then opens a new group with 500, giving 2500. What
// comes after the joiner must still fit: "vinte e trinta" stays "20 e 30", because tens cannot
// follow tens.
constexpr NumberTable kTable{
    .words = kWords,
    .joiners = kJoiners,
    .joiner_after_tens = true,
    .joiner_after_hundred = true,
    .joiner_after_scale = true,
    .joiners_in_text = true,
};

}  // namespace pt
}  // namespace

const NumberTable& portuguese_numbers() { return pt::kTable; }

}  // namespace kelvra::text_processing
