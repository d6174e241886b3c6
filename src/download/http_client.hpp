#pragma once
// One HTTP request through libcurl whose answer body is handed over piece by piece as it
// arrives, for answers that are streams rather than files (server-sent events). Blocking:
// callers run it on the blocking pool. Only http and https are spoken, redirects are not
// followed, certificates are checked, and one time limit bounds the whole exchange, from the
// connection to the end of the body.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "core/error.hpp"

namespace kelvra::download {

struct StreamedRequest {
  std::string method = "POST";  // "POST" sends `body`; "GET" sends nothing
  std::string url;
  // Sent in this order, each as "Name: value".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds total_limit{std::chrono::seconds(300)};
  // Each piece of the body as it arrives, with the answer's status; returning false
  // abandons the transfer (the result is then Stopped).
  std::function<bool(long status, std::string_view bytes)> on_body;
  // Asked while the transfer waits and before each piece is handed over; true abandons
  // the transfer (Stopped), also while no byte is arriving.
  std::function<bool()> should_stop;
};

enum class StreamedFailure : std::uint8_t {
  Build,    // no client could be made
  Send,     // no answer head: address refused, connection, TLS, the time limit
  Body,     // the head came, the body broke off (connection, the time limit)
  Stopped,  // on_body or should_stop asked to stop
};

struct StreamedError {
  StreamedFailure kind = StreamedFailure::Send;
  std::string message;  // the client's description (empty for Stopped)
  long status = 0;      // the answer's status when its head had come
};

// Runs the request; the answer's status when the body was read to its end, whatever the
// status is.
std::expected<long, StreamedError> send_streamed(const StreamedRequest& request);

// The standard reason phrase of a status code ("Unauthorized" for 401); empty for a code
// that has none.
std::string_view reason_phrase(long status);

// Whether a URL's host is a loopback address: "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

// The parts of an absolute URL, as libcurl reads it (no scheme is guessed).
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 literals with their brackets
  bool has_credentials = false;     // a "user:password@" part is there
  std::string without_credentials;  // the URL (as libcurl writes it) with that part left out
};
core::TextResult<UrlParts> parse_url(const std::string& url);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX": a text
// that may be placed in a path segment or a query value without changing the address.
std::string percent_encode(std::string_view text);
// Every "%XX" with two hexadecimal digits as its byte (control bytes and NUL included); a "%"
// without them stays as it is. A "+" stays a "+".
std::string percent_decode(std::string_view text);

}  // namespace kelvra::download
