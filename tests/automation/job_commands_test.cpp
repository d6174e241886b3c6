// The job commands: what a page may name (ids, files and folders), what submit and retry
// answer for a duplicate, delete and retry of the first saved job of an id, and the start-up
// check.

#include "commands/jobs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"

namespace kelvra::automation::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Gives the tests files on both sides of the path rule: talk.ogg under the data folder, and three
// wav files in a separate temporary folder that a job may name only after a dialog picked them or
// their folder. GoogleTest builds a new fixture for each test, so picks and files do not carry
// over.
class JobCommandsTest : public QueueFixture {
 protected:
  JobCommandsTest() {
    fs::create_directories(data() / "recordings");
    kelvra::testing::write_file(data() / "recordings" / "talk.ogg", "opus");
    kelvra::testing::write_file(outside_.path() / "picked.wav", "wav");
    kelvra::testing::write_file(outside_.path() / "folder" / "in.wav", "wav");
    kelvra::testing::write_file(outside_.path() / "other.wav", "wav");
  }
  std::string in_data(const std::string& name) const { return (data() / "recordings" / name).string(); }
  std::string outside(const std::string& name) const { return (outside_.path() / name).string(); }

  kelvra::testing::TempDir outside_;
  commands::SaveDialogPathList dialogs_;
};

TEST(JobIds, UuidsAndPlainWordsOnly) {
  for (const char* ok : {"1b4e28ba-2fa1-4d2e-9f3c-0a1b2c3d4e5f", "job_1-A", "x"}) EXPECT_TRUE(commands::is_valid_job_id(ok)) << ok;
  // One bad id per kind: empty, parent path, space, slash, dot, the two UTF-8 bytes of an accented
  // letter, and a newline.
  for (const char* bad : {"", "../jobs", "a b", "a/b", "a.b", "caf\xc3\xa9", "a\nb"})
    EXPECT_FALSE(commands::is_valid_job_id(bad)) << bad;
}

TEST_F(JobCommandsTest, SubmitAcceptsOnlyPathsInTheDataFolderOrPickedInADialog) {
  dialogs_.remember_opened(outside("picked.wav"));
  // Picking a folder opens what lies below it: folder/in.wav passes as input, and folder/out
  // passes as output folder although nothing has created it.
  dialogs_.remember_opened(outside_.path() / "folder");
  // The link itself lies in the data folder but its target was never picked, so a check on the
  // path's text alone would wrongly accept it.
  fs::create_symlink(outside("other.wav"), data() / "recordings" / "link.wav");
  struct Case {
    std::string name, file;
    std::optional<std::string> output_dir, output_path;
    bool accepted;
    // Differs from the submitted text for the dotted form, which must be kept without its ".."
    // part; empty for refused cases, where it is not read.
    std::string stored;  // the file path the job keeps
  };
  const Case cases[] = {
      {"recording", in_data("talk.ogg"), {}, {}, true, in_data("talk.ogg")},
      {"dotted form", (data() / "recordings" / ".." / "recordings" / "talk.ogg").string(), {}, {}, true, in_data("talk.ogg")},
      {"picked file", outside("picked.wav"), {}, {}, true, outside("picked.wav")},
      {"file in a picked folder", outside("folder/in.wav"), outside("folder/out"), {}, true, outside("folder/in.wav")},
      {"file not picked", outside("other.wav"), {}, {}, false, ""},
      {"link out of the data folder", in_data("link.wav"), {}, {}, false, ""},
      {"relative", "recordings/talk.ogg", {}, {}, false, ""},
      {"missing file", in_data("none.ogg"), {}, {}, false, ""},
      {"a folder", (data() / "recordings").string(), {}, {}, false, ""},
      {"output folder not picked", in_data("talk.ogg"), outside("elsewhere"), {}, false, ""},
      {"output path not picked", in_data("talk.ogg"), {}, outside("out.json"), false, ""},
      {"output path in the data folder", in_data("talk.ogg"), {}, in_data("talk.json"), true, in_data("talk.ogg")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids run from j0 to j11, so no case can be taken for a repeat of an earlier id.
    Job job = make_job(fmt::format("j{}", n++), JobStatus::queued, c.file);
    job.output_dir = c.output_dir;
    job.output_path = c.output_path;
    remove_queued_job(queue(), job.id);
    // Several cases keep the same talk.ogg path. Were j0 still waiting, submitting j1 would count
    // as a duplicate and answer "j0", failing the id check below.
    std::erase_if(*core::lock_or_recover(queue().queue), [](const Job&) { return true; });
    auto r = commands::submit_job(queue(), &dialogs_, job);
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? *r : r.error());
    if (!c.accepted) {
      // All path refusals share this opening, which tells them from a refusal of the id ("Invalid
      // job id: ").
      EXPECT_TRUE(r.error().starts_with("The job's ")) << r.error();
      continue;
    }
    EXPECT_EQ(*r, job.id);
    auto stored = list_pending_jobs(queue());
    // Must stop the test on a mismatch, since the next line reads the first element.
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].file_path, c.stored);
  }
  // Without the dialog list only the data folder is open to pages.
  std::erase_if(*core::lock_or_recover(queue().queue), [](const Job&) { return true; });
  // The same file was accepted above with the dialog list, so the null list is what makes the
  // difference.
  EXPECT_FALSE(commands::submit_job(queue(), nullptr, make_job("p", JobStatus::queued, outside("picked.wav"))));
  // The file is acceptable here, which leaves the id as the sole reason to refuse.
  EXPECT_EQ(commands::submit_job(queue(), nullptr, make_job("../p", JobStatus::queued, in_data("talk.ogg"))).error(),
            "Invalid job id: ../p");
}

