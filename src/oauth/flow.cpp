/*
 * Builds the sign-in and sign-out URLs and runs the two token grants against the configured
 * service. Both grants post a form to the same token endpoint, pass the answer through one reader
 * that sorts failures into error kinds, and turn a good response into a token set with the email
 * taken from its identity token. No state is kept here; the caller carries the verifier, redirect
 * URI and refresh token between steps.
 */
#include "core/error.hpp"
#include "oauth/flow.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "json/reader.hpp"
#include "oauth/pkce.hpp"
#include "oauth/token_http.hpp"

namespace kelvra::oauth {
namespace {

std::string endpoint(const SignInConfig& config, std::string_view path) { return config.base_url + std::string(path); }

// Transport failure, or the answer's body read as a token response.
std::expected<records::TokenResponse, AuthError> read_answer(const core::TextResult<HttpAnswer>& answer,
                                                             bool refresh) {
  // No answer at all is a Network error for both grants; the refresh flag matters only for an
  // answer with a bad status.
  if (!answer) return std::unexpected(AuthError::network(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    const auto status = static_cast<std::uint16_t>(answer->status);
    std::string body = core::to_valid_utf8(answer->body);
    // The status goes into the text here, as in "HTTP 400: ...", and the error's status() stays 0.
    if (refresh) return std::unexpected(AuthError::refresh_failed(fmt::format("HTTP {}: {}", status, body)));
    return std::unexpected(AuthError::http(status, std::move(body)));
  }
  auto response = json::from_text<records::TokenResponse>(answer->body);
  if (!response) return std::unexpected(AuthError::parse(response.error()));
  return std::move(*response);
}

}  // namespace

std::string authorization_url(const SignInConfig& config, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge) {
  // Each value is encoded by itself, as a "&" inside one would otherwise start a new parameter.
  // S256 has to match how the challenge was made, which is SHA-256 in code_challenge.
  return fmt::format("{}?client_id={}&response_type=code&redirect_uri={}&scope={}&state={}&code_challenge={}"
                     "&code_challenge_method=S256",
                     endpoint(config, kAuthorizePath), url_encode(kClientId), url_encode(redirect_uri),
                     url_encode(kScope), url_encode(state), url_encode(challenge));
}

std::string end_session_url(const SignInConfig& config, const std::optional<std::string>& id_token) {
  std::string url = endpoint(config, kEndSessionPath) + "?client_id=" + url_encode(kClientId);
  // Encoded: a token is base64url with dots, but what was stored is not ours to trust.
  if (id_token && !id_token->empty()) url += "&id_token_hint=" + url_encode(*id_token);
  return url;
}

std::string_view without_query(std::string_view url) { return url.substr(0, url.find('?')); }

std::optional<std::string> email_claim(std::string_view id_token) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  // For "h.p.s" this leaves "p.s", and the next cut leaves "p"; without a second dot the rest is
  // taken whole.
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  const auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("email");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

TokenSet email_from_id_token(const records::TokenResponse& response, std::optional<std::string> fallback_refresh) {
  std::optional<std::string> email;
  // An identity token that cannot be read only leaves the email empty; it does not fail the grant.
  if (response.id_token) email = email_claim(*response.id_token);
  return records::token_set_from_response(response, std::move(fallback_refresh), std::move(email));
}

std::expected<TokenSet, AuthError> exchange_code(const SignInConfig& config, std::string_view code,
                                                 std::string_view redirect_uri, std::string_view verifier) {
  // The redirect URI must be the one sent in the authorization URL, and the verifier the one whose
  // challenge went with it, or the service refuses the code.
  const FormFields form = {
      {"grant_type", "authorization_code"}, {"client_id", std::string(kClientId)},
      {"code", std::string(code)},          {"redirect_uri", std::string(redirect_uri)},
      {"code_verifier", std::string(verifier)},
  };
  auto response = read_answer(post_form(endpoint(config, kTokenPath), form, config.request_limit), false);
  if (!response) return std::unexpected(std::move(response.error()));
  return email_from_id_token(*response, std::nullopt);
}

std::expected<TokenSet, AuthError> refresh_oauth_tokens(const SignInConfig& config, std::string_view refresh_token) {
  const FormFields form = {
      {"grant_type", "refresh_token"},
      {"client_id", std::string(kClientId)},
      {"refresh_token", std::string(refresh_token)},
  };
  auto response = read_answer(post_form(endpoint(config, kTokenPath), form, config.request_limit), true);
  if (!response) return std::unexpected(std::move(response.error()));
  // The token just used is handed on as the fallback, since a refresh answer may leave out a new
  // one.
  return email_from_id_token(*response, std::string(refresh_token));
}

}  // namespace kelvra::oauth
