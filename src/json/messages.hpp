#pragma once
// Every text with which the JSON readers refuse input, in one place: the syntax texts of
// the text reader, and the composed texts of the typed readers ("invalid type: ...",
// "missing field `k`", ...). Callers compare these texts exactly, so they never change.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvra::json::text {

// Syntax errors of the text reader (always followed by the position).
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
// Map keys read as numbers: digits (or a minus sign) right after the opening quotation
// mark, and nothing after the number but the closing one.
inline constexpr std::string_view kExpectedNumericKey = "invalid value: expected key to be a number in quotes";
inline constexpr std::string_view kExpectedQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// What a typed reader expected, as its type errors name it.
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectFewerInArray = "fewer elements in array";
std::string expect_struct(std::string_view name);                       // "struct Name"
std::string expect_struct_elements(std::string_view name, std::size_t count);  // "struct Name with N elements"
std::string expect_enum(std::string_view name);                         // "enum Name"
std::string expect_tuple(std::size_t size);                             // "a tuple of size N"

// What a typed reader found instead.
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundBytes = "byte array";
std::string found_bool(bool value);              // "boolean `true`"
std::string found_unsigned(std::uint64_t value);  // "integer `5`"
std::string found_signed(std::int64_t value);     // "integer `-5`"
std::string found_integer(std::string_view digits);  // "integer `18446744073709551616`", beyond 64 bits
std::string found_float(double value);            // "floating point `50.0`"
std::string found_string(std::string_view value);  // "string \"abc\"", quoted and escaped for display
std::string found_value(const nlohmann::json& value);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

}  // namespace kelvra::json::text
