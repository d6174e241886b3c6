/*
 * Pins the JSON forms of a Job record, the defaults of new jobs and the unit of stored creation
 * times. A golden file is read into records, compared with golden_jobs() and written back, which
 * holds reader and writer to the same bytes. The rule tests edit kMinimalJob and pass it to
 * json::from_value as a parsed tree or to json::from_text as raw text; for a bad field value both
 * give the same error, and the text form adds a position. Tests that depend on the present time
 * install a fake clock before they create a job.
 */
#include "records/job.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "records_test_helpers.hpp"

namespace kelvra::records {
namespace {

using test::error_of;
using test::golden;

// The error of a failed read, or "(read)" when it read.
const std::string kJobGolden = std::string(KELVRA_RECORDS_GOLDEN) + "/job_file.json";

// The two jobs of the golden file: one with every field set, one with empty texts beside
// absent ones and the optional booleans absent.
std::vector<Job> golden_jobs() {
  Job full;
  full.id = "3f2b8c1e-9d4a-4e7b-8a61-0c5d2e9f7a10";
  full.source_type = SourceType::watcher;
  full.source_id = "inbox";
  // The quotes in this path need escaping in JSON, so the byte comparison also covers the writer's
  // escapes.
  full.file_path = "/home/user/Inbox/call \"one\".wav";
  full.status = JobStatus::completed;
  full.progress = 100;
  full.speed = "2.5x";
  full.eta = "0:00";
  full.current_step = "Diarizing";
  full.created_at = 1'700'000'000'123;
  full.model_id = "parakeet-small";
  full.output_json = true;
  full.output_text = true;
  full.output_dir = "/home/user/Transcripts";
  full.llm_shortcut_id = "core-summarize";
  full.pipeline_id = "builtin-full-meeting";
  full.llm_source_lang = "de";
  full.llm_target_lang = "en";
  full.llm_summary_topics = true;
  full.llm_summary_executive = false;
  full.output_path = "/home/user/Transcripts/call.json";
  full.enable_diarization = true;
  full.use_offline = true;

  Job sparse;
  sparse.id = "manual-1";
  sparse.source_type = SourceType::manual;
  // Backslashes, non-ASCII letters and a tab each have more than one valid JSON spelling or need
  // an escape; the writer must choose the spelling the golden file has.
  sparse.file_path = "C:\\Audio\\\u00fcn\u00efcode\ttab.mp3";
  sparse.status = JobStatus::failed;
  // An empty text is a value of its own: speed must come back as "", while eta, left unset here,
  // must come back absent.
  sparse.speed = "";
  sparse.error = "Line one\nline two";
  sparse.current_step = "";
  sparse.created_at = -1;
  // An absent outputJson key reads as true, so false survives only if the writer puts it in the
  // file.
  sparse.output_json = false;
  sparse.streaming = true;
  return {full, sparse};
}

// Two comparisons are needed. Equal bytes alone would not notice a reader and a writer that swap
// the same two fields, and equal records alone would not notice a change in key order, indentation
// or escapes.
TEST(JobRecord, FileFormRoundTripsByteForByte) {
  const std::string file = testing::read_file(kJobGolden);
  ASSERT_FALSE(file.empty());
  const auto read = json::from_text<std::vector<Job>>(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, golden_jobs());
  EXPECT_EQ(serialize_jobs_pretty(*read), file);

  // The message form carries the same values, and both readers take it back unchanged.
  const std::string compact = json::to_compact(*read);
  EXPECT_EQ(json::from_text<std::vector<Job>>(compact).value(), golden_jobs());
  EXPECT_EQ(json::from_value<std::vector<Job>>(kelvra::json::parse(compact).value()).value(), golden_jobs());

  // An empty list has no line break or indentation inside the brackets, even in the pretty form.
  EXPECT_EQ(serialize_jobs_pretty({}), "[]");
  EXPECT_EQ(json::from_text<std::vector<Job>>("[]").value(), std::vector<Job>{});
}

// Holds just the six keys a job cannot do without. Tests insert further keys at index 1, so the
// text must keep its opening brace as the first character.
constexpr std::string_view kMinimalJob =
    R"({"id":"j","sourceType":"manual","filePath":"/a.wav","status":"queued","progress":0,"createdAt":1})";

TEST(JobRecord, AbsentKeysTakeTheirDefaultsAndUnknownKeysAreDropped) {
  auto value = kelvra::json::parse(kMinimalJob).value();
  value["priority"] = {{"nested", {1, 2, 3}}};
  // For an optional field, an explicit null reads the same as a missing key.
  value["sourceId"] = nullptr;
  const auto job = json::from_value<Job>(value);
  ASSERT_TRUE(job) << job.error();
  EXPECT_TRUE(job->output_json);
  EXPECT_FALSE(job->output_text || job->streaming || job->enable_diarization || job->use_offline);
  EXPECT_FALSE(job->source_id.has_value());
  // The writer puts out all 26 keys in a fixed order, with null for absent optionals, so neither
  // "priority" nor a gap for a default value appears.
  EXPECT_EQ(json::to_compact(*job),
            R"({"id":"j","sourceType":"manual","sourceId":null,"filePath":"/a.wav","status":"queued","progress":0,)"
            R"("speed":null,"eta":null,"error":null,"currentStep":null,"createdAt":1,"modelId":null,"outputJson":true,)"
            R"("outputText":false,"outputDir":null,"llmShortcutId":null,"pipelineId":null,"llmSourceLang":null,)"
            R"("llmTargetLang":null,"llmSummaryTopics":null,"llmSummaryExecutive":null,"llmSummaryActions":null,)"
            R"("outputPath":null,"streaming":false,"enableDiarization":false,"useOffline":false})");

  // The text reader skips an unknown key's value whatever it holds.
  std::string text(kMinimalJob);
  text.insert(1, R"("priority":[{"a":[true,null]},-2.5e3],)");
  EXPECT_EQ(json::from_text<Job>(text).value(), json::from_text<Job>(kMinimalJob).value());
}

// Each case overwrites one key of kMinimalJob, so the error can come from that value alone.
TEST(JobRecord, FieldValuesAreReadByTheirRules) {
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* error;  // empty: reads
  };
  // The numbers sit on the edges of the ranges: 255 reads as u8 and 256 does not, and
  // 9223372036854775808 is one more than i64 can hold. A floating point value is refused even when
  // it is whole, as with 50.0. An enum may also be an object whose single key is the variant,
  // provided its value is null.
  const Case cases[] = {
      {"progress", 100, ""},
      {"progress", 255, ""},
      {"progress", 256, "invalid value: integer `256`, expected u8"},
      {"progress", -1, "invalid value: integer `-1`, expected u8"},
      {"progress", 50.0, "invalid type: floating point `50.0`, expected u8"},
      {"createdAt", std::numeric_limits<std::int64_t>::min(), ""},
      {"createdAt", 9223372036854775808ULL, "invalid value: integer `9223372036854775808`, expected i64"},
      {"createdAt", 1.5, "invalid type: floating point `1.5`, expected i64"},
      {"status", "done", "unknown variant `done`, expected one of `queued`, `processing`, `completed`, `failed`"},
      {"status", {{"failed", nullptr}}, ""},
      {"status", nullptr, "invalid type: null, expected enum JobStatus"},
      {"sourceType", "Watcher",
       "unknown variant `Watcher`, expected one of `manual`, `watcher`, `meeting`, `reprocess`"},
      {"sourceType", {{"watcher", 1}}, "invalid type: integer `1`, expected unit"},
      {"id", nullptr, "invalid type: null, expected a string"},
      {"filePath", 7, "invalid type: integer `7`, expected a string"},
      {"streaming", nullptr, "invalid type: null, expected a boolean"},
      {"llmSummaryActions", false, ""},
      {"llmSummaryActions", "yes", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto value = kelvra::json::parse(kMinimalJob).value();
    value[c.key] = c.value;
    const auto job = json::from_value<Job>(value);
    if (std::string_view(c.error).empty()) {
      // The streamed message is evaluated only when the expectation fails, so job.error() is not
      // called on a job that read.
      EXPECT_TRUE(job) << c.key << " " << value[c.key].dump() << ": " << job.error();
      if (job) {
        // Values come back as they went in, except the object form {"failed":null}, which is
        // written as the plain text "failed".
        EXPECT_EQ(json::to_value(*job)[c.key], c.value.is_object() ? "failed" : c.value) << c.key;
      }
    } else {
      EXPECT_EQ(error_of(job), c.error) << c.key << " " << value[c.key].dump();
      // The text reader gives the same text, followed by its position.
      const auto from_text = json::from_text<Job>(value.dump());
      EXPECT_TRUE(error_of(from_text).starts_with(std::string(c.error) + " at line 1 column "))
          << error_of(from_text);
    }
  }
  // Removing the six required keys one at a time shows that none has a default and that the error
  // names the missing key.
  for (const char* key : {"id", "sourceType", "filePath", "status", "progress", "createdAt"}) {
    auto value = kelvra::json::parse(kMinimalJob).value();
    value.erase(key);
    EXPECT_EQ(error_of(json::from_value<Job>(value)), std::string("missing field `") + key + "`");
  }
  // Column 14 is the closing quote of the second "id": the brace is column 1, the first key and
  // its value end at column 9, the comma is column 10 and the second key fills 11 to 14. The
  // repeat is thus reported before its value is read.
  const std::string twice = R"({"id":"a","id":"b"})";
  EXPECT_EQ(error_of(json::from_text<Job>(twice)), "duplicate field `id` at line 1 column 14");
}

TEST(JobRecord, ArrayFormNeedsTwentyThreeValues) {
  // These are the values from id to llmSummaryActions in the writer's key order. The bracket is
  // left open so that each case can append its own tail.
  const std::string first22 =
      R"(["j","watcher","w1","/a.wav","queued",0,null,null,null,null,1700000000000,"m",true,false,)"
      R"(null,null,null,null,null,null,null,null)";
  const auto of23 = json::from_text<Job>(first22 + R"(,"/a.json"])");
  ASSERT_TRUE(of23) << of23.error();
  EXPECT_EQ(of23->source_type, SourceType::watcher);
  EXPECT_EQ(of23->output_path, "/a.json");
  // The last three flags may be left off the end of the array and then read as false. The output
  // path before them may not, even though it can be null.
  EXPECT_FALSE(of23->streaming || of23->enable_diarization || of23->use_offline);

  const auto of26 = json::from_text<Job>(first22 + R"(,null,true,true,true])");
  ASSERT_TRUE(of26) << of26.error();
  EXPECT_TRUE(of26->streaming && of26->enable_diarization && of26->use_offline);

  const std::string expected22 = "invalid length 22, expected struct Job with 26 elements";
  EXPECT_TRUE(error_of(json::from_text<Job>(first22 + "]")).starts_with(expected22 + " at line 1 column "));
  EXPECT_EQ(error_of(json::from_value<Job>(kelvra::json::parse(first22 + "]").value())), expected22);
  // A parsed array has a known length, so the value reader reports all 27. The text reader takes
  // its 26 values, expects the closing bracket and complains about the characters it finds
  // instead.
  EXPECT_EQ(error_of(json::from_value<Job>(kelvra::json::parse(first22 + ",null,false,false,false,1]").value())),
            "invalid length 27, expected fewer elements in array");
  EXPECT_TRUE(error_of(json::from_text<Job>(first22 + ",null,false,false,false,1]")).starts_with("trailing characters"));
}

TEST(JobCreatedAt, NewJobsAreStampedInMillisecondsOnTheProcessClock) {
  // The fake clock has to be in place before new_job_created_at() runs, and it lasts until the end
  // of this scope.
  testing::ScopedFakeClock clock;
  const auto moment = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  clock->set_system_time(moment);
  EXPECT_EQ(new_job_created_at(), 1'700'000'000'123);
}

TEST(NewJob, EachKindIsQueuedNowAndWritesTheOutputsOfItsKind) {
  testing::ScopedFakeClock clock;
  clock->set_system_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  struct Row {
    SourceType kind;
    std::optional<std::string> source_id;
    bool output_json;
  };
  const Row rows[] = {
      {SourceType::manual, std::nullopt, true},
      {SourceType::watcher, "folder-1", true},
      {SourceType::meeting, std::nullopt, false},
      {SourceType::reprocess, "history-1", false},
  };
  for (const auto& r : rows) {
    const Job job = new_job(r.kind, "job-1", "/rec/a.opus", r.source_id);
    // Starting from a default Job means that a further field set by new_job() makes the comparison
    // fail.
    Job expected;
    expected.id = "job-1";
    expected.source_type = r.kind;
    expected.source_id = r.source_id;
    expected.file_path = "/rec/a.opus";
    expected.created_at = 1'700'000'000'123;
    expected.output_json = r.output_json;
    EXPECT_EQ(job, expected) << source_type_display(r.kind);
    // Both jobs above begin with the defaults of Job, so a changed default would pass the equality
    // check. These lines pin the defaults themselves.
    EXPECT_EQ(job.status, JobStatus::queued);
    EXPECT_EQ(job.progress, 0);
    EXPECT_FALSE(job.output_text || job.streaming || job.enable_diarization || job.use_offline);
  }
}

// Values below 100'000'000'000 count as seconds and are multiplied by 1000; from there on they are
// milliseconds and stay as they are. Negative values are below the limit however large their
// magnitude, so -5 becomes -5'000. kMin / 1000 is the lowest value whose product still fits, and
// kMin itself stays at kMin.
TEST(JobCreatedAt, StoredSecondsAndMillisecondsCompareInOneUnit) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1'700'000'000, 1'700'000'000'000},          // a meeting job of an older file, in seconds
      {1'700'000'000'123, 1'700'000'000'123},      // a watcher job, already milliseconds
      {99'999'999'999, 99'999'999'999'000},        // the largest value that can only be seconds
      {100'000'000'000, 100'000'000'000},
      {0, 0},
      {-5, -5'000},
      {kMax, kMax},
      {kMin / 1000, (kMin / 1000) * 1000},
      {kMin, kMin},                                // saturates instead of overflowing
  };
  for (const auto& [stored, millis] : cases) EXPECT_EQ(created_at_millis(stored), millis) << stored;
}

}  // namespace
}  // namespace kelvra::records
