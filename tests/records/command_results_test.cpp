/*
 * Pins the exact JSON text of the records that commands answer with: key order, escaping, and null
 * for an absent value. The first test compares the compact writer's output with literal text, and
 * the second shows that command_result gives the same text for a meeting result.
 */
#include "records/command_results.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace kelvra::records {
namespace {

// Absent and empty stay apart: std::nullopt is written as null, an empty vector as [] and an empty
// text as "". The records are filled by position, so reordering their fields changes what these
// rows mean.
TEST(CommandResults, EveryKeyIsWrittenInOrderWithAbsentValuesAsNull) {
  // Each row writes its record while the table is built. That lets records of different types
  // share one table, since only the resulting text is stored.
  struct Case {
    std::string written;
    std::string_view expected;
  } cases[] = {
      {json::to_compact(SystemInfo{16, "Unknown CPU", "Linux", std::nullopt}),
       R"({"ram_gb":16,"cpu_name":"Unknown CPU","os_name":"Linux","gpu":null})"},
      {json::to_compact(SystemInfo{64, "CPU \"X\"", "Linux", GpuInfo{"GPU", 8192, true}}),
       R"({"ram_gb":64,"cpu_name":"CPU \"X\"","os_name":"Linux","gpu":{"name":"GPU","vram_mb":8192,"vulkan_supported":true}})"},
      {json::to_compact(GpuInfo{"GPU", std::nullopt, false}), R"({"name":"GPU","vram_mb":null,"vulkan_supported":false})"},
      {json::to_compact(PermissionStatus{true, true, true}),
       R"({"microphone":true,"accessibility":true,"screen_recording":true})"},
      {json::to_compact(PermissionStatus{true, false, true}),
       R"({"microphone":true,"accessibility":false,"screen_recording":true})"},
      {json::to_compact(StorageDirs{"/d/recordings", "/d/cache", "/d/models"}),
       R"({"recordings_dir":"/d/recordings","cache_dir":"/d/cache","models_dir":"/d/models"})"},
      {json::to_compact(RecordingResult{"hello", {}}), R"({"text":"hello","audio_paths":[]})"},
      {json::to_compact(RecordingResult{"", {"/a.wav", "/b.wav"}}), R"({"text":"","audio_paths":["/a.wav","/b.wav"]})"},
      {json::to_compact(MeetingRecordingResult{{"/m.wav"}, std::nullopt, std::nullopt}),
       R"({"audio_paths":["/m.wav"],"speaker_turns_path":null,"corrected_transcript_path":null})"},
      {json::to_compact(MeetingRecordingResult{{}, "/m.turns.txt", std::nullopt}),
       R"({"audio_paths":[],"speaker_turns_path":"/m.turns.txt","corrected_transcript_path":null})"},
      {json::to_compact(MeetingRecordingResult{{}, std::nullopt, "/m.corrected-transcript.txt"}),
       R"({"audio_paths":[],"speaker_turns_path":null,"corrected_transcript_path":"/m.corrected-transcript.txt"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(CommandResults, AreTheCommandsCompactAnswer) {
  auto result = json::command_result(MeetingRecordingResult{{"/m.wav"}, std::nullopt, std::nullopt});
  // The result can hold an error instead of text, so the test must stop here before it is
  // dereferenced.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, R"({"audio_paths":["/m.wav"],"speaker_turns_path":null,"corrected_transcript_path":null})");
}

}  // namespace
}  // namespace kelvra::records
