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
           // Unicode white space at the ends goes too (no-break, em, ideographic, narrow
           // no-break space, line separator); inside, and a character that ends in a
           // continuation byte like them, it stays.
           Case{"\xC2\xA0\xE2\x80\x83hello\xC2\xA0world\xE3\x80\x80 <ENDPOINT>", "hello\xC2\xA0world"},
           Case{"<VAD> \xE2\x80\xAF\xE2\x80\xA8", ""},
           Case{"caf\xC3\xA9\xC2\xA0", "caf\xC3\xA9"},
           Case{"\xE2\x82\xAC", "\xE2\x82\xAC"},
           // Bytes that are not UTF-8 are no white space.
           Case{"\xA0x\xC2", "\xA0x\xC2"},
       }) {
    EXPECT_EQ(kelvra::text_processing::strip_dictation_markers(c.in), c.out) << c.in;
  }
}

}  // namespace
