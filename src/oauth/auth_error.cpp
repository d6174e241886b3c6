/*
 * Turns an authentication error into one line of text chosen by its kind. The status number
 * appears only for HTTP errors, and the state mismatch and timeout texts are fixed and leave the
 * stored detail out.
 */
#include "oauth/auth_error.hpp"

#include <fmt/format.h>

namespace kelvra::oauth {

std::string AuthError::display() const {
  switch (kind_) {
    case Kind::Network: return "Network error: " + detail_;
    case Kind::Http: return fmt::format("HTTP {}: {}", status_, detail_);
    case Kind::StateMismatch: return "OAuth state mismatch (possible CSRF) \u2014 please retry";
    case Kind::Denied: return "Sign-in was denied: " + detail_;
    case Kind::Timeout: return "Sign-in timed out \u2014 please try again";
    case Kind::RefreshFailed: return "Session refresh failed: " + detail_;
    case Kind::Listener: return "Could not start the local sign-in listener: " + detail_;
    case Kind::SessionCache: return "Session cache error: " + detail_;
    case Kind::Parse: return "Failed to parse response: " + detail_;
  }
  // Reached only when the kind matches none of the cases above.
  return detail_;
}

}  // namespace kelvra::oauth