TEST_F(JobCommandsTest, SubmitAnnouncesOnlyAnAcceptedJobAndNamesTheOneThatWaits) {
  EXPECT_EQ(commands::submit_job(queue(), &dialogs_, make_job("a", JobStatus::queued, in_data("talk.ogg"))).value(), "a");
  // Same file as the waiting job: the call still succeeds, but answers with "a" instead of the
  // submitted "b".
  EXPECT_EQ(commands::submit_job(queue(), &dialogs_, make_job("b", JobStatus::queued, in_data("talk.ogg"))).value(), "a");
  const auto announced = events_->named("job-update");
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(json::from_text<Job>(announced[0].payload)->id, "a");
  EXPECT_EQ(ids_of(read_jobs(jobs_file())), Strings{"a"});
}

TEST_F(JobCommandsTest, DeleteAndRetryTakeTheFirstSavedJobOfTheId) {
  // Two saved jobs share the id "a" and differ in their error text, so the checks can tell which
  // of them was changed or removed.
  Job twin = make_job("a", JobStatus::failed);
  twin.error = "first";
  Job second = make_job("a", JobStatus::failed);
  second.error = "second";
  Job done = make_job("c", JobStatus::completed);
  done.progress = 100;
  done.current_step = "summarize";
  seed({twin, second, done});

  // A completed job can be retried too, not just a failed one.
  EXPECT_EQ(commands::retry_job(*store(), queue(), "c").value(), std::optional<std::string>("c"));
  auto jobs = read_jobs(jobs_file());
  EXPECT_EQ(jobs[2].status, JobStatus::queued);
  EXPECT_EQ(jobs[2].progress, 0);
  EXPECT_EQ(jobs[2].current_step, "summarize") << "other fields keep their values";
  // None of the seeded jobs was queued, so "c" can wait here only because of the retry.
  EXPECT_EQ(ids_of(list_pending_jobs(queue())), Strings{"c"});

  EXPECT_EQ(commands::retry_job(*store(), queue(), "a").value(), std::optional<std::string>("a"));
  jobs = read_jobs(jobs_file());
  EXPECT_EQ(jobs[0].status, JobStatus::queued);
  EXPECT_EQ(jobs[0].error, std::nullopt);
  // Compares the whole job: the second "a" keeps its failed status and its error.
  EXPECT_EQ(jobs[1], second);
  // A well-formed id that no job has is a success with an empty answer, while a malformed id is an
  // error.
  EXPECT_EQ(commands::retry_job(*store(), queue(), "none").value(), std::optional<std::string>());
  EXPECT_FALSE(commands::retry_job(*store(), queue(), "a/b"));

  ASSERT_TRUE(commands::delete_job(*store(), queue(), "a"));
  jobs = read_jobs(jobs_file());
  EXPECT_EQ(jobs.size(), 2U);
  // With the first "a" gone, its twin moves from index 1 to index 0 unchanged.
  EXPECT_EQ(jobs[0], second);
  EXPECT_EQ(ids_of(list_pending_jobs(queue())), Strings{"c"});
  // An id no saved job has still leaves the memory queue.
  ASSERT_TRUE(update_jobs(*store(), [](std::vector<Job>& list) {
    // Empties jobs.json behind the queue's back, so "c" is left in memory alone when it is
    // deleted.
    list.clear();
    return true;
  }));
  ASSERT_TRUE(commands::delete_job(*store(), queue(), "c"));
  EXPECT_TRUE(list_pending_jobs(queue()).empty());
  EXPECT_FALSE(commands::delete_job(*store(), queue(), "no good"));
}

