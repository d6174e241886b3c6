/*
 * Sends an ordered list of key/value pairs as one form-encoded POST and collects the whole reply
 * in memory, treating any HTTP status as an answer and only a failed transfer as an error.
 */
#include "core/error.hpp"
#include "oauth/token_http.hpp"

#include "download/http_client.hpp"
#include "oauth/pkce.hpp"

namespace kelvra::oauth {

core::TextResult<HttpAnswer> post_form(const std::string& url, const FormFields& fields,
                                                 std::chrono::milliseconds limit) {
  download::StreamedRequest request;
  request.method = "POST";
  request.url = url;
  request.total_limit = limit;
  for (const auto& [key, value] : fields) {
    // The body is empty only before the first pair, since even an empty key and value leave "="; a
    // = "x y" and b = "&" give a=x%20y&b=%26.
    if (!request.body.empty()) request.body += '&';
    request.body += url_encode(key);
    request.body += '=';
    request.body += url_encode(value);
  }
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  HttpAnswer answer;
  request.on_body = [&](long, std::string_view bytes) {
    answer.body.append(bytes);
    return true;
  };
  auto status = download::send_streamed(request);
  if (!status) {
    if (status.error().kind == download::StreamedFailure::Build) {
      return std::unexpected(std::string("failed to build OAuth HTTP client"));
    }
    return std::unexpected(std::move(status.error().message));
  }
  answer.status = *status;
  return answer;
}

}  // namespace kelvra::oauth
