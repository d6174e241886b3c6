#pragma once
// The converter from spoken numbers to digits, for seven languages.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::text_processing {

enum class NumberLanguage : std::uint8_t { English, French, German, Italian, Spanish, Dutch, Portuguese };

// The converter's language for a recogniser's language code, compared in lower case: "fr",
// "de", "it", "es", "nl", "pt"; every other code (also "en", "" and longer codes such as
// "fr-ca") gives English.
NumberLanguage number_language_for(std::string_view code);

// The text with every number expression the converter recognises replaced by digits (ordinals
// by digits and the language's ordinal ending: "21st", "2e", "3.", "4de", "5º"), and all other
// text as it was. Number words may be joined by spaces and hyphens; no number stays in words
// because it is small.
std::string replace_spoken_numbers(std::string_view text, NumberLanguage language);

// True for a word that joins number words inside one number in running text ("y" in "treinta y
// cinco"); false for every word in English, German and Dutch.
bool joins_number_words(std::string_view word, NumberLanguage language);

// True when the converter changes the word and its result holds an ASCII digit.
bool converts_to_number(std::string_view word, NumberLanguage language);

}  // namespace kelvra::text_processing
