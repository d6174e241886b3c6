// What the loopback listener answers to each request, and which requests decide the attempt.

#include "oauth/callback.hpp"

#include <gtest/gtest.h>

#include "support/capture_log.hpp"

namespace kelvra::oauth {
namespace {

// The log check at the end of the callback test searches for "state-12", a piece of this value, so
// the two must change together.
constexpr std::string_view kState = "expected-state-123";

TEST(QueryValues, DecodePlusPercentAndKeepABadPercentLiterally) {
  // A percent sign without two hex digits after it is kept, and decoding resumes at the very next
  // character: in "%%41" the first sign stays and "%41" still becomes "A". A decoded byte that is
  // not valid UTF-8, such as 0xFF, turns into U+FFFD. The control character row gives its length
  // because its text begins with a NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a+b", "a b"},          {"%41%4a%4A", "AJJ"},  {"100%", "100%"},       {"%zz%41", "%zzA"},
      {"%4", "%4"},            {"%%41", "%A"},        {"%C3%A9", "\xC3\xA9"}, {"%ff", "\xEF\xBF\xBD"},
      {"x%2By", "x+y"},        {"", ""},              {"%00%1f%7F", std::string_view("\0\x1f\x7f", 3)},
      {"%2", "%2"},            {"++%20", "   "},     {"%41%", "A%"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(decode_query_value(raw), decoded) << raw;
}

TEST(QueryValues, PiecesWithoutEqualsAreSkippedAndTheLastKeyWins) {
  // Each piece is split at its first equals sign, so "b=x=y" gives b the value "x=y". An empty key
  // and an empty value are both kept, while "flag" is dropped.
  const auto q = parse_query("a=1&flag&b=x=y&a=2&=v&c=");
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x=y"}, {"", "v"}, {"c", ""}}));
}

struct Case {
  const char* method;
  std::string target;
  int status;
  std::string_view body;
  int outcome;  // 0 keep waiting, 1 code, 2 error
  std::string detail;
};

// The rows follow the order of the decisions. Another method or path, or a query with neither code
// nor error, gets a plain "ok" whatever its state. After that a missing or wrong state gets a 400
// and the wait goes on, so a forged error cannot end the attempt. With the right state, an error
// wins over a code sent beside it.
TEST(Callback, OnlyAGetOfTheCallbackWithTheRightStateDecides) {
  testing::ScopedLogCapture log;
  const std::string right = "&state=" + std::string(kState);
  const Case cases[] = {
      {"GET", "/favicon.ico", 200, "ok", 0, ""},
      {"GET", "/callback", 200, "ok", 0, ""},
      {"GET", "/callback?state=" + std::string(kState), 200, "ok", 0, ""},
      {"GET", "/callback/?code=abc" + right, 200, "ok", 0, ""},
      {"POST", "/callback?code=abc" + right, 200, "ok", 0, ""},
      {"GET", "/callback?code=abc&state=expected-state-124", 400, sign_in_failed_page(), 0, ""},
      {"GET", "/callback?code=abc", 400, sign_in_failed_page(), 0, ""},
      {"GET", "/callback?error=access_denied&state=forged", 400, sign_in_failed_page(), 0, ""},
      {"GET", "/callback?code=abc&error=access_denied" + right, 200, sign_in_failed_page(), 2,
       "Sign-in was denied: access_denied"},
      {"GET", "/callback?error=server+error%21" + right, 200, sign_in_failed_page(), 2,
       "Sign-in was denied: server error!"},
      {"GET", "/callback?code=a%2Bb+c" + right, 200, signed_in_page(), 1, "a+b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = handle_oauth_callback(c.method, c.target, kState);
    EXPECT_EQ(r.reply.status, c.status);
    EXPECT_EQ(r.reply.body, c.body);
    // The outcome is a variant, and the numbers in Case are its alternative indexes, so reordering
    // the alternatives breaks this table.
    EXPECT_EQ(static_cast<int>(r.outcome.index()), c.outcome);
    if (c.outcome == 1) {
      EXPECT_EQ(std::get<std::string>(r.outcome), c.detail);
    }
    if (c.outcome == 2) {
      EXPECT_EQ(std::get<AuthError>(r.outcome).display(), c.detail);
    }
    // The content type is checked just for the rows answered with a page; the plain "ok" replies
    // are left out.
    if (c.status != 200 || c.outcome != 0) {
      EXPECT_EQ(r.reply.content_type, "text/html; charset=utf-8");
    }
  }
  // Three rows fail on the state: the one ending in 124, the one without a state, and the forged
  // one.
  EXPECT_EQ(log.matching("wrong state").size(), 3u);
  // "state-12" occurs in both the expected state and the near miss ending in 124, so this catches
  // a log line that shows either the wanted or the received value.
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("state-12"), std::string::npos) << r.message;
}

TEST(Callback, TheSignedInPageIsTheOneLineDocument) {
  EXPECT_EQ(signed_in_page(),
            "<!doctype html><html><head><meta charset=utf-8><title>Nuvrel Kelvra</title></head><body "
            "style=\"font-family:system-ui;text-align:center;padding-top:80px;color:#222\"><h2>You're signed "
            "in.</h2><p>You can close this window and return to Nuvrel Kelvra.</p></body></html>");
}

}  // namespace
}  // namespace kelvra::oauth
