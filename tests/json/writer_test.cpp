/*
 * Pins the exact text the JSON writer produces. Parsed documents go back out through write_pretty
 * and write_compact, so layout, key order, escaping and integer range are compared as whole
 * strings. Number formatting is checked directly through f64_text and f32_text, and the streaming
 * Writer is driven by hand for values JSON cannot express. The expectations are literal, so a
 * change of one space or digit in the output fails here.
 */
#include "json/writer.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/number_text.hpp"
#include "json/reader.hpp"

namespace kelvra::json {
namespace {

TEST(Writer, IndentedLayout) {
  // The keys go in as b, a, c and are expected as a, b, c: output follows sorted key order, not
  // input order. Empty containers stay on one line even when nested.
  const auto v = parse(R"({"b":[1,[],{}],"a":{"x":"y\n","z":[{"q":null}]},"c":true})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": \"y\\n\",\n"
            "    \"z\": [\n"
            "      {\n"
            "        \"q\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": true\n"
            "}");
  EXPECT_EQ(write_compact(*v), R"({"a":{"x":"y\n","z":[{"q":null}]},"b":[1,[],{}],"c":true})");
  EXPECT_EQ(write_pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(write_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(write_pretty("s"), "\"s\"");
}

TEST(Writer, StringsAreEscapedAsJson) {
  EXPECT_EQ(write_compact("q\"b\\c\x01\x1f\t\xc3\xa9/"), R"("q\"b\\c\u0001\u001f\té/")");
}

TEST(Writer, FloatsInTheirShortestTextAtTheirOwnWidth) {
  struct Case64 {
    double value;
    std::string_view text;
  };
  // The switch points matter here: 1e15 is still written out in digits and 1e16 takes an exponent;
  // at the small end 0.00001 stays plain and 1e-6 does not. Whole numbers keep ".0", and negative
  // zero keeps its sign.
  const Case64 wide[] = {
      {1.1, "1.1"},
      {2.4, "2.4"},
      {20.0, "20.0"},
      {-65.0, "-65.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : wide) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f64_text(c.value), c.text);
  }
  struct Case32 {
    float value;
    std::string_view text;
  };
  // Floats switch at other points than doubles: 1e12 is plain and 1e13 is not, and 1e-6 is still
  // written as 0.000001.
  const Case32 narrow[] = {
      {1.1f, "1.1"},
      {2.4f, "2.4"},
      {1.2f, "1.2"},
      {0.1f, "0.1"},
      {20.0f, "20.0"},
      {-65.0f, "-65.0"},
      {0.25f, "0.25"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1234567.9f, "1234567.9"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : narrow) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f32_text(c.value), c.text);
  }
  // Widening first would give "1.100000023841858".
  EXPECT_EQ(f64_text(static_cast<double>(1.1f)), "1.100000023841858");
  // f32_as_f64 yields the double whose shortest text matches the float's, unlike the plain cast
  // above.
  EXPECT_EQ(f64_text(f32_as_f64(1.1f)), "1.1");
}

TEST(Writer, NonFiniteNumbersAreNull) {
  Writer w(Style::compact);
  auto c = w.begin_array();
  // element comes before each value, with the state that begin_array returned; end_array takes the
  // same state.
  w.element(c);
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.element(c);
  w.f64(-std::numeric_limits<double>::infinity());
  w.element(c);
  w.f32(std::numeric_limits<float>::quiet_NaN());
  w.element(c);
  w.f32(std::numeric_limits<float>::infinity());
  w.end_array(c);
  EXPECT_EQ(w.text(), "[null,null,null,null]");
  EXPECT_EQ(write_compact(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(Writer, IntegerExtremesRoundTrip) {
  // The first value is 2^64-1, beyond any signed 64-bit integer, and the next two are the signed
  // limits. A detour through double would round 9223372036854775807 up by one.
  const std::string text = "[18446744073709551615,-9223372036854775808,9223372036854775807,0]";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), text);
}

}  // namespace
}  // namespace kelvra::json
