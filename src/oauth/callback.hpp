#pragma once
// One request that reaches the loopback listener during a sign-in attempt: what it is
// answered and whether it ends the attempt.

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "oauth/auth_error.hpp"

namespace kelvra::oauth {

inline constexpr std::string_view kCallbackPath = "/callback";

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Not the callback (or not one that decides): the listener answers and keeps waiting.
struct KeepWaiting {};

struct CallbackResult {
  HttpReply reply;
  // The authorization code, the error that ends the attempt, or keep waiting.
  std::variant<KeepWaiting, std::string, AuthError> outcome;
};

// One query value: "+" is a blank, "%" and two hexadecimal digits the byte they give, any
// other "%" stays as it is; the bytes are then read as UTF-8 with U+FFFD for ill-formed parts.
std::string decode_query_value(std::string_view raw);

// Pieces split at "&", each at its first "="; pieces without "=" are skipped, keys are kept
// as they are, a later key replaces an earlier one.
std::map<std::string, std::string> parse_query(std::string_view query);

// Only "GET /callback" with a "code" or an "error" decides. A callback whose state is missing
// or differs is answered with the failure page and the attempt keeps waiting for the real one
// (any local process can reach the port); with the right state, "error" ends the attempt as
// denied (it wins over "code"), else the code is the result.
CallbackResult handle_oauth_callback(std::string_view method, std::string_view target,
                                     std::string_view expected_state);

// The pages the browser shows.
std::string_view signed_in_page();
std::string_view sign_in_failed_page();

}  // namespace kelvra::oauth
