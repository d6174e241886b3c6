#include "records/sign_in.hpp"

#include <chrono>
#include <utility>

#include "core/clock.hpp"

namespace kelvra::records {

namespace {

// Stored sets come from a file and token responses from the network: their numbers may be
// anything a signed 64-bit integer holds, so the deadline is computed wider than that.
__extension__ using Wide = __int128;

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
  const Wide deadline = Wide{set.obtained_at} + Wide{*set.expires_in} - Wide{kTokenExpiryMarginSeconds};
  return Wide{now_unix_seconds} >= deadline;
}

bool is_expired(const TokenSet& set) { return is_expired(set, unix_seconds_now()); }

AuthState auth_state(const std::optional<TokenSet>& session) {
  if (!session) return {};
  return {true, session->email};
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::TokenSet)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::TokenResponse)
