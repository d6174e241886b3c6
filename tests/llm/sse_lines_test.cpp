#include "llm/sse_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra::llm {
namespace {

std::vector<std::string> drain(SseLineSplitter& s) {
  std::vector<std::string> out;
  while (auto p = s.next_payload()) out.push_back(*p);
  return out;
}

TEST(SseLineSplitter, ReadsDataLinesAndSkipsTheRest) {
  SseLineSplitter s;
  s.feed(
      "data: one\r\n"
      "\r\n"
      ": a comment\n"
      "event: message_start\n"
      "id: 7\n"
      "data:no-space\n"
      "   data:   two  \t\r\n"
      "data: \n"  // trimmed to "data:", which is not a data line
      "data: three");
  EXPECT_EQ(drain(s), (std::vector<std::string>{"one", "two"}));
  // The last line has no line feed yet: it waits, and comes once its end arrives.
  EXPECT_EQ(s.buffered(), "data: three");
  s.feed("\n");
  EXPECT_EQ(drain(s), std::vector<std::string>{"three"});
  EXPECT_EQ(s.buffered(), "");
}

TEST(SseLineSplitter, CharactersCutBetweenChunksComeOutWhole) {
  const std::string text = "data: a\xC3\xBC\xF0\x9F\x98\x80z\n";  // "aü😀z"
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SseLineSplitter s;
    s.feed(text.substr(0, cut));
    std::vector<std::string> got = drain(s);
    s.feed(text.substr(cut));
    for (auto& p : drain(s)) got.push_back(p);
    EXPECT_EQ(got, std::vector<std::string>{"a\xC3\xBC\xF0\x9F\x98\x80z"}) << "cut at " << cut;
  }
}

TEST(SseLineSplitter, IllFormedBytesBecomeReplacementCharacters) {
  SseLineSplitter s;
  s.feed("data: a\xFF");
  s.feed("b\xE2\x82");  // the start of a three-byte character ...
  s.feed("\n");         // ... that never ends
  EXPECT_EQ(drain(s), std::vector<std::string>{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"});
}

TEST(SseLineSplitter, LinesAfterTheReturnedOneWaitForTheNextCall) {
  SseLineSplitter s;
  s.feed("data: 1\ndata: 2\npartial");
  EXPECT_EQ(s.next_payload(), "1");
  EXPECT_EQ(s.buffered(), "data: 2\npartial");
  EXPECT_EQ(s.next_payload(), "2");
  EXPECT_EQ(s.next_payload(), std::nullopt);
  EXPECT_EQ(s.buffered(), "partial");
}

}  // namespace
}  // namespace kelvra::llm
