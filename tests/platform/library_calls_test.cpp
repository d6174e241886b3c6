#include "platform/library_calls.hpp"

#include <gtest/gtest.h>

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#define KELVRA_TEST_LIBRARY "kernel32.dll"
#define KELVRA_TEST_CALLS(X) X(GetCurrentProcessId) X(GetTickCount)
#else
#define KELVRA_TEST_LIBRARY "libc.so.6"
#define KELVRA_TEST_CALLS(X) X(strlen) X(memcmp)
#endif

namespace kelvra::platform {
namespace {

struct TestCalls : LibraryCalls {
  KELVRA_TEST_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

TEST(LibraryCalls, FillsTheTableOrSaysWhyItCannot) {
  TestCalls c;
  ASSERT_TRUE(c.open("the C library", {KELVRA_TEST_LIBRARY}));
  KELVRA_TEST_CALLS(KELVRA_LIBRARY_CALL_FIND)
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.unavailable(), "");
#ifdef _WIN32
  EXPECT_EQ(c.GetCurrentProcessId(), ::GetCurrentProcessId());
#else
  EXPECT_EQ(c.strlen("four"), 4u);
#endif

  // The first call missing is the error; the calls found after it do not clear it.
  EXPECT_EQ(c.find("kelvra_no_such_call"), nullptr);
  EXPECT_EQ(c.find("kelvra_nor_this"), nullptr);
  KELVRA_TEST_CALLS(KELVRA_LIBRARY_CALL_FIND)
  EXPECT_EQ(c.error, "the C library has no kelvra_no_such_call");

  // A library that cannot be opened ends the opening with the loader's text, naming it.
  TestCalls missing;
  EXPECT_FALSE(missing.open("Nothing", {KELVRA_TEST_LIBRARY, "kelvra-no-such-library.bin", KELVRA_TEST_LIBRARY}));
  EXPECT_NE(missing.error.find("kelvra-no-such-library.bin"), std::string::npos) << missing.error;
  EXPECT_EQ(missing.libraries.size(), 1u);
  EXPECT_EQ(missing.unavailable(), "Nothing could not be opened: " + missing.error);
}

}  // namespace
}  // namespace kelvra::platform
