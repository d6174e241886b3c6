// jobs.json and watchers.json: start-up from what an earlier run left, damaged and missing
// files, the persistence steps after a job, one owner per file for every store object, and
// the journal beside jobs.json.

#include "automation/store.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "support/os.hpp"

namespace kelvra::automation::testing {
namespace {

namespace fs = std::filesystem;

std::uint64_t inode_of(const fs::path& path) { return kelvra::testing::file_identity(path); }

using JobStoreTest = QueueFixture;

TEST_F(JobStoreTest, StartUpQueuesWhatAnEarlierRunLeft) {
  using S = JobStatus;
  struct Case {
    const char* name;
    std::vector<Job> file;
    std::vector<std::string> queued;  // the in-memory queue, head first
    bool rewritten;
  };
  Job left = make_job("p", S::processing);
  left.progress = 40;
  const Case cases[] = {
      {"completed, processing, queued", {make_job("c", S::completed), left, make_job("q")}, {"p", "q"}, true},
      {"nothing reset", {make_job("q1"), make_job("f", S::failed), make_job("q2")}, {"q1", "q2"}, false},
      {"only finished jobs", {make_job("c", S::completed), make_job("f", S::failed)}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.file);
    const std::uint64_t before = inode_of(jobs_file());
    auto first = new_job_queue(events_, store(), signals_, runner_);
    const std::uint64_t after_first = inode_of(jobs_file());
    EXPECT_EQ(after_first != before, c.rewritten);
    const auto pending = list_pending_jobs(*first);
    EXPECT_EQ(ids_of(pending), c.queued);
    for (const Job& j : pending) {
      EXPECT_EQ(j.status, S::queued);
      EXPECT_EQ(j.progress, 0);
    }
    if (c.rewritten) {
      const auto saved = read_jobs(jobs_file());
      ASSERT_EQ(saved.size(), c.file.size());
      EXPECT_EQ(saved[1].status, S::queued) << "the reset is saved";
      EXPECT_EQ(saved[1].progress, 0);
      EXPECT_EQ(saved[0], c.file[0]);
      EXPECT_EQ(saved[2], c.file[2]);
    }
    // A second start finds nothing left processing and writes nothing.
    auto second = new_job_queue(events_, store(), signals_, runner_);
    EXPECT_EQ(inode_of(jobs_file()), after_first);
    EXPECT_EQ(ids_of(list_pending_jobs(*second)), c.queued);
  }
}

TEST_F(JobStoreTest, MissingFileIsAnEmptyListAndNothingIsLogged) {
  EXPECT_TRUE(load_jobs(*store()).empty());
  EXPECT_TRUE(load_watchers(*store()).empty());
  auto queue = new_job_queue(events_, store(), signals_, runner_);
  EXPECT_TRUE(list_pending_jobs(*queue).empty());
  EXPECT_FALSE(fs::exists(jobs_file())) << "an empty start writes no file";
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(JobStoreTest, DamagedFileIsMovedAsideAndTheNextSaveStartsAfresh) {
  clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
                          std::chrono::minutes(4) + std::chrono::seconds(5));
  const std::string damaged = R"([{"id": "a", )";
  struct Case {
    const char* file;
    const char* label;
    std::function<std::size_t()> load;
  };
  const Case cases[] = {
      {"jobs.json", "jobs", [&] { return load_jobs(*store()).size(); }},
      {"watchers.json", "watchers", [&] { return load_watchers(*store()).size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    log_.sink().clear();
    const fs::path path = data() / c.file;
    kelvra::testing::write_file(path, damaged);
    EXPECT_EQ(c.load(), 0U);
    const fs::path moved = data() / (std::string(c.file) + ".corrupted.20250102T030405Z");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(kelvra::testing::read_file(moved), damaged);
    const auto parse = log_.matching("Parse failed for");
    ASSERT_EQ(parse.size(), 1U);
    EXPECT_EQ(parse[0].level, core::LogLevel::Error);
    EXPECT_EQ(parse[0].target, kStoreTarget);
    EXPECT_TRUE(parse[0].message.starts_with(
        fmt::format("[{}] Parse failed for {} ({} bytes): ", c.label, path.string(), damaged.size())))
        << parse[0].message;
    EXPECT_TRUE(parse[0].message.ends_with(". Quarantining and using defaults.")) << parse[0].message;
  }
  ASSERT_TRUE(save_jobs(*store(), {make_job("only")}));
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), std::vector<std::string>{"only"});
  EXPECT_EQ(kelvra::testing::read_file(jobs_file()), records::serialize_jobs_pretty({make_job("only")}));
}

TEST_F(JobStoreTest, DamagedFileThatCannotBeMovedAsideIsNotOverwritten) {
  clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2});
  const std::string damaged = "not json";
  kelvra::testing::write_file(jobs_file(), damaged);
  // A folder with something in it where the quarantined copy would go: the rename fails.
  kelvra::testing::write_file(data() / "jobs.json.corrupted.20250102T000000Z" / "x", "");
  EXPECT_TRUE(load_jobs(*store()).empty());
  EXPECT_EQ(log_.matching("[jobs] Quarantine also failed: ").size(), 1U);
  EXPECT_FALSE(save_jobs(*store(), {make_job("a")}));
  auto queue = new_job_queue(events_, store(), signals_, runner_);
  // A job that would be gone after a restart is refused, not kept for this run only.
  EXPECT_EQ(enqueue_job(*queue, make_job("b")).outcome, Enqueued::not_saved);
  EXPECT_TRUE(list_pending_jobs(*queue).empty());
  EXPECT_EQ(kelvra::testing::read_file(jobs_file()), damaged);
  // Once the file reads whole again (repaired by hand), saves go through.
  kelvra::testing::write_file(jobs_file(), "[]");
  EXPECT_TRUE(load_jobs(*store()).empty());
  EXPECT_TRUE(save_jobs(*store(), {make_job("a")}));
}

