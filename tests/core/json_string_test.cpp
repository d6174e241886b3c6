// JSON string literals of texts that are not all well-formed UTF-8: every ill-formed part
// becomes one U+FFFD, so that what is written always reads back; the plain repair of a text
// replaces the same parts.

#include "core/json_string.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace kelvra::core {
namespace {

constexpr const char* kR = "\xEF\xBF\xBD";  // U+FFFD

std::string r(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kR;
  return out;
}

// Long runs of plain text are passed over several bytes at a time: a byte that needs an
// escape or starts a multi-byte character is found at every position of such a run.
TEST(JsonString, EverySpecialByteIsFoundInsideLongPlainRuns) {
  const struct {
    std::string byte;
    std::string written;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
                  {"\x1F", "\\u001f"}, {"\xFF", kR}, {"\xC3\xA9", "\xC3\xA9"}, {"\x7F", "\x7F"}};
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(::testing::Message() << "at " << at << ": " << sp.written);
      const std::string before(at, 'a'), after(19 - at, '~');
      EXPECT_EQ(json_string(before + sp.byte + after), "\"" + before + sp.written + after + "\"");
    }
  }
}

TEST(JsonString, EachMaximalIllFormedSubpartBecomesOneReplacementCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::string written;  // between the quotation marks
  };
  const Case cases[] = {
      {"well-formed text of every length stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"a byte that is never UTF-8", "a\xFF" "b", "a" + r(1) + "b"},
      {"a Latin-1 letter", "caf\xE9", "caf" + r(1)},
      {"lone continuation bytes, each", "\x80\xBF", r(2)},
      {"overlong two bytes: C0 and C1 are never leads", "\xC0\xAF\xC1\xBF", r(4)},
      {"overlong three bytes", "\xE0\x80\xAF", r(3)},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", r(4)},
      {"a surrogate encoded in UTF-8", "\xED\xA0\x80", r(3)},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r(4)},
      {"F5 and above are never leads", "\xF5\x80\x80\x80", r(4)},
      {"a three-byte character cut short at the end", "x\xE2\x82", "x" + r(1)},
      {"a four-byte character cut short before ASCII", "\xF0\x9F\x98x", r(1) + "x"},
      {"a cut character before a whole one", "\xE2\x82\xE2\x82\xAC", r(1) + "\xE2\x82\xAC"},
      // The example of the Unicode standard for the maximal subparts.
      {"61 F1 80 80 E1 80 C2 62 80 63 80 BF 64", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
      {"escapes next to a replacement", "\"\xFF\n\x01", "\\\"" + r(1) + "\\n\\u0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = json_string(c.text);
    EXPECT_EQ(out, "\"" + c.written + "\"");
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(is_valid_utf8(c.text), c.text == c.written);
    // The repair alone makes the same replacements (where nothing needed an escape).
    if (c.written.find('\\') == std::string::npos) {
      EXPECT_EQ(to_valid_utf8(c.text), c.written);
    }
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "[";
  append_json_string(out, "\xFF");
  append_json_string(out, "ok");
  EXPECT_EQ(out, "[\"" + r(1) + "\"\"ok\"");
}

}  // namespace
}  // namespace kelvra::core
