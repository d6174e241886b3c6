#include "state/atomic_write.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/os.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

TEST(AtomicWrite, CreatesTheMissingFolderAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto target = dir.path() / "data/sub/x.json";
  ASSERT_TRUE(atomic_write(target, "{\"a\":1}"));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(entry_names(target.parent_path()), std::set<std::string>{"x.json"});

  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(entry_names(target.parent_path()), std::set<std::string>{"x.json"});
}

TEST(AtomicWrite, AFailedMoveLeavesTheTargetUnchangedAndRemovesTheTemporaryFile) {
  testing::TempDir dir;
  // A folder with something in it cannot be replaced by a file.
  const auto target = dir.path() / "settings.json";
  write_file(target / "inside.txt", "kept");
  auto r = atomic_write(target, "new content");
  ASSERT_FALSE(r);
  // Windows refuses to move a file over a folder as a denied access.
  EXPECT_EQ(r.error().raw_os_error(), testing::kWindows ? EACCES : EISDIR);
  EXPECT_EQ(read_file(target / "inside.txt"), "kept");
  EXPECT_EQ(entry_names(dir.path()), std::set<std::string>{"settings.json"});
}

TEST(AtomicWrite, PathsWithoutParentOrFileNameAreInvalidInput) {
  testing::TempDir dir;
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {"/", "atomic_write: path has no parent: /"},
      {"", "atomic_write: path has no parent: "},
      {dir.path() / "made/..", "atomic_write: path has no file name: " + (dir.path() / "made/..").string()},
  };
  for (const auto& c : cases) {
    auto r = atomic_write(c.path, "x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), core::IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.message);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "made")) << "the folder is made before the name is checked";
}

// Settings are saved from several threads: concurrent writers of one file must all succeed,
// and a reader must only ever see one complete content. A Windows reader that opens the file
// without FILE_SHARE_DELETE (as the C runtime does) can find it held by a move in progress
// and fail to open it for that moment; what it does open is still whole.
TEST(AtomicWrite, ConcurrentWritersOfOneFileNeverCorruptItOrFailEachOther) {
  testing::TempDir dir;
  const auto target = dir.path() / "settings.json";
  auto content = [](int writer, int round) {
    return std::string(64 * 1024 + writer * 97 + round, static_cast<char>('a' + writer));
  };
  ASSERT_TRUE(atomic_write(target, content(0, 0)));

  constexpr int kWriters = 6, kRounds = 40;
  std::atomic<int> failures{0}, torn{0}, unopened{0}, reads{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(target, std::ios::binary);
      if (!in.is_open()) {
        ++unopened;
        continue;
      }
      const std::string seen{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      ++reads;
      if (seen.empty() || seen.find_first_not_of(seen.front()) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i)
        if (!atomic_write(target, content(w, i))) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  if (!testing::kWindows) {
    EXPECT_EQ(unopened.load(), 0);
  }
  const std::string final_content = read_file(target);
  const int w = final_content.front() - 'a';
  ASSERT_GE(w, 0);
  ASSERT_LT(w, kWriters);
  EXPECT_EQ(final_content, content(w, static_cast<int>(final_content.size()) - 64 * 1024 - w * 97));
  EXPECT_EQ(entry_names(dir.path()), std::set<std::string>{"settings.json"});
}

// A writer killed between creating its temporary file and the rename leaves the temporary
// behind; the next write of the same file removes those whose writer no longer runs.
TEST(AtomicWrite, RemovesTemporariesOfTheFileLeftByWritersThatNoLongerRun) {
  testing::TempDir dir;
  const auto target = dir.path() / "settings.json";
  write_file(target, "old");
  const auto ended = testing::ended_process_id();
  const std::string own = std::to_string(platform::current_process_id());
  const std::string stale[] = {
      fmt::format(".settings.json.{}.1.tmp", ended),
      fmt::format(".settings.json.{}.18446744073709551615.tmp", ended),
  };
  std::vector<std::string> kept = {
      ".settings.json." + own + ".999999.tmp",  // ours: another thread may be writing it now
      fmt::format(".other.json.{}.1.tmp", ended),  // another file's
      fmt::format(".settings.json.x.{}.1.tmp", ended),
      fmt::format(".settings.json.{}.tmp", ended),
      ".settings.json.0.1.tmp",
      fmt::format("settings.json.{}.1.tmp", ended),
      "settings.json.bak",
  };
  // pid 1 always runs on Linux; Windows has no process of a fixed id.
  if (!testing::kWindows) kept.push_back(".settings.json.1.3.tmp");
  for (const auto& name : stale) write_file(dir.path() / name, "partial");
  for (const auto& name : kept) write_file(dir.path() / name, "partial");

  ASSERT_TRUE(atomic_write(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("settings.json");
  EXPECT_EQ(entry_names(dir.path()), expected);
}

TEST(Quarantine, MovesTheFileAsideUnderAUtcStampAndLogsIt) {
  testing::ScopedFakeClock clock;  // 2025-01-02 03:04:05 UTC
  testing::ScopedLogCapture logs;
  testing::TempDir dir;
  const auto damaged = dir.path() / "history.json";
  write_file(damaged, "{not json");

  auto moved = quarantine_corrupted(damaged);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir.path() / "history.json.corrupted.20250102T030405Z");
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_EQ(read_file(*moved), "{not json");

  const auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, core::LogLevel::Error);
  EXPECT_EQ(recs[0].target, "nuvrel_kelvra::state");
  EXPECT_EQ(recs[0].message, "[State] Quarantined corrupted " + damaged.string() + " \u2192 " + moved->string());
}

TEST(Quarantine, ASecondDamageWithinTheSameSecondReplacesTheFirstQuarantine) {
  testing::ScopedFakeClock clock;
  testing::TempDir dir;
  const auto damaged = dir.path() / "settings.json";
  write_file(damaged, "first");
  ASSERT_TRUE(quarantine_corrupted(damaged));
  write_file(damaged, "second");
  auto moved = quarantine_corrupted(damaged);
  ASSERT_TRUE(moved);
  EXPECT_EQ(read_file(*moved), "second");
  EXPECT_EQ(entry_names(dir.path()), std::set<std::string>{"settings.json.corrupted.20250102T030405Z"});
}

TEST(Quarantine, FailuresLeaveEverythingInPlace) {
  testing::ScopedLogCapture logs;
  testing::TempDir dir;
  auto missing = quarantine_corrupted(dir.path() / "jobs.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::IoErrorKind::NotFound);

  auto root = quarantine_corrupted("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "quarantine_corrupted: no parent for /");
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace kelvra::state
