#pragma once
// One piece of transcription work as the history keeps it: history.json holds an array of
// these (indented form, newest first); `get_history` answers the same array compactly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/job.hpp"

namespace kelvra::records {

enum class PostprocessingStatus : std::uint8_t { none, pending, processing, completed, failed, skipped };

// The texts of the item kind ("type").
inline constexpr std::string_view kHistoryTypeDictation = "dictation";
inline constexpr std::string_view kHistoryTypeMeeting = "meeting";
inline constexpr std::string_view kHistoryTypeFileUpload = "file_upload";
inline constexpr std::string_view kHistoryTypeAutomation = "automation";

struct HistoryItem {
  std::string id;
  std::string timestamp;
  std::string text;
  std::string preview;
  std::string type;
  std::optional<std::string> source_app;
  std::optional<std::string> title;
  // Absent and empty are different values: absent is written as null.
  std::optional<std::vector<std::string>> audio_paths;
  std::optional<float> duration_sec;
  bool keep_audio = false;
  PostprocessingStatus postprocessing_status = PostprocessingStatus::none;
  std::optional<std::vector<std::string>> artifact_paths;

  bool operator==(const HistoryItem&) const = default;
};

// Preview lengths, counted in Unicode code points.
inline constexpr std::size_t kDictationPreviewChars = 500;
inline constexpr std::size_t kShortPreviewChars = 100;
inline constexpr std::string_view kPreviewEllipsis = "...";

// The first `count` code points of a UTF-8 text (all of it when shorter); never cuts
// inside a character.
std::string_view first_code_points(std::string_view text, std::size_t count);

// A dictation item's preview: the first 500 code points, nothing added.
std::string dictation_preview(std::string_view text);
// Every other kind, and any text that post-processing puts in place: the first 100 code
// points followed by "...", which is added to short texts too.
std::string short_preview(std::string_view text);
// The preview of a new item of the given kind.
std::string preview_for(std::string_view type, std::string_view text);

// The makers of new items, one per kind. What a maker leaves empty (the id and time, unless
// given, and the preview) is filled in when the item is stored (state::store_new_item).

// A dictation item of the text, with its recordings when there are any.
HistoryItem dictation_item(const std::string& text, const std::vector<std::string>& audio_paths);

// What a meeting item holds. A meeting keeps its recordings; its item stays pending while a
// job is still to update it.
struct MeetingItemParts {
  std::string id{};  // empty: a fresh one when stored
  std::string timestamp{};  // empty: the time it is stored
  std::string text{};
  std::optional<std::string> source_app{};
  std::optional<std::string> title{};
  std::vector<std::string> audio_paths{};
  std::optional<float> duration_sec{};
  PostprocessingStatus postprocessing_status = PostprocessingStatus::skipped;
  std::optional<std::vector<std::string>> artifact_paths{};
};
HistoryItem meeting_item(MeetingItemParts parts);

// An uploaded file's item: its text and the copy of the file, which goes with the item.
HistoryItem file_item(std::string text, std::string audio_path, std::optional<float> duration_sec);

// The item of a transcription job: a file item under the job's id that keeps the job's file;
// the job of any other source than the user's own upload makes an automation item.
struct JobItemParts {
  std::string text{};
  std::optional<std::string> title{};
  std::optional<float> duration_sec{};
  PostprocessingStatus postprocessing_status = PostprocessingStatus::completed;
  std::vector<std::string> artifact_paths{};  // none: the item lists none (null)
};
HistoryItem job_item(const Job& job, JobItemParts parts);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::PostprocessingStatus> {
  using E = kelvra::records::PostprocessingStatus;
  static constexpr std::string_view name = "PostprocessingStatus";
  static constexpr EnumText<E> texts[] = {
      {E::none, "none"},           {E::pending, "pending"}, {E::processing, "processing"},
      {E::completed, "completed"}, {E::failed, "failed"},   {E::skipped, "skipped"},
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::HistoryItem> {
  using R = kelvra::records::HistoryItem;
  static constexpr std::string_view name = "HistoryItem";
  // Fields after the fifth are defaulted rather than optional: an array form that ends
  // after the five texts gives every later field its default.
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("timestamp", &R::timestamp),
      json::required("text", &R::text),
      json::required("preview", &R::preview),
      json::required("type", &R::type),
      json::defaulted("source_app", &R::source_app),
      json::defaulted("title", &R::title),
      json::defaulted("audio_paths", &R::audio_paths),
      json::defaulted("duration_sec", &R::duration_sec),
      json::defaulted("keep_audio", &R::keep_audio),
      json::defaulted("postprocessing_status", &R::postprocessing_status),
      json::defaulted("artifact_paths", &R::artifact_paths),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::HistoryItem)
