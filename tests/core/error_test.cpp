/*
 * Pins the number, display text, debug text and cause of AppError values, since each is compared
 * literally. The variants that carry only text or nothing go through one table and have no cause.
 * The I/O variant is built from an errno, a custom kind or a standard error code, and keeps the
 * IoError reachable through cause.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace kelvra::core {
namespace {

// Index 5 is absent from the table because it belongs to the I/O variant, which has a cause and is
// tested separately below.
TEST(AppError, DisplayTextsOfEveryVariant) {
  struct Case {
    AppError error;
    std::size_t index;
    std::string display;
    std::string debug;
  };
  // An empty text keeps the prefix with its trailing space, while other has no prefix and displays
  // as nothing. Debug quotes and escapes the text, and a variant without text is written without
  // parentheses.
  const std::vector<Case> cases = {
      {AppError::lock_poisoned("pool"), 0, "Internal state lock poisoned: pool", "LockPoisoned(\"pool\")"},
      {AppError::lock_poisoned(""), 0, "Internal state lock poisoned: ", "LockPoisoned(\"\")"},
      {AppError::audio(""), 1, "Audio error: ", "Audio(\"\")"},
      {AppError::audio("no device"), 1, "Audio error: no device", "Audio(\"no device\")"},
      {AppError::model_not_loaded(), 2, "No model loaded", "ModelNotLoaded"},
      {AppError::transcription("bad \"x\""), 3, "Transcription error: bad \"x\"", "Transcription(\"bad \\\"x\\\"\")"},
      {AppError::llm("oom"), 4, "LLM error: oom", "Llm(\"oom\")"},
      {AppError::settings("save"), 6, "Settings error: save", "Settings(\"save\")"},
      {AppError::other(""), 7, "", "Other(\"\")"},
      {AppError::other("plain text"), 7, "plain text", "Other(\"plain text\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.index(), c.index);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), nullptr);
    EXPECT_EQ(app_error_to_string(c.error), c.display);
  }
}

TEST(AppError, IoFromSystemErrorCarriesMessageCodeAndCause) {
  AppError e = AppError::io(IoError::from_errno(ENOENT));
  EXPECT_EQ(e.index(), 5u);
  EXPECT_EQ(e.display(), "IO error: No such file or directory (os error 2)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->kind(), IoErrorKind::NotFound);
  EXPECT_EQ(e.cause()->raw_os_error(), ENOENT);
  EXPECT_EQ(e.debug(), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  // The value is moved away here, so e must not be read after this line.
  EXPECT_EQ(app_error_to_string(std::move(e)), "IO error: No such file or directory (os error 2)");

  // A custom error has no system code: the "(os error N)" ending disappears and debug changes from
  // the Os form to the Custom form.
  AppError custom = AppError::io(IoError::custom(IoErrorKind::InvalidData, "bad header"));
  EXPECT_EQ(custom.display(), "IO error: bad header");
  EXPECT_EQ(custom.debug(), "Io(Custom { kind: InvalidData, error: \"bad header\" })");
}

TEST(AppError, IoFromErrorCode) {
  auto e = AppError::io(IoError::from_error_code(std::make_error_code(std::errc::permission_denied)));
  // The message is taken from strerror so that the test follows the C library's wording; only the
  // code 13 is fixed.
  EXPECT_EQ(e.display(), std::string("IO error: ") + std::strerror(EACCES) + " (os error 13)");
  EXPECT_EQ(e.cause()->kind(), IoErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace kelvra::core
