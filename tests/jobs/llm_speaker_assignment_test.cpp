// The language-model speaker assignment job over segments files and history items written
// here, with the model's answers scripted per batch: the batches and what each prompt names,
// the progress, where the files go, and which failure marks the history item.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "jobs/llm_speaker_assignment.hpp"
#include "jobs/post_hoc_diarization.hpp"
#include "jobs_helpers.hpp"
#include "json/record.hpp"
#include "records/history_item.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::jobs {
namespace {

namespace fs = std::filesystem;
using records::Job;
using records::PostprocessingStatus;
using records::TranscriptSegment;
using testing::ContextFixture;
using testing::run_task;

// Runs the speaker assignment job from start to end against a temporary data root and checks what
// it leaves: its result, the files, the events and the history item. The fixture stores item h1
// and switches to the cloud profile; a test then writes a segments file, scripts the model's
// answers and calls run(), whose callable records every prompt pair and hands out the next answer.
// Prompts, users and events pile up over the runs of one test, so a later count includes the
// earlier runs unless the test clears it.
std::vector<TranscriptSegment> numbered_segments(std::size_t n) {
  std::vector<TranscriptSegment> out;
  for (std::size_t i = 0; i < n; ++i) {
    TranscriptSegment s;
    s.text = "sentence number " + std::to_string(i);
    s.start_time = static_cast<double>(i) * 2;
    s.end_time = s.start_time + 1.5;
    s.word_timestamps = {{"sentence", s.start_time}, {"number", s.start_time + 0.5}};
    out.push_back(std::move(s));
  }
  return out;
}

// An answer giving the turns first .. first + count - 1 the speaker of `speaker_of`.
std::string answer_for(std::size_t first, std::size_t count, std::uint64_t (*speaker_of)(std::size_t)) {
  nlohmann::json turns = nlohmann::json::array();
  // The index counts over the whole transcript, not within a batch: the second batch answers for
  // turns 40 to 79.
  for (std::size_t t = first; t < first + count; ++t) turns.push_back({{"turn_index", t}, {"speaker_id", speaker_of(t)}});
  // Prose and a code fence surround the JSON, so the job has to find the object inside the answer.
  return "Here you go:\n```json\n" + nlohmann::json{{"turns", turns}}.dump() + "\n```";
}

class LlmSpeakerAssignment : public ::testing::Test, public ContextFixture {
 protected:
  void SetUp() override {
    app_state::AppStateSources sources;
    // The history loader is the one source set here; it lets the store work on the temporary data
    // root.
    sources.history = state::history_load;
    state = app_state::AppState::create(std::move(sources));
    // Cloud work needs no local engine; the model's answers come from the script.
    state->prefs_general->acquire()->performance_profile = "cloud";
    folder = root.root() / "rec";
    fs::create_directories(folder);
    records::HistoryItem item;
    item.id = "h1";
    item.text = "the original transcript";
    item.preview = item.text;
    // The id matches the source_id of job(); without this entry there would be no item whose
    // status and files the tests could read.
    ASSERT_TRUE(state::history_add_item(*state->history_store->acquire(), std::move(item)));
  }
  // The stem "talk" decides the names of all files beside the recording. No audio is written,
  // since the job works from the segments file alone.
  Job job() const {
    Job j;
    j.id = "job-llm";
    j.source_type = records::SourceType::reprocess;
    j.source_id = "h1";
    j.pipeline_id = "builtin-llm-diarize";
    j.file_path = (folder / "talk.ogg").string();
    return j;
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // job reads it.
  void write_segments(const std::vector<TranscriptSegment>& segments) {
    std::ofstream(folder / "talk.transcription-segments.json") << *records::serialize_transcript_segments(segments);
  }
  core::TextResult<> run(Job& j) {
    // The coroutine reads its captures through the closure, so `ask` has to outlive every call. It
    // does, because run_task waits for the job before run() returns.
    const SpeakerAssignmentCall ask = [this](std::string system, std::string user) -> core::Task<core::TextResult<std::string>> {
      prompts.push_back(system);
      users.push_back(user);
      // With the script used up, a further call gets text without JSON instead of an error, so it
      // shows as an additional prompt or an unreadable answer.
      auto next = answers.empty() ? core::TextResult<std::string>(std::string("no JSON here")) : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      co_return next;
    };
    return run_task([&]() -> core::Task<core::TextResult<>> {
      const auto ctx = context();
      co_return co_await run_llm_speaker_assignment(ctx, state, j, ask);
    });
  }
  // Reads the store afresh on each call, so it shows the item as the last run left it. If h1 is
  // missing, the test fails and goes on with a default item.
  records::HistoryItem entry() const {
    for (auto& item : state::history_list_items(*state->history_store->acquire()))
      if (item.id == "h1") return item;
    ADD_FAILURE() << "no history item h1";
    return {};
  }
  // (step, progress) of every "job-update".
  std::vector<std::pair<std::string, int>> updates() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : sink->named("job-update")) {
      // A payload that doesn't parse as a job is left out, which shows up as a missing pair in the
      // comparison.
      auto j = json::from_text<Job>(e.payload);
      if (j) out.emplace_back(j->current_step.value_or(""), j->progress);
    }
    return out;
  }

