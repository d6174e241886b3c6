#pragma once
// The sign-in flow's fixed values, the URLs it builds, and the two token grants.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/auth_error.hpp"
#include "oauth/token_set.hpp"

namespace kelvra::oauth {

inline constexpr std::string_view kFlowTarget = "nuvrel_kelvra::oauth::flow";

inline constexpr std::string_view kClientId = "nuvrel-kelvra";
inline constexpr std::string_view kScope = "openid email profile";
// The sign-in service's HTTPS origin; the endpoints are its paths below.
inline constexpr std::string_view kSignInBaseUrl = "https://accounts.nuvrel.com";
inline constexpr std::string_view kAuthorizePath = "/auth";
inline constexpr std::string_view kTokenPath = "/token";
inline constexpr std::string_view kEndSessionPath = "/session/end";
inline constexpr std::chrono::seconds kTokenRequestLimit{30};

struct SignInConfig {
  std::string base_url = std::string(kSignInBaseUrl);
  std::chrono::milliseconds request_limit = kTokenRequestLimit;
  std::chrono::nanoseconds callback_wait = std::chrono::seconds(300);
};

std::string authorization_url(const SignInConfig& config, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge);
// The end-session endpoint with the client, and the identity token as a hint when there is one.
std::string end_session_url(const SignInConfig& config, const std::optional<std::string>& id_token);
// The URL up to its query: what may be logged of a URL that carries the state or a token.
std::string_view without_query(std::string_view url);

// The identity token's "email" claim (its payload read as JSON, unsigned as it comes straight
// from the token endpoint); nothing when anything on the way fails or it is not a string.
std::optional<std::string> email_claim(std::string_view id_token);
// The set built from a token response now, the refresh token inherited when it has none.
TokenSet email_from_id_token(const records::TokenResponse& response, std::optional<std::string> fallback_refresh);

// The authorization-code grant. Blocking (run on the blocking pool).
std::expected<TokenSet, AuthError> exchange_code(const SignInConfig& config, std::string_view code,
                                                 std::string_view redirect_uri, std::string_view verifier);
// The refresh grant; a non-2xx answer is RefreshFailed. Blocking.
std::expected<TokenSet, AuthError> refresh_oauth_tokens(const SignInConfig& config, std::string_view refresh_token);

}  // namespace kelvra::oauth
