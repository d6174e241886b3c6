// Spanish: "treinta y cinco", the one-word forms up to 29 ("veintitrés") and of the hundreds
// ("doscientos"), "mil millones"; ordinals "1º", "1ª", also two-word ones ("vigésimo primero").
#include "text_processing/number_table.hpp"

namespace kelvra::text_processing {

namespace {
namespace es {

using enum NumberKind;
using enum Placement;

// This table has no ordinal rules, so an ordinal is recognised only if it is listed, and its
// gender picks the sign: "º" for masculine forms, "ª" for feminine ones. Two-word ordinals are
// added up and keep the sign of the last word: "vigésimo cuarto" is 20 plus 4, written 24º, though
// "cuarto" alone stays a word. The hundreds carry their full value, so "doscientos treinta y
// cinco" is 200 plus 30 plus 5. A Compound such as "veintiuno" takes no unit after it, so
// "veintiuno dos" gives 21 and 2.
constexpr NumberWord kWords[] = {
    {"cero", Zero, 0},
    {"uno", Digit, 1},
    {"un", Digit, 1},
    {"una", Digit, 1},
    {"dos", Digit, 2},
    {"tres", Digit, 3},
    {"cuatro", Digit, 4},
    {"cinco", Digit, 5},
    {"seis", Digit, 6},
    {"siete", Digit, 7},
    {"ocho", Digit, 8},
    {"nueve", Digit, 9},
    {"diez", Teen, 10},
    {"once", Teen, 11},
    {"doce", Teen, 12},
    {"trece", Teen, 13},
    {"catorce", Teen, 14},
    {"quince", Teen, 15},
    {"dieciséis", Teen, 16},
    {"diecisiete", Teen, 17},
    {"dieciocho", Teen, 18},
    {"diecinueve", Teen, 19},
    {"veinte", Tens, 20},
    {"veintiuno", Compound, 21},
    {"veintiún", Compound, 21},
    {"veintiuna", Compound, 21},
    {"veintidós", Compound, 22},
    {"veintitrés", Compound, 23},
    {"veinticuatro", Compound, 24},
    {"veinticinco", Compound, 25},
    {"veintiséis", Compound, 26},
    {"veintisiete", Compound, 27},
    {"veintiocho", Compound, 28},
    {"veintinueve", Compound, 29},
    {"treinta", Tens, 30},
    {"cuarenta", Tens, 40},
    {"cincuenta", Tens, 50},
    {"sesenta", Tens, 60},
    {"setenta", Tens, 70},
    {"ochenta", Tens, 80},
    {"noventa", Tens, 90},
    {"cien", Hundreds, 100},
    {"ciento", Hundreds, 100},
    {"doscientos", Hundreds, 200},
    {"doscientas", Hundreds, 200},
    {"trescientos", Hundreds, 300},
    {"trescientas", Hundreds, 300},
    {"cuatrocientos", Hundreds, 400},
    {"cuatrocientas", Hundreds, 400},
    {"quinientos", Hundreds, 500},
    {"quinientas", Hundreds, 500},
    {"seiscientos", Hundreds, 600},
    {"seiscientas", Hundreds, 600},
    {"setecientos", Hundreds, 700},
    {"setecientas", Hundreds, 700},
    {"ochocientos", Hundreds, 800},
    {"ochocientas", Hundreds, 800},
    {"novecientos", Hundreds, 900},
    {"novecientas", Hundreds, 900},
    {"mil", Scale, 1'000},
    {"millón", Scale, 1'000'000},
    {"millones", Scale, 1'000'000},
    {"millardo", Scale, 1'000'000'000},
    {"millardos", Scale, 1'000'000'000},
    {"billón", Scale, 1'000'000'000'000},
    {"billones", Scale, 1'000'000'000'000},
    {"primero", Digit, 1, "º"},
    {"primer", Digit, 1, "º"},
    {"primera", Digit, 1, "ª"},
    {"segundo", Digit, 2, "º", NotAlone},  // also a unit of time
    {"segunda", Digit, 2, "ª", NotAlone},
    {"tercero", Digit, 3, "º"},
    {"tercer", Digit, 3, "º"},
    {"tercera", Digit, 3, "ª"},
    {"cuarto", Digit, 4, "º", NotAlone},  // also "room" and "quarter"
    {"cuarta", Digit, 4, "ª"},
    {"quinto", Digit, 5, "º"},
    {"quinta", Digit, 5, "ª"},
    {"sexto", Digit, 6, "º"},
    {"sexta", Digit, 6, "ª"},
    {"séptimo", Digit, 7, "º"},
    {"séptima", Digit, 7, "ª"},
    {"octavo", Digit, 8, "º"},
    {"octava", Digit, 8, "ª"},
    {"noveno", Digit, 9, "º"},
    {"novena", Digit, 9, "ª"},
    {"décimo", Teen, 10, "º"},
    {"décima", Teen, 10, "ª"},
    {"vigésimo", Tens, 20, "º"},
    {"vigésima", Tens, 20, "ª"},
    {"trigésimo", Tens, 30, "º"},
    {"trigésima", Tens, 30, "ª"},
    {"cuadragésimo", Tens, 40, "º"},
    {"cuadragésima", Tens, 40, "ª"},
    {"quincuagésimo", Tens, 50, "º"},
    {"quincuagésima", Tens, 50, "ª"},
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

// Accepted only straight after tens: "treinta y cinco" is 35, but in "ciento y cinco" the joiner
// is refused and the result is "100 y 5". If no unit follows, as in "treinta y diez", the word
// goes back into the text between 30 and 10.
constexpr std::string_view kJoiners[] = {"y"};

// unit_after_tens keeps its default, so "treinta cinco" without the joiner is 35 too.
// compound_words stays off: one-word forms such as "veintitrés" are found only because they are
// listed whole, accent included. hundreds_above_nine has nothing to act on, since no entry is of
// kind Hundred.
constexpr NumberTable kTable{
    .words = kWords,
    .joiners = kJoiners,
    .joiner_after_tens = true,
    .joiners_in_text = true,
};

}  // namespace es
}  // namespace

const NumberTable& spanish_numbers() { return es::kTable; }

}  // namespace kelvra::text_processing
