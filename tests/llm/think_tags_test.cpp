#include "llm/think_tags.hpp"

#include <gtest/gtest.h>

namespace kelvra::llm {
namespace {

TEST(StripThinkTags, RemovesClosedBlocksAndTrims) {
  struct Case {
    const char* answer;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"<think>plan</think>\n\nAnswer ", "Answer"},
      {"a<think>x</think>b<think>y</think>c", "abc"},
      // Blocks do not nest: the first closing tag ends the block.
      {"<think>a<think>b</think>c</think>d", "c</think>d"},
      // Matched case-sensitively.
      {"<THINK>kept</THINK>", "<THINK>kept</THINK>"},
      // An unclosed block drops the rest, and what came before stays untrimmed.
      {"  before <think>never closed", "  before "},
      // Unicode white space at both ends (no-break space, ideographic space, CR LF).
      {"\xC2\xA0\r\n<think></think>Ok\xE3\x80\x80", "Ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_think_tags(c.answer), c.expected) << c.answer;
}

TEST(TrimUnicode, LeavesInnerSpaceAndIllFormedBytes) {
  EXPECT_EQ(trim_unicode("\t a b \xE2\x80\xA8"), "a b");
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode(" \r\n "), "");
}

}  // namespace
}  // namespace kelvra::llm
