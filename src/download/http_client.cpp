/*
 * Performs one blocking HTTP exchange through libcurl and passes the answer's body to the caller
 * piece by piece, with text helpers for addresses and status codes beside it. Calls into libcurl
 * go through one table of functions that is filled on first use, and send_streamed and parse_url
 * ask whether that table is available before they use it. During a transfer the write and progress
 * callbacks share one StreamedTransfer on send_streamed's stack. Its stopped flag lets
 * send_streamed tell a stop the caller wanted from a transfer that failed.
 */
#include "core/error.hpp"
#include "download/http_client.hpp"

#include "download/curl_calls.hpp"


#include <algorithm>
#include <cctype>
#include <memory>

namespace kelvra::download {
namespace {

// Lives on send_streamed's stack for the length of one transfer and is reached by the callbacks
// through their void pointer; it owns neither the request nor the handle.
struct StreamedTransfer {
  const StreamedRequest* request = nullptr;
  CURL* curl = nullptr;
  bool stopped = false;
};

// The flag latches: once should_stop has answered true it is not asked again, so a later false
// cannot revive the transfer. An empty should_stop never stops anything.
bool asked_to_stop(StreamedTransfer& t) {
  if (!t.stopped && t.request->should_stop && t.request->should_stop()) t.stopped = true;
  return t.stopped;
}

// libcurl takes a return value other than the byte count as a failed write and ends the transfer.
// With no on_body the bytes are counted as taken and dropped.
std::size_t on_streamed_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<StreamedTransfer*>(user);
  const std::size_t n = size * count;
  if (asked_to_stop(t)) return CURL_WRITEFUNC_ERROR;
  if (!t.request->on_body) return n;
  long status = 0;
  // The status is already known here, because libcurl delivers body bytes after the answer's head.
  detail::libcurl().curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!t.request->on_body(status, std::string_view(data, n))) {
    // Records that the caller refused the piece; otherwise send_streamed would see only a write
    // error and report a broken body.
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A non-zero return makes libcurl abort the transfer. It calls this while the connection is idle
// too, which is how a stop takes effect when no data arrives.
int on_streamed_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return asked_to_stop(*static_cast<StreamedTransfer*>(user)) ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { detail::libcurl().curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { detail::libcurl().curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { detail::libcurl().curl_url_cleanup(u); }
};

// libcurl allocates the text, so it is copied and then released with curl_free. A part that is
// absent gives an error code and comes out as an empty string, the same as an empty part.
std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (detail::libcurl().curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  detail::libcurl().curl_free(text);
  return out;
}

}  // namespace

namespace detail {
// The local static is initialised once even when several threads arrive together; the others wait
// until loading is done. A failed load is kept as well, so it is not tried again.
const CurlCalls& libcurl() {
  static const CurlCalls calls = [] {
    CurlCalls c;
    if (c.open("libcurl", {"libcurl.so.4"})) {
      KELVRA_CURL_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    // libcurl's process-wide set-up, done once before the first client is made.
    if (c.error.empty()) c.curl_global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return calls;
}

}  // namespace detail

std::expected<long, StreamedError> send_streamed(const StreamedRequest& request) {
  if (const std::string& missing = detail::libcurl().unavailable(); !missing.empty()) {
    return std::unexpected(StreamedError{StreamedFailure::Build, missing, 0});
  }
  std::unique_ptr<CURL, EasyDeleter> easy(detail::libcurl().curl_easy_init());
  if (!easy) return std::unexpected(StreamedError{StreamedFailure::Build, "could not create an HTTP client", 0});
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // Appending to a null list starts one, and a failed append returns null and leaves the existing
  // list intact, still owned by headers.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = detail::libcurl().curl_slist_append(headers.get(), line.c_str());
    // After the first line, curl_slist_append returns the same head pointer that headers already
    // holds. Ownership is released first because reset alone would free the list it is about to
    // keep.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    // libcurl drops a header written with nothing after its colon; "Name;" sends it empty.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(StreamedError{StreamedFailure::Build, "could not build the request headers", 0});
    }
  }
  // No "100 Continue" round trip before the body.
  if (!add_header("Expect:")) {
    return std::unexpected(StreamedError{StreamedFailure::Build, "could not build the request headers", 0});
  }

  StreamedTransfer t;
  t.request = &request;
  t.curl = easy.get();
  // Starts zeroed so that an empty first character later means libcurl left no detailed message.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  detail::libcurl().curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  detail::libcurl().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  detail::libcurl().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // requests run on several threads.
  detail::libcurl().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as no limit at all, so a zero total_limit removes the bound instead of failing
  // at once.
  detail::libcurl().curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  if (request.method == "GET") {
    detail::libcurl().curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    detail::libcurl().curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes, which would otherwise end it early.
    // POSTFIELDS keeps only the pointer, so request.body must stay unchanged until the transfer
    // ends; the blocking call sees to its lifetime.
    detail::libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    detail::libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    // Replaces only the verb on the request line: "PUT" still sends the body the way a POST does.
    if (request.method != "POST") detail::libcurl().curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  detail::libcurl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  detail::libcurl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_streamed_write);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_streamed_progress);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The progress callback is off by default; without this line should_stop would be asked only
  // when body bytes arrive.
  detail::libcurl().curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  detail::libcurl().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode done = detail::libcurl().curl_easy_perform(c);
  long status = 0;
  detail::libcurl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the result code, because a stop also makes curl_easy_perform return an error and
  // would otherwise be reported as Send or Body.
  if (t.stopped) return std::unexpected(StreamedError{StreamedFailure::Stopped, {}, status});
  if (done != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(detail::libcurl().curl_easy_strerror(done));
    // A status of 0 means no answer head was read. A refused connection gives Send with 0, while a
    // time limit hit midway through a 200 answer gives Body with 200.
    return std::unexpected(
        StreamedError{status != 0 ? StreamedFailure::Body : StreamedFailure::Send, std::move(text), status});
  }
  return status;
}

// Written here rather than asked of libcurl (which writes the same): they need no library opened.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be negative for bytes above 127, and shifting it would index outside kHex.
    // As unsigned, byte 0xC3 gives the digits C and 3, so "%C3".
    const auto byte = static_cast<unsigned char>(ch);
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  const auto hex_value = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test lets both digits be read safely: in "%41" the last index, 2, is below the
    // size 3, while the "%" of "100%" is copied as it stands.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits, so a decoded "%" is not read again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  std::ranges::transform(h, h.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  std::size_t i = 0;
  std::string first;
  // The bound includes h.size() so that an empty host, or the empty part after a trailing dot as
  // in "127.0.0.1.", is seen and rejected.
  while (i <= h.size()) {
    const std::size_t dot = std::min(h.find('.', i), h.size());
    const std::string_view part(h.data() + i, dot - i);
    // The order matters: std::stoi throws on text without digits and on overflow, so it runs only
    // on one to three digits.
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0) first = std::string(part);
    ++parts;
    i = dot + 1;
  }
  // Requiring four parts turns down short forms such as "127.1".
  return parts == 4 && first == "127";
}

core::TextResult<UrlParts> parse_url(const std::string& url) {
  if (const std::string& missing = detail::libcurl().unavailable(); !missing.empty()) return std::unexpected(missing);
  std::unique_ptr<CURLU, UrlDeleter> u(detail::libcurl().curl_url());
  if (!u) return std::unexpected(std::string("could not read the address"));
  if (const CURLUcode rc = detail::libcurl().curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid address: ") + detail::libcurl().curl_url_strerror(rc));
  }
  UrlParts parts;
  parts.scheme = url_part(u.get(), CURLUPART_SCHEME);
  std::ranges::transform(parts.scheme, parts.scheme.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  parts.host = url_part(u.get(), CURLUPART_HOST);
  // Read before the parts are cleared below; a user name or a password alone is enough.
  parts.has_credentials = !url_part(u.get(), CURLUPART_USER).empty() || !url_part(u.get(), CURLUPART_PASSWORD).empty();
  detail::libcurl().curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  detail::libcurl().curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  detail::libcurl().curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  parts.without_credentials = url_part(u.get(), CURLUPART_URL);
  return parts;
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace kelvra::download
