#pragma once
// The sign-in records: the token endpoint's answer (read only), the token set the system
// keeps (in memory and, enciphered, in the session cache) and the small sign-in state that
// commands answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace kelvra::records {

// The body of the token endpoint's answer, for the authorization-code and refresh grants
// alike. Members such as "token_type" or "scope" are skipped.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> expires_in;  // seconds

  bool operator==(const TokenResponse&) const = default;
};

// Always written with its six members, absent ones as null.
struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> email;  // the identity token's "email" claim, when a string
  std::int64_t obtained_at = 0;      // Unix time in whole seconds (UTC)
  std::optional<std::int64_t> expires_in;  // seconds

  bool operator==(const TokenSet&) const = default;
};

struct AuthState {
  bool authenticated = false;
  std::optional<std::string> email;

  bool operator==(const AuthState&) const = default;
};

// How long before its stated end an access token already counts as expired.
inline constexpr std::int64_t kTokenExpiryMarginSeconds = 60;

// The current Unix time in whole seconds, from the process clock.
std::int64_t unix_seconds_now();

// A set built from a token response at the process clock's current time: the access and
// identity tokens and the lifetime copied; the refresh token copied, or `inherited_refresh`
// (the previous set's) when the response carries none; the email as the caller derived it
// from the identity token.
TokenSet token_set_from_response(const TokenResponse& response, std::optional<std::string> inherited_refresh,
                                 std::optional<std::string> email);

// Expired once the current Unix time reaches obtained_at + expires_in - 60; a set without
// a lifetime never expires.
bool is_expired(const TokenSet& set, std::int64_t now_unix_seconds);
bool is_expired(const TokenSet& set);  // at the process clock's current time

// The state answered for the set held in memory (none: not signed in).
AuthState auth_state(const std::optional<TokenSet>& session);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::TokenResponse> {
  using R = kelvra::records::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields = std::tuple{
      json::required("access_token", &R::access_token),
      json::optional("refresh_token", &R::refresh_token),
      json::optional("id_token", &R::id_token),
      json::optional("expires_in", &R::expires_in),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::TokenSet> {
  using R = kelvra::records::TokenSet;
  static constexpr std::string_view name = "TokenSet";
  static constexpr auto fields = std::tuple{
      json::required("access_token", &R::access_token),
      json::optional("refresh_token", &R::refresh_token),
      json::optional("id_token", &R::id_token),
      json::optional("email", &R::email),
      json::required("obtained_at", &R::obtained_at),
      json::optional("expires_in", &R::expires_in),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::AuthState> {
  using R = kelvra::records::AuthState;
  static constexpr std::string_view name = "AuthState";
  static constexpr auto fields = std::tuple{
      json::required("authenticated", &R::authenticated),
      json::required("email", &R::email),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::TokenSet)
KELVRA_JSON_CODEC_EXTERN(kelvra::records::TokenResponse)
