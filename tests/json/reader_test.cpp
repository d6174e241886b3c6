#include "json/reader.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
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
// place of a long string, with the same text and position.
TEST(Reader, LongStringsStopAtTheSameByteWhereverItIs) {
  for (std::size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a'), after(19 - at, 'z');
    auto read = parse("[\"" + before + "\\n\xC3\xA9\",\"" + after + "\"]");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ((*read)[0].get<std::string>(), before + "\n\xC3\xA9");
    EXPECT_EQ((*read)[1].get<std::string>(), after);
    EXPECT_EQ(parse_error("\"" + before + "\x01" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    EXPECT_EQ(parse_error("\"" + before + "\xFF" + after + "\""),
              "invalid unicode code point at line 1 column 22");  // after the closing quote
    EXPECT_EQ(parse_error("\"" + before + after), "EOF while parsing a string at line 1 column " + std::to_string(20));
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
