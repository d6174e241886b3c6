// Small answers kept in memory: the kinds of failure a caller tells apart.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "download/download.hpp"
#include "support/loopback_http_server.hpp"

using namespace std::chrono_literals;

namespace kelvra::download {
namespace {
using testing::HttpRoute;
using testing::LoopbackHttpServer;

// Drives get_text against a loopback server, first for a plain 200 answer and then through a table
// of requests that must fail, checking which ErrorKind comes back. Routes are registered up front
// and shared by the whole test, so the delayed one has to stay last in the table.
TEST(GetText, AnswersAndTheirFailures) {
  LoopbackHttpServer server;
  // The request passes the value "x y" unescaped; the route spells the query as it should arrive,
  // with the space as '+' and the pairs in order.
  server.route("/list?a=1&b=x+y", HttpRoute{200, "OK", "[1]", std::nullopt});
  server.route("/gone", HttpRoute{404, "Not Found", "no", std::nullopt});
  // Announces 100 bytes but sends one, so the status is fine and the failure comes while reading
  // the body.
  server.route("/cut", HttpRoute{200, "OK", "[", 100});
  server.route("/slow", HttpRoute{200, "OK", "[]", std::nullopt});
  // Longer than the 1s each failing request is given below, so this answer comes too late.
  server.delay("/slow", 3s);

  TextRequest list{server.base_url() + "/list", {{"a", "1"}, {"b", "x y"}}, 2s};
  auto ok = get_text(list);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "[1]");

  struct Case {
    std::string url;
    ErrorKind kind;
    std::string display;  // empty: not compared
  };
  const Case cases[] = {
      {server.base_url() + "/gone", ErrorKind::HttpStatus, "HTTP 404 Not Found"},
      {server.base_url() + "/cut", ErrorKind::Body, ""},
      {"http://example.com/list", ErrorKind::BadUrl, "only https downloads are allowed: http://example.com/list"},
      {"ftp://127.0.0.1/list", ErrorKind::BadUrl, ""},
      {"not a url", ErrorKind::BadUrl, ""},
      // Last: the server answers one connection at a time.
      {server.base_url() + "/slow", ErrorKind::Send, ""},
  };
  for (const Case& c : cases) {
    auto r = get_text(TextRequest{c.url, {}, 1s});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display) << c.url;
    }
  }
}

}  // namespace
}  // namespace kelvra::download
