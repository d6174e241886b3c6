#pragma once
// The files kept beside a recording, and which folders paths from the pages may touch.
//
// Every per-recording artefact is named here and nowhere else: the recording's path without
// its last extension (the base), followed by the artefact's suffix. So "talk.part1.ogg" and
// "talk.part2.ogg" keep "talk.part1.summary.md" and "talk.part2.summary.md" apart, and every
// reader finds what every writer wrote. Each suffix is ".<kind>.<extension>", which is how the
// base of an artefact is found again from the artefact's own path.

#include <filesystem>
#include <string_view>

namespace kelvra::paths {

namespace artifact {
inline constexpr std::string_view kDiarized = ".diarized.json";
inline constexpr std::string_view kWordTimestamps = ".word-timestamps.json";
inline constexpr std::string_view kSpeakerCorrections = ".speaker-corrections.json";
inline constexpr std::string_view kCorrectedTranscript = ".corrected-transcript.txt";
inline constexpr std::string_view kSummaryJson = ".summary.json";
inline constexpr std::string_view kSummaryMarkdown = ".summary.md";
inline constexpr std::string_view kSummaryText = ".summary.txt";
inline constexpr std::string_view kChapters = ".chapters.json";
inline constexpr std::string_view kSpeakerSuggestions = ".core-speaker-correction.json";
inline constexpr std::string_view kSpeakerTurns = ".speaker-turns.txt";
inline constexpr std::string_view kDiarizationDebug = ".diarization-debug.json";
inline constexpr std::string_view kDebugDiarization = ".debug-diarization.txt";
inline constexpr std::string_view kTranscriptionSegments = ".transcription-segments.json";
inline constexpr std::string_view kMeta = ".meta.json";
inline constexpr std::string_view kSpeakerStats = ".speaker-stats.json";
inline constexpr std::string_view kTranslated = ".translated.txt";
inline constexpr std::string_view kActionItems = ".action-items.md";
inline constexpr std::string_view kKeyPoints = ".key-points.md";
}  // namespace artifact

// The recording's path without its last extension: "rec/talk.part1.ogg" gives "rec/talk.part1".
// A name without an extension (or a dot file such as ".ogg") stays whole; a path without a file
// name gives "output" in its folder.
std::filesystem::path recording_base(const std::filesystem::path& recording);

// The base of an artefact's own path: the path without its suffix, that is without its last
// two extensions ("rec/talk.part1.diarized.json" gives "rec/talk.part1").
std::filesystem::path artifact_base(const std::filesystem::path& artifact);

// The base followed by the suffix (".summary.md").
std::filesystem::path artifact_path(const std::filesystem::path& base, std::string_view suffix);

// The artefact of the recording with the suffix: artifact_path(recording_base(recording), suffix).
std::filesystem::path recording_artifact(const std::filesystem::path& recording, std::string_view suffix);

// Another artefact of the same recording: artifact_path(artifact_base(artifact), suffix).
std::filesystem::path sibling_artifact(const std::filesystem::path& artifact, std::string_view suffix);

// Whether inner is root or lies below it, compared component by component; both absolute
// and in the same form (canonical, for a check that links cannot get round).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& root);

// Whether path itself (not followed if it is a link) is a regular file whose folder, with
// every link in it resolved, is folder or lies below it.
bool is_regular_file_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether a file may be written at path: its folder exists and, with every link resolved,
// is folder or lies below it, and nothing but a regular file (or nothing) is at path.
bool is_writable_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kelvra::paths
