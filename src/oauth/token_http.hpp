#pragma once
// The token endpoint's requests: one form POST through libcurl, blocking, with a time limit.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>
#include "core/error.hpp"

namespace kelvra::oauth {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// POSTs the fields as application/x-www-form-urlencoded, in their order. The answer whatever
// its status; the client's error text when the request itself failed (connection, name,
// TLS, the time limit). Redirects are not followed and only http and https are spoken.
core::TextResult<HttpAnswer> post_form(const std::string& url, const FormFields& fields,
                                                 std::chrono::milliseconds limit);

}  // namespace kelvra::oauth