// Retrying the job that runs now leaves it alone: it is neither reset in jobs.json nor
// queued a second time.
TEST_F(JobCommandsTest, RetryOfTheRunningJobChangesNothing) {
  const Job running = make_job("r", JobStatus::processing);
  JobQueue& q = queue();  // made before the job is saved as running, as the worker would have
  // No worker is started in this test; the running state is set up by hand, in jobs.json and in
  // the queue's current job.
  seed({running});
  *core::lock_or_recover(q.current_job) = running;
  // The answer is the same as for a real retry, so the caller cannot tell that nothing was done.
  EXPECT_EQ(commands::retry_job(*store(), queue(), "r").value(), std::optional<std::string>("r"));
  EXPECT_EQ(read_jobs(jobs_file()), std::vector<Job>{running});
  // The pending list includes the running job, so a second, queued copy would show up as "r"
  // twice.
  EXPECT_EQ(ids_of(list_pending_jobs(queue())), Strings{"r"}) << "only the running job itself";
}

TEST_F(JobCommandsTest, StartUpCheckCountsWhatWaits) {
  EXPECT_EQ(commands::check_startup_queue(queue()), 0U);
  // An empty queue is not worth a log line.
  EXPECT_TRUE(log_.matching("Startup check").empty());
  EXPECT_TRUE(commands::get_jobs(*store()).empty());
  ASSERT_TRUE(enqueue_job(queue(), make_job("a")).accepted());
  ASSERT_TRUE(enqueue_job(queue(), make_job("b")).accepted());
  EXPECT_EQ(commands::check_startup_queue(queue()), 2U);
  EXPECT_EQ(lines("[QUEUE] Startup check: 2 pending job(s) found from previous session"), 1U);
  // Goes straight into jobs.json and not through the queue, so "c" shows up among all jobs but not
  // among the pending ones.
  ASSERT_TRUE(update_jobs(*store(), [](std::vector<Job>& jobs) {
    jobs.push_back(make_job("c", JobStatus::completed));
    return true;
  }));
  EXPECT_EQ(ids_of(commands::get_jobs(*store())), (Strings{"c", "b", "a"})) << "the job stored last first";
  // Pending jobs keep the order in which they will run, the reverse of the newest-first list
  // above.
  EXPECT_EQ(ids_of(commands::get_pending_jobs(queue())), (Strings{"a", "b"}));
  commands::clear_startup_queue(queue());
  EXPECT_EQ(lines("[QUEUE] User chose to clear pending queue on startup"), 1U);
  EXPECT_EQ(commands::check_startup_queue(queue()), 0U);
}

}  // namespace
}  // namespace kelvra::automation::testing
