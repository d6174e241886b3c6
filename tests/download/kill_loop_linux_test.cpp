// Downloads killed with SIGKILL at points spread over the transfer, each in a child process,
// then the next start's clean-up: the target is either absent or whole, and no temporary
// file is left.

#include "download/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/loopback_http_server.hpp"
#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kBodySize = std::size_t{1} << 20;

std::string body() {
  std::string b(kBodySize, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
  return b;
}

std::string whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Run by the test below in a process of its own, which it kills.
TEST(DownloadKilled, DISABLED_Child) {
  const char* url = std::getenv("KELVRA_KILL_URL");
  const char* target = std::getenv("KELVRA_KILL_TARGET");
  ASSERT_NE(url, nullptr);
  ASSERT_NE(target, nullptr);
  Request r;
  r.url = url;
  r.target = target;
  r.expected_size = kBodySize;
  (void)fetch_file(r);
}

bool temporary_in(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".downloading")) return true;
  }
  return false;
}

TEST(DownloadKilled, NextStartFindsNoTemporaryAndNoPartialFile) {
  testing::LoopbackHttpServer server;
  const std::string whole = body();
  server.route("/m.bin", testing::HttpRoute{200, "OK", whole, std::nullopt});
  // About 0.8 s for the whole body.
  server.pace("/m.bin", 32 * 1024, 25ms);
  testing::TempDir dir;
  const fs::path target = dir.path() / "models" / "m.bin";
  int whole_files = 0;
  int temporaries_removed = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto child = testing::start_self_test(
        "DownloadKilled.DISABLED_Child", {{"KELVRA_KILL_URL", server.base_url() + "/m.bin"}, {"KELVRA_KILL_TARGET", target.string()}});
    ASSERT_TRUE(child.has_value());
    // Killed at a point of the transfer that moves with the round, once the transfer has
    // begun (the child's start takes a while under the sanitizers).
    for (int waited = 0; !temporary_in(target.parent_path()) && waited < 2000; ++waited) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(90 * round));
    testing::kill_now(*child);
    // The next start.
    temporaries_removed += static_cast<int>(remove_stale_temporaries(dir.path()).size());
    if (!fs::exists(target.parent_path())) continue;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      EXPECT_EQ(e.path(), target) << "left behind";
      if (e.path() == target) {
        EXPECT_EQ(whole_file(target), whole) << "only a whole file is ever in place";
        ++whole_files;
      }
    }
    fs::remove(target);
  }
  EXPECT_GT(temporaries_removed, 0) << "some kills came mid-transfer";
  (void)whole_files;
}

// Only the temporaries of processes that are gone go; a running download's, and files that
// merely look alike, stay.
TEST(DownloadKilled, CleanUpTakesOnlyTheTemporariesOfEndedProcesses) {
  testing::TempDir dir;
  const std::string dead = std::to_string(testing::ended_process_id());
  const std::string ours = std::to_string(::getpid());
  const std::vector<std::string> names = {"." + std::string("m.onnx.") + dead + ".0.downloading",
                                          "." + std::string("m.onnx.") + ours + ".1.downloading",
                                          "m.downloading", ".m.onnx.x.0.downloading", "m.onnx"};
  fs::create_directories(dir.path() / "a" / "b");
  for (const auto& n : names) std::ofstream(dir.path() / "a" / "b" / n) << "x";
  const auto removed = remove_stale_temporaries(dir.path());
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0], dir.path() / "a" / "b" / names[0]);
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / names[i])) << names[i];
}

// The other names a killed download leaves: a file it set aside to replace goes back in place
// when the replacement never arrived and goes when it did; an archive being unpacked goes
// with its folder and all it holds. A running process's names stay.
TEST(DownloadKilled, CleanUpPutsBackASetAsideFileAndRemovesUnpacking) {
  testing::TempDir dir;
  const std::string dead = std::to_string(testing::ended_process_id());
  const std::string ours = std::to_string(::getpid());
  const fs::path d = dir.path() / "asr";
  fs::create_directories(d / (".pkg." + dead + ".2.unpacking") / "inner");
  std::ofstream(d / (".pkg." + dead + ".2.unpacking") / "inner" / "m.data") << "half";
  std::ofstream(d / (".pkg.tar.bz2." + dead + ".1.unpacking")) << "package";
  std::ofstream(d / (".gone.data." + dead + ".3.replaced")) << "old gone";
  std::ofstream(d / (".back.data." + dead + ".4.replaced")) << "old back";
  std::ofstream(d / "gone.data") << "new";
  std::ofstream(d / (".busy.data." + ours + ".5.replaced")) << "running";
  std::ofstream(d / ("x." + dead + ".6.replaced")) << "not a working name";

  auto cleared = remove_stale_temporaries(dir.path());
  std::ranges::sort(cleared);
  std::vector<fs::path> expected = {d / (".back.data." + dead + ".4.replaced"), d / (".gone.data." + dead + ".3.replaced"),
                                    d / (".pkg." + dead + ".2.unpacking"), d / (".pkg.tar.bz2." + dead + ".1.unpacking")};
  std::ranges::sort(expected);
  EXPECT_EQ(cleared, expected);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".busy.data." + ours + ".5.replaced", "back.data", "gone.data",
                                            "x." + dead + ".6.replaced"}));
  EXPECT_EQ(whole_file(d / "back.data"), "old back");
  EXPECT_EQ(whole_file(d / "gone.data"), "new");
}

// The name a process gives its work is the one the next start takes apart: a child sets a
// file aside under it and ends, as if killed before its replacement came.
TEST(DownloadKilled, AWorkingNameOfAnEndedProcessIsFound) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "m.data";
  std::ofstream(target) << "old";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::error_code ec;
    fs::rename(target, working_name(target, kSetAsideSuffix), ec);
    ::_exit(ec ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(fs::exists(target));
  EXPECT_EQ(remove_stale_temporaries(dir.path()).size(), 1u);
  EXPECT_EQ(whole_file(target), "old");
}

}  // namespace
}  // namespace kelvra::download