  kelvra::testing::TempDataRoot root;
  std::shared_ptr<app_state::AppState> state;
  fs::path folder;
  std::vector<core::TextResult<std::string>> answers;
  std::vector<std::string> prompts;
  std::vector<std::string> users;
};

TEST_F(LlmSpeakerAssignment, EightyOneSegmentsGoInThreeBatchesNamingTheSpeakersFoundSoFar) {
  auto segments = numbered_segments(81);
  write_segments(segments);
  const fs::path out = root.root() / "out";
  fs::create_directories(out);
  // The first batch yields speakers 3 and 1, the second 1 up to turn 59 and 2 from turn 60, the
  // third 0. The prompts must therefore name no speakers, then 1 and 3, then 1, 2 and 3.
  answers = {answer_for(0, 40, [](std::size_t t) -> std::uint64_t { return t % 2 == 0 ? 3 : 1; }),
             answer_for(40, 40, [](std::size_t t) -> std::uint64_t { return t < 60 ? 1 : 2; }),
             answer_for(80, 1, [](std::size_t) -> std::uint64_t { return 0; })};
  Job j = job();
  j.output_dir = out.string();
  auto result = run(j);
  ASSERT_TRUE(result) << result.error();

  ASSERT_EQ(prompts.size(), 3U);
  EXPECT_EQ(prompts[0].find("already identified"), std::string::npos);
  // The list is sorted by number: speaker 3 came first, at turn 0, yet 1 is named before it.
  EXPECT_NE(prompts[1].find("[1, 3]"), std::string::npos) << prompts[1];
  EXPECT_NE(prompts[2].find("[1, 2, 3]"), std::string::npos) << prompts[2];
  EXPECT_TRUE(users[1].starts_with("[40] ")) << users[1];
  EXPECT_TRUE(users[2].starts_with("[80] ")) << users[2];
  // The assigning values fit a start at 20 and 60 points shared by the batches: 20 + 60 * 1 / 3 =
  // 40, then 60, then 80.
  EXPECT_EQ(updates(), (std::vector<std::pair<std::string, int>>{{"Loading transcript", 5},
                                                                 {"Assigning speakers (LLM)", 20},
                                                                 {"Assigning speakers (LLM)", 40},
                                                                 {"Assigning speakers (LLM)", 60},
                                                                 {"Assigning speakers (LLM)", 80},
                                                                 {"Building diarized transcript", 85},
                                                                 {"Updating history", 95}}));

  // The files in the output folder, the segments still read beside the recording.
  EXPECT_FALSE(fs::exists(folder / "talk.diarized.json"));
  EXPECT_TRUE(fs::exists(out / "talk.word-timestamps.json"));
  auto diarized = nlohmann::json::parse(std::ifstream(out / "talk.diarized.json"));
  ASSERT_FALSE(diarized["turns"].empty());
  // Speaker 0 from the last batch is an ordinary speaker and must not be taken for a missing one.
  EXPECT_EQ(diarized["turns"][0]["speaker"], 3);
  EXPECT_EQ(diarized["turns"].back()["speaker"], 0);
  // The last segment, number 80, starts at 160 and ends 1.5 seconds later.
  EXPECT_DOUBLE_EQ(diarized["duration_sec"].get<double>(), 161.5);

  const auto item = entry();
  EXPECT_EQ(item.postprocessing_status, PostprocessingStatus::completed);
  EXPECT_EQ(item.text, "the original transcript");
  // The word timestamps file exists too but is not listed in the history item.
  EXPECT_EQ(item.artifact_paths, (std::vector<std::string>{(out / "talk.diarized.json").string()}));
  EXPECT_EQ(sink->named("history-updated").size(), 1U);

  // Run again: the one file is still listed once.
  answers = {answer_for(0, 40, [](std::size_t) -> std::uint64_t { return 1; }),
             answer_for(40, 40, [](std::size_t) -> std::uint64_t { return 1; }),
             answer_for(80, 1, [](std::size_t) -> std::uint64_t { return 1; })};
  ASSERT_TRUE(run(j));
  EXPECT_EQ(entry().artifact_paths, (std::vector<std::string>{(out / "talk.diarized.json").string()}));
}

