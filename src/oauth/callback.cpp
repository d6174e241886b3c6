/*
 * Decides what one loopback request means for a running sign-in attempt and what the browser gets
 * back. The target is split at its query, the query is cut into decoded pairs, and the pairs are
 * judged in a fixed order: is this a deciding callback, does its state match, then error before
 * code. The result joins an HTTP reply with an outcome, and nothing is kept between calls.
 */
#include "oauth/callback.hpp"

#include <algorithm>

#include "download/http_client.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "oauth/flow.hpp"

namespace kelvra::oauth {
namespace {

constexpr std::string_view kSignedInPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Nuvrel Kelvra</title></head><body style="
    "\"font-family:system-ui;text-align:center;padding-top:80px;color:#222\""
    "><h2>You're signed in.</h2><p>You can close this window and return to Nuvrel Kelvra.</p></body></html>";

constexpr std::string_view kSignInFailedPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Nuvrel Kelvra</title></head><body style="
    "\"font-family:system-ui;text-align:center;padding-top:80px;color:#222\""
    "><h2>Sign-in did not complete.</h2><p>You can close this window and return to Nuvrel Kelvra.</p></body></html>";

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Compares without stopping at the first difference, so the time taken says nothing about
// how much of a guessed state was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and are never cleared: 'a' against 'c' leaves 2, whatever
  // follows.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

HttpReply ok_reply() { return {200, "text/plain; charset=utf-8", "ok"}; }

}  // namespace

std::string_view signed_in_page() { return kSignedInPage; }
std::string_view sign_in_failed_page() { return kSignInFailedPage; }

std::string decode_query_value(std::string_view raw) {
  // A "+" is a blank in a query value; a "%2B" decodes to "+" after that.
  std::string plus_as_blank(raw);
  std::ranges::replace(plus_as_blank, '+', ' ');
  return core::to_valid_utf8(download::percent_decode(plus_as_blank));
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  // The bound includes size(), so an empty query or a trailing "&" gives one last empty piece,
  // which is skipped for having no "="; start then becomes size() + 1 and the loop ends.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      // Decoding comes after the split, so "a=x%26y" stays one pair with the value "x&y".
      pairs.insert_or_assign(std::string(piece.substr(0, eq)), decode_query_value(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

CallbackResult handle_oauth_callback(std::string_view method, std::string_view target,
                                     std::string_view expected_state) {
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  if (method != "GET" || path != kCallbackPath || mark == std::string_view::npos) return {ok_reply(), KeepWaiting{}};
  const auto query = parse_query(target.substr(mark + 1));
  const auto code = query.find("code");
  const auto error = query.find("error");
  if (code == query.end() && error == query.end()) return {ok_reply(), KeepWaiting{}};

  const auto state = query.find("state");
  // Judged before the error is acted on, so a denial without the right state cannot end the
  // attempt.
  if (state == query.end() || !same_secret(state->second, expected_state)) {
    core::log_warn(kFlowTarget, "[oauth] sign-in callback with a missing or wrong state ignored; still waiting");
    return {{400, std::string(kHtml), std::string(kSignInFailedPage)}, KeepWaiting{}};
  }
  if (error != query.end()) {
    return {{200, std::string(kHtml), std::string(kSignInFailedPage)}, AuthError::denied(error->second)};
  }
  // The code iterator is valid here: at least one of the two was found above, and it was not the
  // error.
  return {{200, std::string(kHtml), std::string(kSignedInPage)}, code->second};
}

}  // namespace kelvra::oauth
