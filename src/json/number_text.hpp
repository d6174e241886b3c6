#pragma once
// Number texts of the writers: integers in decimal, floating-point values in the shortest
// decimal form that reads back to the same value at their own width (a 32-bit value is
// never widened first). The layout keeps ".0" on integral values ("20.0"), writes plain
// decimals for moderate magnitudes ("0.0001", "1.1") and an exponent without "+" or
// leading zeros beyond them ("1e20", "1.5e-7").

#include <cstdint>
#include <string>

namespace kelvra::json {

// Append the shortest text of a finite value ("NaN", "inf", "-inf" for the others; the
// writers write those as null before they get here).
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

std::string f64_text(double value);
std::string f32_text(float value);

// The 64-bit value whose shortest text is the 32-bit value's shortest text: 1.1f gives
// 1.1, so a 32-bit value kept in a JSON value is written as it was meant.
double f32_as_f64(float value);

}  // namespace kelvra::json
