// The one naming of per-recording artefacts, and the folder checks for paths from the pages.

#include "paths/artifact_paths.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::paths {
namespace {

namespace fs = std::filesystem;

// Only the last extension goes: talk.part1.ogg and talk.part2.ogg keep separate summaries, whereas
// cutting at the first dot would name both talk.summary.md. These are pure name computations; no
// file has to exist.
TEST(ArtifactPaths, EveryArtefactIsTheRecordingWithoutItsLastExtensionAndASuffix) {
  const fs::path dir = fs::path("rec");
  EXPECT_EQ(recording_artifact(dir / "talk.part1.ogg", artifact::kSummaryMarkdown), dir / "talk.part1.summary.md");
  EXPECT_EQ(recording_artifact(dir / "talk.part2.ogg", artifact::kSummaryMarkdown), dir / "talk.part2.summary.md");
  EXPECT_EQ(recording_artifact(dir / "rec_01.ogg", artifact::kChapters), dir / "rec_01.chapters.json");
  EXPECT_EQ(recording_artifact(dir / "noext", artifact::kDiarized), dir / "noext.diarized.json");
  EXPECT_EQ(recording_artifact(fs::path("x.ogg"), artifact::kWordTimestamps), fs::path("x.word-timestamps.json"));

  // The way back removes one whole artefact suffix, not just the extension. It is removed once:
  // x.diarized.diarized.json has the base x.diarized.
  EXPECT_EQ(artifact_base(dir / "talk.part1.diarized.json"), dir / "talk.part1");
  EXPECT_EQ(artifact_base(dir / "meeting_1.diarized.json"), dir / "meeting_1");
  EXPECT_EQ(sibling_artifact(dir / "x.diarized.diarized.json", artifact::kCorrectedTranscript),
            dir / "x.diarized.corrected-transcript.txt");
  // What a writer names, a reader finds again.
  for (const char* rec : {"a.ogg", "a.b.c.ogg", "meeting.diarized.ogg"}) {
    // The hard case is meeting.diarized.ogg: it is written as meeting.diarized.diarized.json, and
    // its sibling must be meeting.diarized.summary.json, not meeting.summary.json.
    const fs::path written = recording_artifact(dir / rec, artifact::kDiarized);
    EXPECT_EQ(sibling_artifact(written, artifact::kSummaryJson), recording_artifact(dir / rec, artifact::kSummaryJson));
  }
}

TEST(ArtifactPaths, FolderChecks) {
  testing::TempDir tmp;
  const fs::path inside = tmp.path() / "recordings";
  testing::write_file(inside / "sub" / "a.ogg", "a");
  testing::write_file(tmp.path() / "outside.ogg", "b");
  EXPECT_TRUE(is_regular_file_inside(inside / "sub" / "a.ogg", inside));
  EXPECT_FALSE(is_regular_file_inside(tmp.path() / "outside.ogg", inside));
  // This path begins with the folder's own name but leads out of it, so comparing the unresolved
  // text would accept it.
  EXPECT_FALSE(is_regular_file_inside(inside / ".." / "outside.ogg", inside));
  EXPECT_FALSE(is_regular_file_inside(inside / "sub", inside)) << "a folder";
  EXPECT_FALSE(is_regular_file_inside(inside / "sub" / "missing.ogg", inside));
  EXPECT_TRUE(is_writable_inside(inside / "sub" / "a.summary.md", inside));
  EXPECT_TRUE(is_writable_inside(inside / "sub" / "a.ogg", inside));
  EXPECT_FALSE(is_writable_inside(inside / "sub", inside));
  EXPECT_FALSE(is_writable_inside(tmp.path() / "x.summary.md", inside));
  EXPECT_FALSE(is_writable_inside(inside / "nofolder" / "x.md", inside));
  EXPECT_FALSE(is_regular_file_inside(tmp.path() / "recordings-other" / "a", inside));
}

}  // namespace
}  // namespace kelvra::paths