TEST_F(LlmSpeakerAssignment, BlankBatchesAreNotSentAndUnreadableAnswersFailTheItem) {
  // Zero segments: nothing to send, nothing assigned.
  write_segments({});
  Job j = job();
  auto empty = run(j);
  ASSERT_FALSE(empty);
  // Without segments there are no assignments, and that ends in the same error as an answer that
  // can't be parsed.
  EXPECT_EQ(empty.error(),
            "LLM diarization failed: could not parse speaker assignments from the model output (malformed or truncated "
            "JSON).");
  EXPECT_TRUE(prompts.empty());
  // The item is marked although no prompt went out: this failure comes after the checks that leave
  // the item alone.
  EXPECT_EQ(entry().postprocessing_status, PostprocessingStatus::failed);

  // A first batch of blank texts is skipped without progress; the second is asked.
  auto segments = numbered_segments(41);
  // Forty blank texts fill the first batch exactly, so segment 40 is alone in the second and keeps
  // its index.
  for (std::size_t i = 0; i < 40; ++i) segments[i].text = "  ";
  write_segments(segments);
  answers = {answer_for(40, 1, [](std::size_t) -> std::uint64_t { return 4; })};
  // Drops the events of the empty run, so the progress read below belongs to the second run. The
  // prompts need no clearing, as that run sent none.
  sink->clear();
  ASSERT_TRUE(run(j));
  ASSERT_EQ(prompts.size(), 1U);
  EXPECT_TRUE(users[0].starts_with("[40] ")) << users[0];
  std::vector<int> assigning;
  for (const auto& [step, progress] : updates())
    if (step == "Assigning speakers (LLM)") assigning.push_back(progress);
  // The first of two batches would have reported 20 + 60 / 2 = 50; being skipped, it leaves a jump
  // from 20 to 80.
  EXPECT_EQ(assigning, (std::vector<int>{20, 80}));
  EXPECT_EQ(entry().postprocessing_status, PostprocessingStatus::completed);
}

TEST_F(LlmSpeakerAssignment, EachFailureIsWordedAndMarksTheItemOnlyAfterTheModelWasAsked) {
  Job no_id = job();
  no_id.source_id.reset();
  EXPECT_EQ(run(no_id).error(), "LLM diarization job requires source_id (history item ID)");

  Job j = job();
  // No segments file has been written in this test yet; the fixture creates just the folder.
  auto missing = run(j);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "No saved transcript segments for this recording. Run audio diarization once (or re-transcribe) to "
            "generate them, then try LLM diarization.");
  EXPECT_EQ(missing.error().size(), 138U);

  // Well-formed JSON whose text is a number, so the failure lies in reading the segment and not in
  // the JSON syntax.
  std::ofstream(folder / "talk.transcription-segments.json") << "[{\"text\": 1}]";
  auto bad = run(j);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse transcription segments: ")) << bad.error();

  write_segments(numbered_segments(3));
  // The segments are now valid, so what stops this run is the profile.
  state->prefs_general->acquire()->performance_profile = "off";
  auto off = run(j);
  ASSERT_FALSE(off);
  EXPECT_TRUE(prompts.empty());
  // This covers all four failures so far, as none of them may touch the item.
  EXPECT_EQ(entry().postprocessing_status, PostprocessingStatus::none) << "nothing asked, nothing marked";
  EXPECT_TRUE(sink->named("history-updated").empty());

  // A model call that a meeting interrupts: the marker passes through behind the job's prefix.
  state->prefs_general->acquire()->performance_profile = "cloud";
  answers = {core::TextResult<std::string>(std::unexpected(std::string("__MEETING_INTERRUPTED__")))};
  auto interrupted = run(j);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error(), "LLM speaker assignment failed: __MEETING_INTERRUPTED__");
  EXPECT_EQ(entry().postprocessing_status, PostprocessingStatus::failed);
  EXPECT_EQ(entry().text, "the original transcript");
  // Counted over the whole test: the interrupted run is the one that announces a change of the
  // history.
  EXPECT_EQ(sink->named("history-updated").size(), 1U);
}

}  // namespace
}  // namespace kelvra::jobs
