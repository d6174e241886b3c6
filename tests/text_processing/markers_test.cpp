// Marker removal and the tidying of the spaces it leaves.

#include <gtest/gtest.h>

#include <string>

#include "text_processing/markers.hpp"

namespace {

TEST(StripDictationMarkers, RemovesMarkersAndTidiesSpaces) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"hello <VAD> , world  !", "hello, world!"},
           Case{"<VAD_RESET> <ENDPOINT>  <TURN_END> <TURN_CONTINUE> ", ""},
           Case{"  plain text stays  ", "plain text stays"},
           Case{"a <ENDPOINT>. b <TURN_END>? c <VAD>; d <VAD>: e", "a. b? c; d: e"},
           Case{"many     spaces", "many spaces"},
           // A marker glued to words joins them: the recogniser puts markers between words.
           Case{"no<VAD>space", "nospace"},
           Case{"<VAD_RESET>x", "x"},
       }) {
    EXPECT_EQ(kelvra::text_processing::strip_dictation_markers(c.in), c.out) << c.in;
  }
}

}  // namespace