// A file whose bytes are not text is damaged like an unparsable one: moved aside whole, never
// written over by the next change.
TEST_F(JobStoreTest, FileThatIsNotTextIsMovedAsideBeforeTheNextSave) {
  clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2});
  struct Case {
    const char* file;
    std::function<void()> change;
    std::vector<std::string> ids_after;
    std::function<std::vector<std::string>()> saved_ids;
  };
  records::WatchConfig w;
  w.id = "w-new";
  w.path = "/music";
  const Case cases[] = {
      {"jobs.json",
       [&] {
         auto queue = new_job_queue(events_, store(), signals_, runner_);
         EXPECT_TRUE(enqueue_job(*queue, make_job("new")).accepted());
       },
       {"new"}, [&] { return ids_of(read_jobs(jobs_file())); }},
      {"watchers.json",
       [&] {
         EXPECT_TRUE(update_watchers(*store(), [&](std::vector<records::WatchConfig>& list) {
           list.push_back(w);
           return true;
         }));
       },
       {"w-new"},
       [&] {
         std::vector<std::string> ids;
         for (const auto& x : load_watchers(*store())) ids.push_back(x.id);
         return ids;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = data() / c.file;
    // Three saved entries, one byte in a text that is not UTF-8.
    const std::string bytes = std::string(R"([{"id": "a"}, {"id": "b)") + "\xff" + R"("}, {"id": "c"}])";
    kelvra::testing::write_file(path, bytes);
    c.change();
    const fs::path moved = data() / (std::string(c.file) + ".corrupted.20250102T000000Z");
    EXPECT_EQ(kelvra::testing::read_file(moved), bytes) << "the unreadable file is kept as it was";
    EXPECT_EQ(c.saved_ids(), c.ids_after);
  }
}

// A file that cannot be read at all is left where it is, and nothing is saved over it until
// a load reads it again.
TEST_F(JobStoreTest, FileThatCannotBeReadIsNotWrittenOver) {
  if (kelvra::testing::kWindows) GTEST_SKIP() << "a link to itself makes a file unreadable on Linux only";
  // A link to itself: every open fails (too many levels of links), whoever the user is.
  fs::create_directories(data());
  fs::create_symlink(jobs_file().filename(), jobs_file());
  EXPECT_TRUE(load_jobs(*store()).empty());
  EXPECT_EQ(log_.matching("[jobs] Read failed for ").size(), 1U);
  const auto refused = save_jobs(*store(), {make_job("a")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("Not saved: {} could not be read and is kept", jobs_file().string()));
  EXPECT_TRUE(fs::is_symlink(jobs_file()));
  // Readable again: saves go through.
  fs::remove(jobs_file());
  kelvra::testing::write_file(jobs_file(), "[]");
  EXPECT_TRUE(load_jobs(*store()).empty());
  EXPECT_TRUE(save_jobs(*store(), {make_job("a")}));
}

TEST_F(JobStoreTest, FinishedJobReplacesItsEntryUnlessItWasDeleted) {
  seed({make_job("a"), make_job("b")});
  Job done = make_job("b", JobStatus::completed);
  done.progress = 100;
  persist_finished_job(*store(), done);
  EXPECT_EQ(read_jobs(jobs_file()), (std::vector<Job>{make_job("a"), done}));

  persist_finished_job(*store(), make_job("gone", JobStatus::failed));
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log_.matching("[QUEUE] Job gone was deleted during processing; not persisting its completion").size(), 1U);

  // A re-queued job is saved whether or not its entry is there.
  const std::uint64_t before = inode_of(jobs_file());
  persist_requeued_job(*store(), make_job("gone"));
  EXPECT_NE(inode_of(jobs_file()), before);
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), (std::vector<std::string>{"a", "b"}));
}

