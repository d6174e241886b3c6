#include "models/artefacts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/loopback_http_server.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::models {
namespace {
namespace fs = std::filesystem;
using testing::HttpRoute;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Every row bounds a body whose size its fetch does not know, far below the engine's own
// limit: an endless answer stops at the row's bound, or at the fetch's own when that is
// smaller, and leaves nothing behind.
TEST(Artefacts, EveryRowBoundsABodyOfUnknownSize) {
  for (const Artefact& row : artefacts()) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_GT(row.size_limit, 0u);
    EXPECT_LT(row.size_limit, download::kDefaultSizeLimit);
  }
  const std::uint64_t row_bound = artefact(ArtefactKind::OfflineVadModel).size_limit;
  testing::LoopbackHttpServer server;
  server.route("/endless", HttpRoute{200, "OK", std::string(row_bound + kMiB, 'x'), std::nullopt});
  server.chunked("/endless");
  testing::TempDir dir;
  struct Case {
    std::optional<std::uint64_t> fetch_bound;
    std::uint64_t stopped_at;
  };
  for (const Case c : {Case{std::nullopt, row_bound}, Case{kMiB, kMiB}, Case{row_bound * 2, row_bound}}) {
    SCOPED_TRACE(c.stopped_at);
    ArtefactFetch fetch;
    fetch.url = server.base_url() + "/endless";
    fetch.target = dir.path() / "silero_vad.onnx";
    fetch.size_limit = c.fetch_bound;
    const auto fetched = fetch_artefact(ArtefactKind::OfflineVadModel, fetch);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().error.display(), "the body is longer than " + std::to_string(c.stopped_at) + " bytes");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace kelvra::models
