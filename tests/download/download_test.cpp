#include "download/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_http_server.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::download {
namespace {
namespace fs = std::filesystem;
using testing::HttpRoute;
using testing::LoopbackHttpServer;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the target may be in the folder afterwards: no temporary left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// sha256("hello")
Request request(std::string url, fs::path target) {
  Request r;
  r.url = std::move(url);
  r.target = std::move(target);
  return r;
}

constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(Download, WritesTheBodyAndReportsProgress) {
  LoopbackHttpServer server;
  server.route("/f.bin", HttpRoute{200, "OK", "hello", std::nullopt});
  TempDir dir;
  std::uint64_t last = 0;
  Request r = request(server.base_url() + "/f.bin", dir.path() / "sub" / "f.bin");
  r.user_agent = "Agent/1";
  r.sha256 = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";
  r.expected_size = 5;
  r.on_progress = [&](std::uint64_t got, std::optional<std::uint64_t>) { last = got; };
  std::string checked;
  r.check = [&](const fs::path& body) -> std::optional<std::string> {
    checked = read_file(body);
    return std::nullopt;
  };
  ASSERT_TRUE(fetch_file(r).has_value());
  EXPECT_EQ(checked, "hello") << "the whole body is checked before it is put in place";
  EXPECT_EQ(read_file(r.target), "hello");
  EXPECT_EQ(last, 5u);
  EXPECT_EQ(server.user_agents(), std::vector<std::string>{"Agent/1"});
  EXPECT_EQ(names_in(r.target.parent_path()), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(sha256_file(r.target).value(), kHelloSha);
}

// Every failed download leaves the old file as it was (or no file) and no temporary.
TEST(Download, FailuresLeaveNothingAndKeepTheOldFile) {
  struct Case {
    const char* name;
    HttpRoute route;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    ErrorKind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"404", {404, "Not Found", "<html>error page</html>", std::nullopt}, {}, {}, ErrorKind::HttpStatus,
       "HTTP 404 Not Found"},
      {"500 empty", {500, "Internal Server Error", "", std::nullopt}, {}, {}, ErrorKind::HttpStatus,
       "HTTP 500 Internal Server Error"},
      {"truncated", {200, "OK", "hel", 5}, {}, {}, ErrorKind::Body, ""},
      {"size", {200, "OK", "hello", std::nullopt}, 6, {}, ErrorKind::Body,
       "received 5 bytes, expected 6"},
      {"digest", {200, "OK", "hellp", std::nullopt}, {}, kHelloSha, ErrorKind::Body, ""},
      {"format", {200, "OK", "<html>not a model</html>", std::nullopt}, {}, {}, ErrorKind::Body,
       "not a model file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.route("/m", c.route);
    TempDir dir;
    for (bool existing : {false, true}) {
      const fs::path target = dir.path() / "m.onnx";
      if (existing) std::ofstream(target) << "old";
      Request r = request(server.base_url() + "/m", target);
      r.expected_size = c.size;
      r.sha256 = c.sha;
      r.check = [](const fs::path& body) -> std::optional<std::string> {
        if (read_file(body).starts_with("<html>")) return "not a model file";
        return std::nullopt;
      };
      auto res = fetch_file(r);
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().kind, c.kind);
      if (!c.display.empty()) {
        EXPECT_EQ(res.error().display(), c.display);
      }
      if (existing) {
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.onnx"});
      } else {
        EXPECT_TRUE(names_in(dir.path()).empty());
      }
    }
  }
}

// A body is stopped as soon as it passes the size it may have, and a size the folder has no
// room for is refused before anything is written: a server cannot fill the disk.
TEST(Download, BodiesAreBoundedAndNeedTheRoomTheyAnnounce) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string endless(3 * kMiB, 'x');
  constexpr std::uint64_t kTerabyte = 1'000'000'000'000;
  struct Case {
    const char* name;
    HttpRoute route;
    bool chunked;
    std::optional<std::uint64_t> expected;
    std::uint64_t limit;
    ErrorKind kind;
    std::string display_start;
    bool requested;
  };
  const Case cases[] = {
      {"longer than expected", {200, "OK", endless, std::nullopt}, true, kMiB, kDefaultSizeLimit, ErrorKind::Body,
       "the body is longer than 1048576 bytes", true},
      {"no size known: the limit", {200, "OK", endless, std::nullopt}, true, std::nullopt, kMiB, ErrorKind::Body,
       "the body is longer than 1048576 bytes", true},
      {"announced terabyte", {200, "OK", "hel", kTerabyte}, false, std::nullopt, kDefaultSizeLimit, ErrorKind::Io,
       "not enough free space: 1000000000000 bytes needed, ", true},
      {"expected terabyte", {200, "OK", "hel", std::nullopt}, false, kTerabyte, kDefaultSizeLimit, ErrorKind::Io,
       "not enough free space: 1000000000000 bytes needed, ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.route("/big", c.route);
    if (c.chunked) server.chunked("/big");
    TempDir dir;
    Request r = request(server.base_url() + "/big", dir.path() / "big.bin");
    r.expected_size = c.expected;
    r.size_limit = c.limit;
    const auto res = fetch_file(r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, c.kind);
    EXPECT_TRUE(res.error().display().starts_with(c.display_start)) << res.error().display();
    EXPECT_LE(res.error().received, kMiB);
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(!server.requests().empty(), c.requested);
  }
}

// A body of no known size has the folder's room checked as it grows: it stops while the
// folder still has what it must keep free, and leaves nothing behind.
TEST(Download, ABodyOfUnknownSizeStopsBeforeTheDiskFills) {
  constexpr std::uint64_t kMiB = 1 << 20;
  LoopbackHttpServer server;
  server.route("/endless", HttpRoute{200, "OK", std::string(16 * kMiB, 'x'), std::nullopt});
  server.chunked("/endless");
  TempDir dir;
  Request r = request(server.base_url() + "/endless", dir.path() / "big.bin");
  const auto available = fs::space(dir.path()).available;
  ASSERT_GT(available, 8 * kMiB);
  // As if the disk had 4 MiB left for it.
  r.keep_free = available - 4 * kMiB;
  const auto res = fetch_file(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Io);
  EXPECT_TRUE(res.error().display().starts_with("not enough free space: ")) << res.error().display();
  ASSERT_TRUE(res.error().io);
  EXPECT_EQ(res.error().io->kind(), core::IoErrorKind::StorageFull);
  EXPECT_TRUE(names_in(dir.path()).empty());

  // With the room it needs, the same body is taken whole.
  r.keep_free = 0;
  ASSERT_TRUE(fetch_file(r).has_value());
  EXPECT_EQ(fs::file_size(r.target), 16 * kMiB);
}

// A body whose end the answer does not mark (no Content-Length, no chunks) reads the same
// whether the connection closed at its end or in its middle: it is taken only when a size or
// a SHA-256 can tell; a marked end (chunks) needs neither.
TEST(Download, AnUnmarkedBodyEndNeedsASizeOrDigest) {
  struct Case {
    const char* name;
    bool unframed;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    bool accepted;
  };
  const Case cases[] = {
      {"unmarked, nothing to check", true, {}, {}, false},
      {"unmarked, size", true, 5, {}, true},
      {"unmarked, digest", true, {}, kHelloSha, true},
      {"chunked, nothing to check", false, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.route("/f", HttpRoute{200, "OK", "hello", std::nullopt});
    if (c.unframed) server.unframed("/f");
    else server.chunked("/f");
    TempDir dir;
    Request r = request(server.base_url() + "/f", dir.path() / "f.bin");
    r.expected_size = c.size;
    r.sha256 = c.sha;
    const auto res = fetch_file(r);
    EXPECT_EQ(res.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(read_file(r.target), "hello");
    } else {
      EXPECT_EQ(res.error().kind, ErrorKind::Body);
      EXPECT_EQ(res.error().display(),
                "the server did not mark the end of the body, and there is no size or SHA-256 to check it against");
      EXPECT_TRUE(names_in(dir.path()).empty());
    }
  }
}

// A stop asked for once the last byte is in (while the file is checked) still wins: the old
// file stays and the new one never lands.
TEST(Download, AStopAfterTheLastByteKeepsTheFileOutOfPlace) {
  LoopbackHttpServer server;
  server.route("/m", HttpRoute{200, "OK", "hello", std::nullopt});
  TempDir dir;
  const fs::path target = dir.path() / "m.onnx";
  std::ofstream(target) << "old";
  std::atomic<bool> stop{false};
  Request r = request(server.base_url() + "/m", target);
  r.should_stop = [&] { return stop.load(); };
  r.check = [&](const fs::path&) -> std::optional<std::string> {
    stop = true;
    return std::nullopt;
  };
  const auto res = fetch_file(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.onnx"});
}

// A stop that meets the new file just renamed into place takes it out again and puts back
// the file it replaced; a rename that fails puts it back too.
TEST(Download, AStopDuringTheRenamePutsTheReplacedFileBack) {
  LoopbackHttpServer server;
  server.route("/m", HttpRoute{200, "OK", "hello", std::nullopt});
  TempDir dir;
  const fs::path target = dir.path() / "m.onnx";
  std::ofstream(target) << "old";
  std::atomic<bool> checked{false};
  std::atomic<int> asked_after_check{0};
  Request r = request(server.base_url() + "/m", target);
  r.check = [&](const fs::path&) -> std::optional<std::string> {
    checked = true;
    return std::nullopt;
  };
  // Asked once before the rename and once after it: the second answers stop.
  r.should_stop = [&] { return checked && ++asked_after_check == 2; };
  const auto res = fetch_file(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.onnx"});

  // Unstopped, the new file replaces the old and nothing is left beside it.
  r.should_stop = {};
  ASSERT_TRUE(fetch_file(r).has_value());
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.onnx"});
}

TEST(Download, RefusesPlainHttpOffTheLoopbackAndReportsUnreachableHosts) {
  TempDir dir;
  auto bad = fetch_file(request("http://example.org/x", dir.path() / "x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::BadUrl);
  auto ftp = fetch_file(request("ftp://127.0.0.1/x", dir.path() / "x"));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().kind, ErrorKind::BadUrl);

  std::string url;
  {
    LoopbackHttpServer gone;  // a port that was just free
    url = gone.base_url() + "/x";
  }
  auto refused = fetch_file(request(url, dir.path() / "x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Send);
  EXPECT_FALSE(refused.error().display().empty());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Download, FetchIfMissingRequestsOnceAcrossConcurrentCallers) {
  LoopbackHttpServer server;
  server.route("/f", HttpRoute{200, "OK", "hello", std::nullopt});
  TempDir dir;
  const Request r = request(server.base_url() + "/f", dir.path() / "f");
  std::vector<std::thread> threads;
  std::atomic<int> fetched{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto res = fetch_if_missing(r);
      if (res.has_value() && *res) ++fetched;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetched.load(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_file(r.target), "hello");
}

TEST(Download, StatusTextHasTheStandardReason) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace kelvra::download
