// The job store killed with SIGKILL while it saves, again and again, each time in a child
// process: every job the child was told was accepted is there at the next start, and
// jobs.json always reads whole.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "jobs_fixture.hpp"
#include "support/os.hpp"
#include "support/unavailable_job_runner.hpp"

namespace kelvra::automation::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run by the test below in a process of its own, which it kills: enqueues jobs and settles
// them, writing each job's id to the log once enqueue_job has returned.
TEST(JobSavesKilled, DISABLED_Child) {
  const char* data = std::getenv("KELVRA_KILL_DATA");
  const char* log = std::getenv("KELVRA_KILL_LOG");
  const char* round = std::getenv("KELVRA_KILL_ROUND");
  ASSERT_TRUE(data && log && round);
  auto store = std::make_shared<AutomationStore>(data);
  auto queue = new_job_queue({}, store, QueueSignals{}, kelvra::testing::unavailable_job_runner());
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (int i = 0;; ++i) {
    Job job = make_job(std::string(round) + "-" + std::to_string(i));
    if (!enqueue_job(*queue, job).accepted()) continue;
    const std::string line = job.id + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (i % 3 == 0) {
      job.status = JobStatus::completed;
      persist_finished_job(*store, job);
    }
  }
}

std::size_t lines_in(const fs::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

using JobSavesKilledTest = QueueFixture;

TEST_F(JobSavesKilledTest, NoAcceptedJobIsLost) {
  fs::create_directories(data());
  const fs::path log = data().parent_path() / "accepted.log";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto child = kelvra::testing::start_self_test(
        "JobSavesKilled.DISABLED_Child",
        {{"KELVRA_KILL_DATA", data().string()}, {"KELVRA_KILL_LOG", log.string()}, {"KELVRA_KILL_ROUND", std::to_string(round)}});
    ASSERT_TRUE(child.has_value());
    // Killed at a point that moves with the round, once the child saves (its start takes a
    // while under the sanitizers).
    const std::size_t before = lines_in(log);
    for (int waited = 0; lines_in(log) == before && waited < 2000; ++waited) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    kelvra::testing::kill_now(*child);

    // The next start: jobs.json reads whole, and holds every job the child heard accepted.
    std::set<std::string> saved;
    for (const Job& j : read_jobs(jobs_file())) saved.insert(j.id);
    std::ifstream in(log);
    std::size_t accepted = 0;
    for (std::string id; std::getline(in, id);) {
      ++accepted;
      EXPECT_TRUE(saved.contains(id)) << id << " was accepted and is lost";
    }
    EXPECT_GT(accepted, 0U);
    for (const auto& e : fs::directory_iterator(data())) {
      EXPECT_FALSE(e.path().filename().string().find(".corrupted.") != std::string::npos) << e.path();
    }
    // Its first save also clears what the killed saves left (the journal is no leftover).
    auto queue = new_job_queue({}, store(), signals_, kelvra::testing::unavailable_job_runner());
    ASSERT_TRUE(enqueue_job(*queue, make_job("next-" + std::to_string(round))).accepted());
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename() == "jobs.json.journal") continue;
      EXPECT_EQ(e.path().filename(), "jobs.json") << "left behind";
    }
  }
}

}  // namespace
}  // namespace kelvra::automation::testing
