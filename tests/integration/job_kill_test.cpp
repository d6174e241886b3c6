// jobs.json under kill -9: a process queues jobs while its worker finishes them and is killed
// at a random moment, again and again. Afterwards jobs.json always reads back whole and holds
// every job the process had reported accepted.
//
// The process is a fork of this (single-threaded) test, so that a trial costs no program
// start; its task runtime starts in the child.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "core/log.hpp"
#include "json/record.hpp"
#include "records/job.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

class Succeeds final : public kelvra::automation::JobRunner {
 public:
  kelvra::core::Task<Outcome> process_job(const kelvra::automation::JobContext&, kelvra::records::Job& job) override {
    job.current_step = "done";
    co_return Outcome{};
  }
};

class Quiet final : public kelvra::core::LogSink {
 public:
  void write(const kelvra::core::LogRecord&) override {}
};

// The child: queues jobs until it is killed, and writes "accepted <id>" once each accepted
// job is in jobs.json.
[[noreturn]] void queue_until_killed(const fs::path& data, const std::string& prefix, int out) {
  kelvra::core::install_log_sink(std::make_shared<Quiet>());
  auto store = std::make_shared<kelvra::automation::AutomationStore>(data);
  auto queue = kelvra::automation::new_job_queue({}, store, {}, std::make_shared<Succeeds>());
  kelvra::automation::start_queue_worker(*queue);
  for (int i = 0;; ++i) {
    kelvra::records::Job job;
    job.id = prefix + "-" + std::to_string(i);
    job.file_path = "/audio/" + job.id + ".wav";
    job.created_at = 1'700'000'000'000;
    if (!kelvra::automation::enqueue_job(*queue, job).accepted()) ::_exit(3);
    const std::string line = "accepted " + job.id + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
  bool killed = false;

  void read_some() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  }
};

Child start_child(const fs::path& data, const std::string& prefix) {
  Child child;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return child;
  }
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(pipe_fds[0]);
    queue_until_killed(data, prefix, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  child.out = pipe_fds[0];
  ::fcntl(child.out, F_SETFL, O_NONBLOCK);
  if (child.pid < 0) ADD_FAILURE() << "fork failed";
  return child;
}

// Starts one child per folder at once; each is killed its delay after its first accepted job.
std::vector<Child> run_and_kill(const std::vector<fs::path>& folders, const std::vector<std::string>& prefixes,
                                const std::vector<std::chrono::milliseconds>& delays) {
  using Clock = std::chrono::steady_clock;
  std::vector<Child> children;
  for (std::size_t i = 0; i < folders.size(); ++i) children.push_back(start_child(folders[i], prefixes[i]));
  std::vector<std::optional<Clock::time_point>> kill_at(children.size());
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  for (std::size_t left = children.size(); left > 0;) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      Child& c = children[i];
      if (c.pid <= 0) continue;
      c.read_some();
      if (!kill_at[i] && (!c.text.empty() || Clock::now() > give_up)) kill_at[i] = Clock::now() + delays[i];
      if (kill_at[i] && Clock::now() >= *kill_at[i]) {
        ::kill(c.pid, SIGKILL);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        c.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ::fcntl(c.out, F_SETFL, 0);
        c.read_some();
        ::close(c.out);
        c.pid = 0;
        --left;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return children;
}

// The ids of the complete "accepted <id>" lines (a line cut by the kill is left out).
std::vector<std::string> accepted_ids(const std::string& out) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (line.starts_with("accepted ")) ids.push_back(line.substr(9));
  }
  return ids;
}

TEST(JobsFileUnderKill, ReadsBackWholeWithEveryAcceptedJob) {
  constexpr int kTrials = 200;
  constexpr int kLanes = 4;              // children at once, each on folders of its own
  constexpr int kTrialsPerFolder = 3;    // a fresh folder now and then keeps the file small
  // In memory where the system has it: a kill tests the rename, not the disk, and the trials
  // then cost no waits for the disk.
  fs::path base = fs::temp_directory_path();
  if (std::error_code ec; fs::is_directory("/dev/shm", ec)) base = "/dev/shm";
  const fs::path root = base / ("kelvra-job-kill-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{root};
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(0, 25);
  std::vector<std::set<std::string>> accepted(kLanes);
  std::vector<fs::path> folders(kLanes);
  std::size_t total = 0;  // accepted jobs over all trials
  for (int round = 0; round < kTrials / kLanes; ++round) {
    std::vector<std::string> prefixes;
    std::vector<std::chrono::milliseconds> delays;
    for (int lane = 0; lane < kLanes; ++lane) {
      if (round % kTrialsPerFolder == 0) {
        folders[lane] = root / fmt::format("{}-{}", lane, round);
        fs::create_directories(folders[lane]);
        accepted[lane].clear();
      }
      prefixes.push_back(fmt::format("t{}-{}", lane, round));
      delays.emplace_back(delay_ms(random));
    }
    const auto children = run_and_kill(folders, prefixes, delays);
    for (int lane = 0; lane < kLanes; ++lane) {
      const std::string trial = fmt::format("trial {} of lane {}: ", round, lane);
      ASSERT_TRUE(children[lane].killed) << trial << "the child ended before the kill";
      for (auto& id : accepted_ids(children[lane].text)) total += accepted[lane].insert(id).second ? 1 : 0;
      const fs::path file = folders[lane] / "jobs.json";
      if (!fs::exists(file)) {
        ASSERT_TRUE(accepted[lane].empty()) << trial << "accepted jobs but no jobs.json";
        continue;
      }
      auto whole = kelvra::json::from_text<std::vector<kelvra::records::Job>>(kelvra::testing::read_file(file));
      ASSERT_TRUE(whole.has_value()) << trial << whole.error();
      // What the next start finds: the file with its journal's lines applied.
      kelvra::automation::AutomationStore next_start(folders[lane]);
      const auto jobs = kelvra::automation::load_jobs(next_start);
      std::set<std::string> saved;
      for (const auto& j : jobs) ASSERT_TRUE(saved.insert(j.id).second) << trial << j.id << " twice";
      for (const auto& id : accepted[lane]) ASSERT_TRUE(saved.contains(id)) << trial << id << " is missing";
    }
  }
  EXPECT_GT(total, 0U) << "no trial got a job accepted";
}

}  // namespace
