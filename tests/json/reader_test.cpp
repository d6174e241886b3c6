#include "json/reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace kelvra::json {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? "read: " + write_compact(*r) : r.error();
}

// Strings are scanned several bytes at a time: whatever ends or breaks one is found at every
// place of a long string (across more than two blocks of the scan), with the same text and
// position.
TEST(Reader, LongStringsStopAtTheSameByteWhereverItIs) {
  constexpr std::size_t kLength = 40;
  for (std::size_t at = 0; at < kLength; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a'), after(kLength - 1 - at, 'z');
    auto read = parse("[\"" + before + "\\n\xC3\xA9\",\"" + after + "\"]");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ((*read)[0].get<std::string>(), before + "\n\xC3\xA9");
    EXPECT_EQ((*read)[1].get<std::string>(), after);
    EXPECT_EQ(parse_error("\"" + before + "\x01" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    // The last control character and the first bytes that are none.
    EXPECT_EQ(parse_error("\"" + before + "\x1F" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    EXPECT_EQ(parse_error("\"" + before + " \x7F" + after + "\""), "read: \"" + before + " \x7F" + after + "\"");
    EXPECT_EQ(parse_error("\"" + before + "\xFF" + after + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(kLength + 2));  // after the closing quote
    EXPECT_EQ(parse_error("\"" + before + after),
              "EOF while parsing a string at line 1 column " + std::to_string(kLength));
  }
}

TEST(Reader, MalformedTextsFailWithTheirTextAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"nulll", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      // Literals: a short one runs into the end, a wrong letter is no identifier.
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"truz", "expected ident at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"{\"a\":tx}", "expected ident at line 1 column 7"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"{\"a\":\n  [1,\n   2,\n   }\n}", "expected value at line 4 column 4"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      // Strings.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      // Whitespace is blank, tab, line feed and carriage return only; no byte-order mark.
      {"\f[]", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

TEST(Reader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const auto arrays = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  const auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"a\":";
    s += "1";
    s.append(static_cast<std::size_t>(n), '}');
    return s;
  };
  EXPECT_TRUE(parse(arrays(127)).has_value());
  EXPECT_EQ(parse_error(arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse(objects(127)).has_value());
  EXPECT_EQ(parse_error(objects(128)), "recursion limit exceeded at line 1 column 636");
  // Closing levels gives the budget back.
  EXPECT_TRUE(parse("[" + arrays(126) + "," + arrays(126) + "]").has_value());
}

TEST(Reader, OnlyWhitespaceMayFollowTheValue) {
  EXPECT_EQ(parse_error("[1]\n\n"), "read: [1]");
  EXPECT_EQ(parse_error(" \t\r\n{}\r\n"), "read: {}");
  EXPECT_EQ(parse_error("[1]\n\n[2]"), "trailing characters at line 3 column 1");
}

TEST(Reader, IntegersStayIntegersWhileTheyFit) {
  const auto u64_max = parse("18446744073709551615");
  ASSERT_TRUE(u64_max.has_value());
  EXPECT_TRUE(u64_max->is_number_unsigned());
  EXPECT_EQ(u64_max->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(write_compact(*u64_max), "18446744073709551615");

  const auto i64_min = parse("-9223372036854775808");
  ASSERT_TRUE(i64_min.has_value());
  EXPECT_TRUE(i64_min->is_number_integer() && !i64_min->is_number_unsigned());
  EXPECT_EQ(i64_min->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(write_compact(*i64_min), "-9223372036854775808");

  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // Beyond 64 bits, with a fraction or an exponent: a float, rounded correctly.
  const Case floats[] = {
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"1.0", "1.0"},
      {"2E3", "2000.0"},
      {"0.1e1", "1.0"},
      {"2.5e61", "2.5e61"},
      {"-0", "-0.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e99999999999", "0.0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_TRUE(v->is_number_float());
    EXPECT_EQ(write_compact(*v), c.written);
  }
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
}

// Plain decimals take a shortcut (one exact multiplication or division) where it is exactly
// rounded; every number must read bit for bit as the general conversion reads it, on both
// sides of the shortcut's limits.
TEST(Reader, FloatsReadBitIdenticalToTheGeneralConversion) {
  const auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  const auto reference = [](const std::string& text) {
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
  };
  const auto check = [&](const std::string& text) {
    SCOPED_TRACE(text);
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    ASSERT_TRUE(v->is_number_float());
    EXPECT_EQ(bits(v->get<double>()), bits(reference(text)));
  };
  const std::string_view texts[] = {
      "0.1", "0.3", "-0.1", "123.456", "0.000123", "1.5e-7", "2.5e61",
      // Powers of ten exact as doubles end at 1e22; 1e23 is not one.
      "1e22", "1e23", "1e-22", "1e-23", "9e22", "1.5e-22", "4.35e22", "123e20", "1e37", "9e37", "123e37", "1e38",
      // Significands around 2^53 (9007199254740992), where a double stops being exact.
      "9007199254740992e0", "9007199254740993e0", "9007199254740993.0", "9007199254740991.5", "900719925474099.3",
      "9007199254740994e-10",
      // 19 and 20 significant digits, in the integer part, the fraction or both.
      "1234567890123456789e-5", "12345678901234567890e-5", "0.1234567890123456789", "0.12345678901234567890",
      "123456789.0123456789", "9999999999999999999.0", "0.00000000000000000001", "1.00000000000000011102230246251565e0",
      // Zero keeps its sign, whatever its exponent.
      "0.0", "-0.0", "-0e5", "-0.0e-30", "0e30", "-0.000",
      // The edges of the double range.
      "5e-324", "4.9406564584124654e-324", "2.2250738585072014e-308", "2.2250738585072011e-308",
      "1.7976931348623157e308", "179769313486231570000000000000000000000e270",
  };
  for (const auto text : texts) check(std::string(text));
  // Generated: significands of up to 19 digits with exponents across the shortcut's limits.
  std::mt19937_64 gen(20240503);
  for (int n = 0; n < 20000; ++n) {
    const std::uint64_t significand = gen() % 10'000'000'000'000'000'000ULL >> (gen() % 60);
    const int exponent = static_cast<int>(gen() % 80) - 40;
    std::string text = std::to_string(significand);
    if (n % 2 == 0 && text.size() > 1) text.insert(text.size() / 2, ".");
    text += "e" + std::to_string(exponent);
    if (n % 3 == 0) text.insert(0, "-");
    check(text);
  }
}

// Numbers as this system writes them (no exponent) take a shortcut of their own: every count
// of digits on both sides of the point, negative or not, at the end of the text or before
// another byte, reads as the general conversion reads it, integers as integers while they fit.
TEST(Reader, NumbersWithoutExponentReadAsTheGeneralConversion) {
  const auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  std::mt19937_64 gen(17);
  const auto digits = [&](std::size_t n, bool leading) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + gen() % 10));
    if (leading && n > 1 && s[0] == '0') s[0] = '1';
    return s;
  };
  for (std::size_t whole = 1; whole <= 21; ++whole) {
    for (std::size_t fraction = 0; fraction <= 21; ++fraction) {
      for (const bool negative : {false, true}) {
        std::string number = (negative ? "-" : "") + digits(whole, true);
        if (fraction > 0) number += "." + digits(fraction, false);
        for (const std::string_view after : {"", "]", ",1]", " ]"}) {
          const bool alone = after.empty();
          const std::string text = alone ? number : "[" + number + std::string(after);
          SCOPED_TRACE(text);
          const auto v = parse(text);
          ASSERT_TRUE(v.has_value()) << v.error();
          const nlohmann::json& n = alone ? *v : (*v)[0];
          const char* const first = number.data();
          const char* const last = number.data() + number.size();
          std::uint64_t u = 0;
          std::int64_t i = 0;
          if (fraction == 0 && !negative && std::from_chars(first, last, u).ec == std::errc{}) {
            ASSERT_TRUE(n.is_number_unsigned());
            EXPECT_EQ(n.get<std::uint64_t>(), u);
          } else if (fraction == 0 && negative && number != "-0" && std::from_chars(first, last, i).ec == std::errc{}) {
            ASSERT_TRUE(n.is_number_integer() && !n.is_number_unsigned());
            EXPECT_EQ(n.get<std::int64_t>(), i);
          } else {
            double d = 0;
            std::from_chars(first, last, d);
            ASSERT_TRUE(n.is_number_float());
            EXPECT_EQ(bits(n.get<double>()), bits(d));
          }
        }
      }
    }
  }
  // The shortcut leaves the errors to the general reader, at the same place.
  EXPECT_EQ(parse_error("[00.5]"), "invalid number at line 1 column 3");
  EXPECT_EQ(parse_error("[-01]"), "invalid number at line 1 column 4");
  EXPECT_EQ(parse_error("[12345678901234567890.]"), "invalid number at line 1 column 23");
  EXPECT_EQ(parse_error("-5."), "EOF while parsing a value at line 1 column 3");
}

// Strings with escapes are unescaped as they are scanned, a block at a time: every escape
// at every place in a block, strings longer than the room made so far, and a shorter one
// after a longer one all read whole, with nothing left over from before.
TEST(Reader, EscapesAreUnescapedWhereverTheyFall) {
  struct Escape {
    std::string_view written;
    std::string_view read;
  };
  const Escape escapes[] = {{"\\n", "\n"},         {"\\\"", "\""},          {"\\\\", "\\"},
                            {"\\/", "/"},           {"\\u00e9", "\xc3\xa9"}, {"\\u20ac", "\xe2\x82\xac"},
                            {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"}};
  for (const auto& e : escapes) {
    for (std::size_t before = 0; before < 40; ++before) {
      SCOPED_TRACE(std::string(e.written) + " after " + std::to_string(before));
      const std::string a(before, 'a'), z(40 - before, 'z');
      const auto v = parse("[\"" + a + std::string(e.written) + z + std::string(e.written) + "\", \"" +
                           std::string(e.written) + "\"]");
      ASSERT_TRUE(v.has_value()) << v.error();
      EXPECT_EQ((*v)[0].get<std::string>(), a + std::string(e.read) + z + std::string(e.read));
      EXPECT_EQ((*v)[1].get<std::string>(), std::string(e.read));
      // Whatever breaks the string after an escape is found at its place.
      EXPECT_EQ(parse_error("\"" + std::string(e.written) + a + "\x01\""),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(e.written.size() + before + 2));
      EXPECT_EQ(parse_error("\"" + std::string(e.written) + a),
                "EOF while parsing a string at line 1 column " + std::to_string(e.written.size() + before + 1));
      EXPECT_EQ(parse_error("\"" + std::string(e.written) + a + "\xff\""),
                "invalid unicode code point at line 1 column " + std::to_string(e.written.size() + before + 3));
    }
  }
  std::string long_written, long_read;
  for (int i = 0; i < 3000; ++i) {
    long_written += "word \\\"" + std::to_string(i) + "\\\"\\n";
    long_read += "word \"" + std::to_string(i) + "\"\n";
  }
  const auto v = parse("[\"" + long_written + "\",\"x\\ty\",\"" + long_written + "\"]");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0].get<std::string>(), long_read);
  EXPECT_EQ((*v)[1].get<std::string>(), "x\ty");
  EXPECT_EQ((*v)[2].get<std::string>(), long_read);
  // Many strings with escapes in one text: each is unescaped into the room the ones before
  // left, which grows no further than the longest needs.
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\\n\"";
  const auto list = parse(many + "]");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 200U);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*list)[static_cast<std::size_t>(i)].get<std::string>(), std::to_string(i) + "\n");
}

TEST(Reader, StringsDecodeEscapes) {
  const auto v = parse(R"(["\u00e9\ud83d\ude00", "\/\b\f\n\r\t\"\\", "é"])");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[1], "/\b\f\n\r\t\"\\");
  EXPECT_EQ((*v)[2], "\xc3\xa9");
}

TEST(Reader, RepeatedKeyOfAGenericObjectKeepsTheLater) {
  const auto v = parse(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), R"({"a":{"c":3},"b":2})");
}

}  // namespace
}  // namespace kelvra::json
