// The portable white-space test (core/utf8.hpp, for code that cannot ask ICU) against ICU's
// White_Space property, over every code point.

#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "text_processing/unicode_classes.hpp"

namespace {

TEST(UnicodeWhiteSpace, ThePortableSetIsIcusWhiteSpace) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(kelvra::core::is_unicode_white_space(c), kelvra::text_processing::is_white_space(c))
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
