#pragma once
// The sign-in's error: what went wrong, with the text that commands answer and log lines show.

#include <cstdint>
#include <string>

namespace kelvra::oauth {

class AuthError {
 public:
  enum class Kind : std::uint8_t {
    Network,
    Http,
    StateMismatch,
    Denied,
    Timeout,
    RefreshFailed,
    Listener,
    SessionCache,
    Parse,
  };

  static AuthError network(std::string detail) { return {Kind::Network, std::move(detail)}; }
  static AuthError http(std::uint16_t status, std::string body) { return {Kind::Http, std::move(body), status}; }
  static AuthError state_mismatch() { return {Kind::StateMismatch, {}}; }
  static AuthError denied(std::string value) { return {Kind::Denied, std::move(value)}; }
  static AuthError timeout() { return {Kind::Timeout, {}}; }
  static AuthError refresh_failed(std::string detail) { return {Kind::RefreshFailed, std::move(detail)}; }
  static AuthError listener(std::string detail) { return {Kind::Listener, std::move(detail)}; }
  static AuthError session_cache(std::string detail) { return {Kind::SessionCache, std::move(detail)}; }
  static AuthError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // The detail text (for Http the body, for Denied the callback's error value).
  const std::string& detail() const { return detail_; }
  std::uint16_t status() const { return status_; }

  // "Network error: ...", "HTTP 400: ...", "Sign-in timed out — please try again", ...
  std::string display() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  AuthError(Kind kind, std::string detail, std::uint16_t status = 0)
      : kind_(kind), detail_(std::move(detail)), status_(status) {}

  Kind kind_;
  std::string detail_;
  std::uint16_t status_;
};

}  // namespace kelvra::oauth
