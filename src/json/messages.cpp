/*
 * Composes the refusal texts of the typed readers, mostly from two halves: one function words what
 * the input held, another what the reader wanted, and a third joins them into one sentence. Finite
 * numbers pass through the writers' own number functions, so a value looks the same in an error as
 * in written JSON. The functions keep no state and return new strings without a position; the text
 * reader adds line and column afterwards.
 */
#include "json/messages.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "json/number_text.hpp"

namespace kelvra::json::text {
namespace {

// Digits come out lowest first, so they are gathered in buf and pushed in reverse: 0x1b is stored
// as 'b', '1' and appended as "1b". Eight places hold all of a 32-bit value, and the do-while
// gives "0" for zero.
void append_hex(std::string& out, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string expect_struct(std::string_view name) { return "struct " + std::string(name); }

// Only a count of exactly 1 takes the singular; 0 gives "with 0 elements".
std::string expect_struct_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string expect_enum(std::string_view name) { return "enum " + std::string(name); }

std::string expect_tuple(std::size_t size) { return "a tuple of size " + std::to_string(size); }

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_unsigned(std::uint64_t value) {
  std::string out = "integer `";
  append_unsigned(out, value);
  out.push_back('`');
  return out;
}

std::string found_signed(std::int64_t value) {
  std::string out = "integer `";
  append_signed(out, value);
  out.push_back('`');
  return out;
}

// The digits arrive as text because such a number has no 64-bit form; they are copied unchanged, a
// leading minus sign included.
std::string found_integer(std::string_view digits) {
  std::string out = "integer `";
  out.append(digits).push_back('`');
  return out;
}

// An integral value keeps its ".0", so 50.0 cannot be mistaken for the integer 50 in the message.
std::string found_float(double value) {
  std::string out = "floating point `";
  append_f64(out, value);
  out.push_back('`');
  return out;
}

// The text between quotation marks with quotation marks, backslashes and control
// characters escaped, so that an error message stays on one line.
std::string found_string(std::string_view value) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Here continue moves on to the next byte of the loop, while break only leaves the switch and
    // lets the byte reach the range tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      append_hex(out, c);
      out.push_back('}');
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      const core::Utf8Sequence seq = core::utf8_sequence_at(value, i);
      if (!seq.valid) {
        // A byte that begins no valid sequence is copied alone, and the scan resumes at the very
        // next byte.
        out.push_back(static_cast<char>(c));
      } else if (seq.code_point >= 0x80 && seq.code_point < 0xa0) {  // C1 control characters
        out += "\\u{";
        append_hex(out, seq.code_point);
        out.push_back('}');
        // The loop's own ++i takes the last byte: U+0085 is two bytes long, so i moves by 1 here
        // and by 1 there.
        i += seq.length - 1;
      } else {
        out.append(value.substr(i, seq.length));
        i += seq.length - 1;
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string found_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: return std::string(kFoundNull);
    case T::boolean: return found_bool(value.get<bool>());
    case T::number_unsigned: return found_unsigned(value.get<std::uint64_t>());
    case T::number_integer: return found_signed(value.get<std::int64_t>());
    case T::number_float: return found_float(value.get<double>());
    case T::string: return found_string(value.get_ref<const std::string&>());
    case T::array: return std::string(kFoundSequence);
    case T::object: return std::string(kFoundMap);
    case T::binary: return std::string(kFoundBytes);
  }
  // Reached only if the type matches no enumerator, since every case above returns.
  return std::string(kFoundNull);
}

// Both views are copied into the result, so a caller may pass a temporary string that lives just
// for this call.
std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length);
  out.append(", expected ").append(expected);
  return out;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  // Without this case an empty list would reach the last branch and end in a bare "expected one of
  // ".
  if (expected.empty()) {
    out += "there are no variants";
  } else if (expected.size() == 1) {
    out.append("expected `").append(expected[0]).append("`");
  } else if (expected.size() == 2) {
    out.append("expected `").append(expected[0]).append("` or `").append(expected[1]).append("`");
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) out += ", ";
      out.append("`").append(expected[i]).append("`");
    }
  }
  return out;
}

}  // namespace kelvra::json::text