TEST_F(JobStoreTest, WatchersRoundTrip) {
  records::WatchConfig w;
  w.id = "w1";
  w.path = "/music";
  w.model_id = "m";
  ASSERT_TRUE(save_watchers(*store(), {w}));
  EXPECT_EQ(load_watchers(*store()), std::vector<records::WatchConfig>{w});
  EXPECT_EQ(kelvra::testing::read_file(data() / "watchers.json"), records::serialize_watchers_pretty({w}));
  EXPECT_EQ(log_.matching("[watchers] Loaded from ").size(), 1U);
}

// The queue's store and another store object on the same folder (the folder watcher keeps
// one of its own) change jobs.json from eight threads at once: nothing is lost.
TEST_F(JobStoreTest, EveryStoreObjectOfTheFolderSharesOneLockPerFile) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 16;
  auto other = std::make_shared<AutomationStore>(data());
  JobQueue& q = queue();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Job job = make_job(fmt::format("t{}-{}", t, i));
        ASSERT_TRUE(enqueue_job(q, job).accepted());
        job.status = JobStatus::completed;
        job.progress = 100;
        persist_finished_job(*other, job);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto saved = read_jobs(jobs_file());
  std::set<std::string> seen;
  for (const Job& j : saved) {
    EXPECT_TRUE(seen.insert(j.id).second) << j.id << " is there twice";
    EXPECT_EQ(j.status, JobStatus::completed) << j.id;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

fs::path journal_file(const fs::path& jobs) { return fs::path(jobs.string() + ".journal"); }

std::size_t journal_lines(const fs::path& jobs) {
  std::size_t n = 0;
  const std::string text = fs::exists(journal_file(jobs)) ? kelvra::testing::read_file(journal_file(jobs)) : "";
  for (const char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// One job's change is one journal line beside jobs.json, which stays as it was; whoever reads
// the folder next (another store object, the next start) finds every change.
TEST_F(JobStoreTest, AChangeOfOneJobIsOneJournalLine) {
  seed({make_job("a"), make_job("b")});
  const std::uint64_t file = inode_of(jobs_file());
  auto q = new_job_queue(events_, store(), signals_, runner_);
  ASSERT_TRUE(enqueue_job(*q, make_job("c")).accepted());
  Job done = make_job("a", JobStatus::completed);
  done.progress = 100;
  persist_finished_job(*store(), done);
  persist_finished_job(*store(), make_job("gone", JobStatus::failed));  // not saved: no line
  EXPECT_EQ(inode_of(jobs_file()), file) << "jobs.json is not rewritten for one job";
  EXPECT_EQ(journal_lines(jobs_file()), 2U);
  EXPECT_EQ(kelvra::testing::read_file(journal_file(jobs_file())),
            json::to_compact(make_job("c")) + "\n" + json::to_compact(done) + "\n");
  const std::vector<Job> expected{done, make_job("b"), make_job("c")};
  EXPECT_EQ(read_jobs(jobs_file()), expected);
  EXPECT_EQ(load_jobs(*store()), expected);

  // A change of the whole list (a deletion) folds the journal into the file first.
  ASSERT_TRUE(update_jobs(*store(), [](std::vector<Job>& jobs) {
    std::erase_if(jobs, [](const Job& j) { return j.id == "b"; });
    return true;
  }));
  EXPECT_FALSE(fs::exists(journal_file(jobs_file())));
  EXPECT_EQ(read_jobs(jobs_file()), (std::vector<Job>{done, make_job("c")}));
}

// A line cut short by a kill is dropped (and cut off the journal, so the next line starts on a
// line of its own); a line that does not read is skipped; a journal whose lines the file holds
// already (a kill between the compaction's write and the journal's removal) changes nothing.
TEST_F(JobStoreTest, AJournalLeftByAKillReadsBack) {
  seed({make_job("a")});
  auto q = new_job_queue(events_, store(), signals_, runner_);
  ASSERT_TRUE(enqueue_job(*q, make_job("b")).accepted());
  const std::string whole = kelvra::testing::read_file(journal_file(jobs_file()));
  kelvra::testing::write_file(journal_file(jobs_file()), whole + "not a job\n" + R"({"id": "half", "fil)");
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log_.matching("[jobs] Skipped a damaged line of ").size(), 1U);
  EXPECT_EQ(log_.matching("[jobs] Dropped the unfinished last line of ").size(), 1U);
  EXPECT_EQ(kelvra::testing::read_file(journal_file(jobs_file())), whole + "not a job\n");
  ASSERT_TRUE(enqueue_job(*q, make_job("c")).accepted());
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), (std::vector<std::string>{"a", "b", "c"}));

  const std::string before_compaction = kelvra::testing::read_file(journal_file(jobs_file()));
  ASSERT_TRUE(update_jobs(*store(), [](std::vector<Job>&) { return true; }));
  ASSERT_FALSE(fs::exists(journal_file(jobs_file())));
  kelvra::testing::write_file(journal_file(jobs_file()), before_compaction);
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), (std::vector<std::string>{"a", "b", "c"}));
}

