#pragma once
// Streamed downloads of model files into the models folders, each a row of the artefact table
// fetched by its one fetch (models/artefacts.hpp), and the progress events the pages show.
// Every download lands in a temporary file of its own and replaces nothing until its size (and
// SHA-256, when known) is checked; an aborted download stops at its next piece and removes
// what it wrote.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/tasks.hpp"
#include "json/record.hpp"
#include "models/artefacts.hpp"
#include "recognizers/model_info.hpp"

namespace kelvra::models {

inline constexpr std::string_view kDownloadTarget = "nuvrel_kelvra::download";
inline constexpr std::string_view kNoParentDirectory = "Invalid model path: no parent directory";

// The payload of the three progress events.
struct DownloadProgress {
  std::string file;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<float> percentage;
  std::string status;  // "downloading", "extracting", "complete"
};

// downloaded / total * 100 in single precision; nothing without a total or for a result that
// is not finite.
std::optional<float> progress_percentage(std::uint64_t downloaded, std::optional<std::uint64_t> total);
std::string progress_json(const DownloadProgress& progress);

// Answers true once the download should stop.
using StopCheck = std::function<bool()>;

// One speech model from the vendor's download service into models/asr. A directory_name
// ending in ".data" is one file; any other is fetched as directory_name + ".tar.bz2" and
// unpacked into models/asr (every member inside it, no links).
struct ModelFileDownload {
  recognizers::ModelInfo model;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> sha256;
  // Download although the final file exists (a file of the wrong size is replaced).
  bool replace_present = false;
  std::chrono::milliseconds rename_wait{500};
};

// Emits "download-progress" per piece received, then "complete" (an archive: "extracting"
// first). A present final file answers success at once unless replace_present.
core::TextResult<> download_model_file_blocking(core::EventSink& events, const ModelFileDownload& d,
                                                              const StopCheck& should_stop);
// The same as a task; aborting it stops the download at its next piece.
core::Task<core::TextResult<>> download_model_file(std::shared_ptr<core::EventSink> events,
                                                                 ModelFileDownload d);

// One file of a row (an offline model, the offline voice-activity model, a language-model
// file) under an event name the caller chooses ("offline-download-progress",
// "llm-download-progress"); the label is the payload's "file". A present target answers
// success at once. Any byte count other than the announced length is refused.
struct FileDownload {
  ArtefactKind kind;
  std::string url;
  std::filesystem::path target;
  std::string label;
  std::string event;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> sha256;
  // The most the body may hold when no exact size is known; nothing: the engine's limit.
  std::optional<std::uint64_t> size_limit;
};
core::TextResult<> download_file_with_event_blocking(core::EventSink& events, const FileDownload& d,
                                                                   const StopCheck& should_stop);
core::Task<core::TextResult<>> download_file_with_event(std::shared_ptr<core::EventSink> events,
                                                                      FileDownload d);

// The temporary name the pages' clean-up knows: the path with its last extension replaced by
// "downloading".
std::filesystem::path downloading_sibling(const std::filesystem::path& path);

}  // namespace kelvra::models

template <>
struct kelvra::json::Describe<kelvra::models::DownloadProgress> {
  using R = kelvra::models::DownloadProgress;
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields = std::tuple{
      json::required("file", &R::file),
      json::required("downloaded", &R::downloaded),
      json::optional("total", &R::total),
      json::optional("percentage", &R::percentage),
      json::required("status", &R::status),
  };
};
