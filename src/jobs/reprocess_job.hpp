#pragma once
// The reprocess job's pure parts: the names derived from the artefact it names, its default
// pipeline and the merge of new artefacts into a history item's list.

#include <filesystem>
#include <string>
#include <vector>

#include "records/pipeline.hpp"

namespace kelvra::jobs {

struct ReprocessPaths {
  std::filesystem::path base_path;
  std::filesystem::path corrected_file;
  std::filesystem::path turns_file;
};
// From the job's file: its folder ("." when none) and its name without one known artefact
// suffix (".corrected-transcript.txt", ".diarized.json", ".speaker-turns.txt").
ReprocessPaths reprocess_paths(const std::filesystem::path& file_path);

// "reprocess-downstream": speaker statistics, summary and chapters, never stored.
records::Pipeline reprocess_downstream_pipeline();

// Each new path replaces the listed paths that end with its suffix (its name from the first
// dot on) and is appended.
std::vector<std::string> merge_artifacts(std::vector<std::string> current, const std::vector<std::string>& added);

}  // namespace kelvra::jobs
