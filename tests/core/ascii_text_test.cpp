// Trimming by ASCII white space: exactly the six ASCII space characters go, at the ends asked
// for, and nothing else (other control bytes, UTF-8 sequences, inner space) is touched.

#include "core/ascii_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvra::core {
namespace {

using namespace std::string_view_literals;

TEST(AsciiText, SpaceIsTheSixAsciiSpaceCharactersOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = b == ' ' || (b >= '\t' && b <= '\r');
    EXPECT_EQ(is_ascii_space(c), expected) << "byte " << b;
  }
}

TEST(AsciiText, TrimsTheEndsAskedFor) {
  const struct {
    std::string_view in, both, start, end;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\r\f\v", "", "", ""},
      {"word", "word", "word", "word"},
      {"  two words \n", "two words", "two words \n", "  two words"},
      {"\va\fb\r", "a\fb", "a\fb\r", "\va\fb"},
      // A NUL byte and other control bytes are kept, as is U+00A0 (no-break space).
      {"\0 x \0"sv, "\0 x \0"sv, "\0 x \0"sv, "\0 x \0"sv},
      {"\x1F x", "\x1F x", "\x1F x", "\x1F x"},
      {"\xC2\xA0x\xC2\xA0 ", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0 ", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << std::string(c.in) << '"');
    EXPECT_EQ(ascii_trim(c.in), c.both);
    EXPECT_EQ(ascii_trim_start(c.in), c.start);
    EXPECT_EQ(ascii_trim_end(c.in), c.end);
  }
}

}  // namespace
}  // namespace kelvra::core
