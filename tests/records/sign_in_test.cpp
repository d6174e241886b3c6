/*
 * Checks the records behind sign-in: the token response, the token set kept from it, its expiry
 * and the resulting sign-in state. A response is read from JSON, token_set_from_response adds the
 * current time, the email and, where the response has none, the earlier refresh token, and
 * is_expired later judges the set. Time comes from a fake clock or an explicit argument, so
 * results do not depend on the real time.
 */
#include "records/sign_in.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"

namespace kelvra::records {
namespace {

// Cuts at the last position marker, so the same words inside a quoted input value would stay. An
// error without a position comes back whole.
std::string strip_position(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

// Fills the members by position, with refresh token, id token and email left empty, so a new order
// of members in TokenSet needs a change here too.
TokenSet set_of(std::string access, std::int64_t obtained_at, std::optional<std::int64_t> expires_in) {
  return {std::move(access), std::nullopt, std::nullopt, std::nullopt, obtained_at, expires_in};
}

TokenResponse response_of(std::string access) { return {std::move(access), std::nullopt, std::nullopt, std::nullopt}; }

template <class T>
std::string outcome_of(const std::expected<T, std::string>& read) {
  return read ? "read" : read.error();
}

// Where the system clock counts nanoseconds in 64 bits, it can hold about 9223372036 seconds. The
// 9000000000 used below still fits, but a value ten times larger would overflow.
void set_unix_time(testing::FakeClock& clock, std::int64_t seconds) {
  clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

TEST(SignIn, StoredSetsAlwaysHaveSixMembersAndReadBackEqual) {
  const std::string stored = testing::read_file(std::string(KELVRA_RECORDS_GOLDEN) + "/sign_in_token_set.json");
  auto set = json::from_text<TokenSet>(stored);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->obtained_at, -5);
  // Equality with the file's bytes means that the golden file must stay compact and must not end
  // in a newline.
  EXPECT_EQ(json::to_compact(*set), stored);

  const TokenSet bare{"a", std::nullopt, std::nullopt, std::nullopt, 1700000000, std::nullopt};
  const std::string written = json::to_compact(bare);
  EXPECT_EQ(written,
            R"({"access_token":"a","refresh_token":null,"id_token":null,"email":null,"obtained_at":1700000000,"expires_in":null})");
  auto back = json::from_text<TokenSet>(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bare);
  // The six values in order read as the same set.
  auto array = json::from_text<TokenSet>(R"(["a",null,null,null,1700000000,null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, bare);
}

TEST(SignIn, TokenResponsesReadWithTheirOptionalMembers) {
  struct Case {
    // The bodies cover absent members, an explicit null, which reads the same as an absent member,
    // unknown keys with nested values, both ends of the 64-bit range, and the array form with its
    // values in field order.
    std::string_view body;
    TokenResponse read;
  } cases[] = {
      {R"({"access_token":"at"})", {"at", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"token_type":"Bearer","access_token":"at","scope":"openid email profile","expires_in":300,"refresh_token":"rt",)"
       R"("id_token":null,"not-before-policy":{"x":[1]}})",
       {"at", "rt", std::nullopt, 300}},
      {R"({"access_token":"at","expires_in":-9223372036854775808})", {"at", std::nullopt, std::nullopt, INT64_MIN}},
      {R"(["at","rt","it",9223372036854775807])", {"at", "rt", "it", INT64_MAX}},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<TokenResponse>(c.body);
    ASSERT_TRUE(read) << c.body << ": " << read.error();
    EXPECT_EQ(*read, c.read) << c.body;
  }
}

TEST(SignIn, ReadersRefuseWithTheReaderTexts) {
  struct Case {
    // Selects the record to read: true for TokenSet, false for TokenResponse. Null is fine for an
    // optional member but refused for obtained_at, and 9223372036854775808 is one more than an i64
    // can hold.
    bool token_set;
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {true, R"({"access_token":"a","refresh_token":"r","id_token":"i","email":"e","expires_in":5})",
       "missing field `obtained_at`"},
      {true, R"({"obtained_at":1})", "missing field `access_token`"},
      {false, R"({"refresh_token":"r"})", "missing field `access_token`"},
      {false, R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
      {true, R"(["a",null,null,null,1])", "invalid length 5, expected struct TokenSet with 6 elements"},
      {false, R"(["a",null,null])", "invalid length 3, expected struct TokenResponse with 4 elements"},
      {false, R"({"access_token":"a","expires_in":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {false, R"({"access_token":"a","expires_in":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {true, R"({"access_token":"a","obtained_at":null})", "invalid type: null, expected i64"},
      {true, R"("a")", R"(invalid type: string "a", expected struct TokenSet)"},
      {false, "7", "invalid type: integer `7`, expected struct TokenResponse"},
  };
  for (const auto& c : cases) {
    const std::string error = c.token_set ? outcome_of(json::from_text<TokenSet>(c.input))
                                          : outcome_of(json::from_text<TokenResponse>(c.input));
    EXPECT_EQ(strip_position(error), c.error) << c.input;
  }
}

TEST(SignIn, SetsAreBuiltFromResponsesAtTheClocksTime) {
  testing::ScopedFakeClock clock;
  set_unix_time(*clock, 1700000000);

  // Only an access token: nothing else, and it never counts as expired.
  const auto bare = token_set_from_response(response_of("at"), std::nullopt, std::nullopt);
  EXPECT_EQ(bare, set_of("at", 1700000000, std::nullopt));
  set_unix_time(*clock, 9000000000);  // far beyond any lifetime
  EXPECT_FALSE(is_expired(bare));
  // Goes back to the first time, since the set expected below carries 1700000000.
  set_unix_time(*clock, 1700000000);

  // A refresh answer without a refresh token keeps the previous one; one with a token replaces it.
  TokenResponse refreshed = response_of("at2");
  refreshed.id_token = "it";
  refreshed.expires_in = 3600;
  EXPECT_EQ(token_set_from_response(refreshed, "old-rt", "user@example.org"),
            (TokenSet{"at2", "old-rt", "it", "user@example.org", 1700000000, 3600}));
  TokenResponse with_refresh = refreshed;
  with_refresh.refresh_token = "new-rt";
  EXPECT_EQ(token_set_from_response(with_refresh, "old-rt", std::nullopt).refresh_token, "new-rt");
}

TEST(SignIn, AccessTokenExpiresSixtySecondsBeforeItsLifetimeEnds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t obtained_at;
    std::optional<std::int64_t> expires_in;
    std::int64_t now;
    // The change comes at obtained_at + expires_in - 60 and includes that second: 1000 + 3600 - 60
    // = 4540, so 4539 is not yet expired. Without a lifetime the answer is false whatever the
    // time.
    bool expired;
  } cases[] = {
      {1000, 3600, 4539, false},
      {1000, 3600, 4540, true},
      {1000, 3600, 999, false},
      {1000, 60, 1000, true},   // a lifetime within the margin is expired at once
      {1000, -10, 900, false},  // negative values read and count as they stand
      {1000, -10, 930, true},
      {1000, std::nullopt, kMax, false},
      // Values from a damaged cache or a hostile answer do not overflow.
      {kMax, kMax, kMax, false},
      {kMin, kMin, kMin, true},
      {kMax, 0, kMax - 61, false},
      {kMax, 0, kMax - 60, true},
  };
  // In the row of three kMax the true end lies far past now, so the answer is false. Capping the
  // sum at kMax before taking off the margin would give kMax - 60 and turn that answer into true.
  for (const auto& c : cases) {
    const TokenSet set = set_of("a", c.obtained_at, c.expires_in);
    EXPECT_EQ(is_expired(set, c.now), c.expired) << c.obtained_at << " + " << c.expires_in.value_or(0) << " at " << c.now;
  }

  // The form without a time argument reads the clock, and one second takes it from 4539 to 4540,
  // the first expired second.
  testing::ScopedFakeClock clock;
  const TokenSet set = set_of("a", 1000, 3600);
  set_unix_time(*clock, 4539);
  EXPECT_FALSE(is_expired(set));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(is_expired(set));
}

TEST(SignIn, AuthStateAlwaysWritesBothMembers) {
  // authenticated tells whether a set is there at all, and a missing email is written as null
  // instead of being left out.
  EXPECT_EQ(json::to_compact(auth_state(std::nullopt)), R"({"authenticated":false,"email":null})");
  EXPECT_EQ(json::to_compact(auth_state(set_of("a", 0, std::nullopt))), R"({"authenticated":true,"email":null})");
  EXPECT_EQ(json::to_compact(auth_state(TokenSet{"a", std::nullopt, std::nullopt, "u@e.org", 0, std::nullopt})),
            R"({"authenticated":true,"email":"u@e.org"})");
}

}  // namespace
}  // namespace kelvra::records
