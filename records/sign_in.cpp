#include "records/sign_in.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "core/clock.hpp"

namespace kelvra::records {

namespace {

// Stored sets come from a file and token responses from the network: their numbers may be
// anything a signed 64-bit integer holds, so the deadline saturates instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::int64_t unix_seconds_now() {
  const auto since_epoch = core::clock().system_now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

TokenSet token_set_from_response(const TokenResponse& response, std::optional<std::string> inherited_refresh,
                                 std::optional<std::string> email) {
  TokenSet set;
  set.access_token = response.access_token;
  set.refresh_token = response.refresh_token ? response.refresh_token : std::move(inherited_refresh);
  set.id_token = response.id_token;
  set.email = std::move(email);
  set.obtained_at = unix_seconds_now();
  set.expires_in = response.expires_in;
  return set;
}

bool is_expired(const TokenSet& set, std::int64_t now_unix_seconds) {
  if (!set.expires_in) return false;
  const std::int64_t deadline = saturating_add(saturating_add(set.obtained_at, *set.expires_in), -kTokenExpiryMarginSeconds);
  return now_unix_seconds >= deadline;
}

bool is_expired(const TokenSet& set) { return is_expired(set, unix_seconds_now()); }

AuthState auth_state(const std::optional<TokenSet>& session) {
  if (!session) return {};
  return {true, session->email};
}

}  // namespace kelvra::records
