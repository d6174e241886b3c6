// The flow's texts and URLs, and the email taken from the identity token.

#include "oauth/flow.hpp"

#include <gtest/gtest.h>

#include "oauth/pkce.hpp"

namespace kelvra::oauth {
namespace {

TEST(AuthErrorText, EachVariantHasItsText) {
  // The details passed in appear unchanged, including a whole JSON body after the HTTP status. The
  // two variants without a detail have fixed texts, and the dashes are compared as UTF-8 bytes.
  const std::pair<AuthError, std::string_view> cases[] = {
      {AuthError::network("no route"), "Network error: no route"},
      {AuthError::http(400, "{\"error\":\"invalid_grant\"}"), "HTTP 400: {\"error\":\"invalid_grant\"}"},
      {AuthError::state_mismatch(), "OAuth state mismatch (possible CSRF) \u2014 please retry"},
      {AuthError::denied("access_denied"), "Sign-in was denied: access_denied"},
      {AuthError::timeout(), "Sign-in timed out \u2014 please try again"},
      {AuthError::refresh_failed("HTTP 401: x"), "Session refresh failed: HTTP 401: x"},
      {AuthError::listener("address in use"), "Could not start the local sign-in listener: address in use"},
      {AuthError::session_cache("EOF while parsing"), "Session cache error: EOF while parsing"},
      {AuthError::parse("missing field"), "Failed to parse response: missing field"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(SignInUrls, AuthorizeAndEndSessionUrlsEncodeEveryValue) {
  SignInConfig config;
  config.base_url = "https://id.example";
  // The redirect URI has its colons and slashes encoded, while the state holds just unreserved
  // characters and passes through as it is. Parameter order is part of the comparison.
  EXPECT_EQ(authorization_url(config, "http://127.0.0.1:4242/callback", "st-_.~", "ch"),
            "https://id.example/auth?client_id=nuvrel-kelvra&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A4242%2Fcallback&scope=openid%20email%20profile&state=st-_.~&code_challenge=ch&code_challenge_method=S256");
  EXPECT_EQ(end_session_url(config, std::nullopt), "https://id.example/session/end?client_id=nuvrel-kelvra");
  // An empty identity token counts as none: the hint is left out instead of being sent without a
  // value.
  EXPECT_EQ(end_session_url(config, std::string()), "https://id.example/session/end?client_id=nuvrel-kelvra");
  // The "&" and "=" inside the token are encoded, so they cannot start a parameter of their own.
  EXPECT_EQ(end_session_url(config, std::string("h.p.s&x=1")),
            "https://id.example/session/end?client_id=nuvrel-kelvra&id_token_hint=h.p.s%26x%3D1");
  EXPECT_EQ(without_query("https://id.example/auth?state=s"), "https://id.example/auth");
}

// Just the middle part is base64url, as that is the part email_claim decodes; the first and last
// parts are plain text and do not affect the result.
std::string id_token(std::string_view payload) { return "hdr." + base64url_encode(payload) + ".sig"; }

TEST(IdToken, TheEmailIsTheStringClaimOfThePayload) {
  // Whatever goes wrong gives no email instead of an error: a claim that is a number, a missing
  // claim, a payload that is an array or not JSON, or a token without dots. A token that ends
  // after its payload is still read.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {id_token(R"({"sub":"1","email":"a@b.c"})"), "a@b.c"},
      {"hdr." + base64url_encode(R"({"email":"x@y.z"})"), "x@y.z"},  // no signature part
      {id_token(R"({"email":7})"), std::nullopt},
      {id_token(R"({"sub":"1"})"), std::nullopt},
      {id_token(R"(["email"])"), std::nullopt},
      {id_token("not json"), std::nullopt},
      {"hdr." + base64url_encode(R"({"email":"a@b.c"} )") + "=.sig", std::nullopt},  // padding is refused
      {"no-dots-at-all", std::nullopt},
  };
  for (const auto& [token, email] : cases) EXPECT_EQ(email_claim(token), email) << token;
}

TEST(IdToken, TheSetKeepsTheOldRefreshTokenWhenTheResponseHasNone) {
  records::TokenResponse response{"at", std::nullopt, id_token(R"({"email":"a@b.c"})"), 3600};
  // The response carries no refresh token, so the one passed in is kept; losing it would leave the
  // session with nothing to refresh with.
  const auto set = email_from_id_token(response, std::string("old-rt"));
  EXPECT_EQ(set.refresh_token, "old-rt");
  EXPECT_EQ(set.email, "a@b.c");
  EXPECT_EQ(set.expires_in, 3600);
  // A refresh token in the response replaces the old one, even though the old one is passed in
  // again.
  response.refresh_token = "new-rt";
  EXPECT_EQ(email_from_id_token(response, std::string("old-rt")).refresh_token, "new-rt");
  // Without an identity token the set is still built, just with no email.
  EXPECT_EQ(email_from_id_token(records::TokenResponse{"at", {}, {}, {}}, std::nullopt).email, std::nullopt);
}

}  // namespace
}  // namespace kelvra::oauth
