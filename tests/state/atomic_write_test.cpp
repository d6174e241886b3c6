#include "state/atomic_write.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

// The id of a process that has ended: a child that exits at once, reaped.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The names of the entries created in a folder while f runs (what is renamed into it is not
// created there).
template <class F>
std::vector<std::string> names_created_during(const fs::path& folder, F&& f) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE), 0);
  f();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16 * 1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0) names.emplace_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return names;
}

// A temporary name ".<stem>.<pid>.<n>.tmp" with another process id in it.
std::string with_process_id(const std::string& temporary, pid_t pid) {
  const auto n_dot = temporary.rfind('.', temporary.size() - 5);
  const auto pid_dot = temporary.rfind('.', n_dot - 1);
  return temporary.substr(0, pid_dot + 1) + std::to_string(pid) + temporary.substr(n_dot);
}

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
  EXPECT_EQ(r.error().raw_os_error(), EISDIR);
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
// and a reader must only ever see one complete content.
TEST(AtomicWrite, ConcurrentWritersOfOneFileNeverCorruptItOrFailEachOther) {
  testing::TempDir dir;
  const auto target = dir.path() / "settings.json";
  auto content = [](int writer, int round) {
    return std::string(64 * 1024 + writer * 97 + round, static_cast<char>('a' + writer));
  };
  ASSERT_TRUE(atomic_write(target, content(0, 0)));

  constexpr int kWriters = 6, kRounds = 40;
  std::atomic<int> failures{0}, torn{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = read_file(target);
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
  EXPECT_EQ(torn.load(), 0);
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
  const pid_t ended = ended_process_id();
  const std::string own = std::to_string(::getpid());
  const std::string stale[] = {
      fmt::format(".settings.json.{}.1.tmp", ended),
      fmt::format(".settings.json.{}.18446744073709551615.tmp", ended),
  };
  const std::string kept[] = {
      ".settings.json." + own + ".999999.tmp",  // ours: another thread may be writing it now
      ".settings.json.1.3.tmp",                 // pid 1 always runs
      fmt::format(".other.json.{}.1.tmp", ended),  // another file's
      fmt::format(".settings.json.x.{}.1.tmp", ended),
      fmt::format(".settings.json.{}.tmp", ended),
      ".settings.json.0.1.tmp",
      fmt::format("settings.json.{}.1.tmp", ended),
      "settings.json.bak",
  };
  for (const auto& name : stale) write_file(dir.path() / name, "partial");
  for (const auto& name : kept) write_file(dir.path() / name, "partial");

  ASSERT_TRUE(atomic_write(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert("settings.json");
  EXPECT_EQ(entry_names(dir.path()), expected);
}

// The file system allows names of up to 255 bytes; the temporary name must fit as well, stay
// unique for each file and each write, and still be found by the clean-up above.
TEST(AtomicWrite, NamesUpToTheFileSystemLimitAreWritten) {
  testing::TempDir dir;
  std::string accented;
  while (accented.size() + 2 <= 254) accented += "\xc3\xa9";  // é
  accented += "x";
  const std::string names[] = {std::string(255, 'a'), std::string(241, 'b'), accented,
                               std::string(254, 'a') + "z"};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const auto target = dir.path() / name;
    std::vector<std::string> created;
    for (int i = 0; i < 2; ++i) {
      auto names = names_created_during(dir.path(), [&] { ASSERT_TRUE(atomic_write(target, "content")); });
      created.insert(created.end(), names.begin(), names.end());
    }
    EXPECT_EQ(read_file(target), "content");
    ASSERT_EQ(created.size(), 2u) << "one temporary for each write (the rename is no creation)";
    const std::string& temporary = created[0];
    EXPECT_LE(temporary.size(), 255u);
    EXPECT_TRUE(temporary.starts_with("." + name.substr(0, 100))) << temporary;
    EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
    EXPECT_NE(created[0], created[1]) << "each write has its own temporary";
  }

  // Two long names that differ only at the end have temporaries of their own.
  const pid_t ended = ended_process_id();
  const auto first = dir.path() / names[0], second = dir.path() / names[3];
  auto temporaries_of = [&](const fs::path& target) {
    auto created = names_created_during(dir.path(), [&] { ASSERT_TRUE(atomic_write(target, "again")); });
    return created.empty() ? std::string() : with_process_id(created[0], ended);
  };
  const std::string stale_first = temporaries_of(first), stale_second = temporaries_of(second);
  ASSERT_NE(stale_first, stale_second);
  write_file(dir.path() / stale_first, "partial");
  write_file(dir.path() / stale_second, "partial");
  ASSERT_TRUE(atomic_write(second, "third"));
  EXPECT_TRUE(fs::exists(dir.path() / stale_first));
  EXPECT_FALSE(fs::exists(dir.path() / stale_second));
  ASSERT_TRUE(atomic_write(first, "third"));
  EXPECT_FALSE(fs::exists(dir.path() / stale_first));
}

// umask is process-wide: set for one test, then put back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicWrite, TheFileKeepsTheModeOfTheOneItReplacesOrGetsTheOneAskedFor) {
  const struct {
    const char* what;
    std::optional<mode_t> existing;
    std::optional<fs::perms> asked;
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {"a private file stays private", 0600, std::nullopt, 022, 0600},
      {"kept bits the umask would take away", 0664, std::nullopt, 077, 0664},
      {"a read-only file stays read-only", 0444, std::nullopt, 022, 0444},
      {"a new file: 0666 less the umask", std::nullopt, std::nullopt, 027, 0640},
      {"owner only over a shared file", 0644, kOwnerOnly, 022, 0600},
      {"owner only for a new file without a umask", std::nullopt, kOwnerOnly, 0, 0600},
      {"asked bits the umask would take away", std::nullopt, fs::perms(0640), 077, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto target = dir.path() / "oauth_session.bin";
    if (c.existing) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(atomic_write(target, "secret", c.asked));
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(mode_of(target), c.expected) << std::oct << mode_of(target);
  }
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