// Once the journal has as many lines as jobs.json had jobs (and a few hundred at least), the
// file is written whole again and the journal goes: neither grows without end.
TEST_F(JobStoreTest, TheJournalIsFoldedIntoTheFileNowAndThen) {
  auto q = new_job_queue(events_, store(), signals_, runner_);
  ASSERT_TRUE(enqueue_job(*q, make_job("first")).accepted());
  EXPECT_FALSE(fs::exists(journal_file(jobs_file()))) << "the first job makes jobs.json itself";
  std::size_t most = 0;
  for (int i = 0; i < 600; ++i) {
    Job job = make_job(fmt::format("j{}", i));
    job.status = JobStatus::completed;
    ASSERT_TRUE(put_job(*store(), job));
    most = std::max(most, journal_lines(jobs_file()));
  }
  EXPECT_LT(most, 300U);
  EXPECT_GT(most, 200U);
  const auto whole = json::from_text<std::vector<Job>>(kelvra::testing::read_file(jobs_file()));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size() + journal_lines(jobs_file()), 601U);
  EXPECT_EQ(read_jobs(jobs_file()).size(), 601U);
}

// A file changed behind the store's back (by hand, or by another process) is read again.
TEST_F(JobStoreTest, AFileChangedByAnotherIsReadAgain) {
  seed({make_job("a")});
  ASSERT_TRUE(put_job(*store(), make_job("b")));
  EXPECT_EQ(ids_of(load_jobs(*store())), (std::vector<std::string>{"a", "b"}));
  kelvra::testing::write_file(jobs_file(), records::serialize_jobs_pretty({make_job("x"), make_job("y")}));
  fs::remove(journal_file(jobs_file()));
  EXPECT_EQ(ids_of(load_jobs(*store())), (std::vector<std::string>{"x", "y"}));
  // A journal that cannot be read refuses every save until it can.
  fs::create_directories(journal_file(jobs_file()) / "blocker");
  EXPECT_TRUE(load_jobs(*store()).empty());
  EXPECT_FALSE(put_job(*store(), make_job("z")));
  EXPECT_FALSE(save_jobs(*store(), {make_job("z")}));
  fs::remove_all(journal_file(jobs_file()));
  EXPECT_EQ(ids_of(load_jobs(*store())), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(put_job(*store(), make_job("z")));
}

}  // namespace
}  // namespace kelvra::automation::testing
