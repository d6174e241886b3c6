/*
 * Pairs plain result structs with Describe specializations, whose constexpr tuples tie each JSON
 * key to a member pointer. The structs hold data and a memberwise equality, nothing else. Nothing
 * derives the keys from the structs, so a new member reaches the written result only when it is
 * also added to its tuple. GpuInfo is described on its own because SystemInfo nests it.
 */
#pragma once
// Small records that exist only to answer user-interface commands: built by the command
// body, written once compactly as its result. Every key is always written; an absent
// optional is null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace kelvra::records {

// The graphics device the probe chose.
struct GpuInfo {
  std::string name;
  std::optional<std::uint64_t> vram_mb;  // rounded to a multiple of 256
  bool vulkan_supported = false;

  // An absent vram_mb equals another absent one but differs from 0.
  bool operator==(const GpuInfo&) const = default;
};

// `get_system_info`.
struct SystemInfo {
  std::uint64_t ram_gb = 0;
  std::string cpu_name;
  std::string os_name;
  std::optional<GpuInfo> gpu;  // null when the probe found no device

  // Compares gpu by value when both are present, so GpuInfo must keep its own equality, or this
  // default would be deleted.
  bool operator==(const SystemInfo&) const = default;
};

// `check_permissions`.
struct PermissionStatus {
  // Each flag starts false, so a permission nobody has filled in reads as not granted.
  bool microphone = false;
  bool accessibility = false;
  bool screen_recording = false;

  bool operator==(const PermissionStatus&) const = default;
};

// `get_storage_paths`.
struct StorageDirs {
  std::string recordings_dir;
  std::string cache_dir;
  std::string models_dir;

  bool operator==(const StorageDirs&) const = default;
};

// `stop_recording`.
struct RecordingResult {
  std::string text;
  // No files means an empty list, not null; equality also depends on the order of the paths.
  std::vector<std::string> audio_paths;

  bool operator==(const RecordingResult&) const = default;
};

// `stop_meeting_recording`, `stop_subtitles`, `replay_meeting_audio`.
struct MeetingRecordingResult {
  std::vector<std::string> audio_paths;
  // Absent and empty text are different values here, so leave the optional unset when there is no
  // file.
  std::optional<std::string> speaker_turns_path;         // null when none was written
  std::optional<std::string> corrected_transcript_path;  // null when none was written

  bool operator==(const MeetingRecordingResult&) const = default;
};

// `get_subtitles_info`: what the subtitle page labels itself with.
struct SubtitlesInfo {
  std::string language;
  std::string speed;
  bool active = false;

  bool operator==(const SubtitlesInfo&) const = default;
};

}  // namespace kelvra::records

// Specialized at global scope with a qualified name, because a specialization cannot be declared
// inside the unrelated namespace kelvra::records.
template <>
struct kelvra::json::Describe<kelvra::records::GpuInfo> {
  using R = kelvra::records::GpuInfo;
  static constexpr std::string_view name = "GpuInfo";
  // The keys are separate strings from the member names, so renaming a member does not rename its
  // key.
  static constexpr auto fields = std::tuple{
      json::required("name", &R::name),
      json::optional("vram_mb", &R::vram_mb),
      json::required("vulkan_supported", &R::vulkan_supported),
  };
};

// Stays after the GpuInfo description: a specialization must be declared before the first use that
// would instantiate it.
template <>
struct kelvra::json::Describe<kelvra::records::SystemInfo> {
  using R = kelvra::records::SystemInfo;
  static constexpr std::string_view name = "SystemInfo";
  static constexpr auto fields = std::tuple{
      json::required("ram_gb", &R::ram_gb),
      json::required("cpu_name", &R::cpu_name),
      json::required("os_name", &R::os_name),
      json::optional("gpu", &R::gpu),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::PermissionStatus> {
  using R = kelvra::records::PermissionStatus;
  static constexpr std::string_view name = "PermissionStatus";
  static constexpr auto fields = std::tuple{
      json::required("microphone", &R::microphone),
      json::required("accessibility", &R::accessibility),
      json::required("screen_recording", &R::screen_recording),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::StorageDirs> {
  using R = kelvra::records::StorageDirs;
  static constexpr std::string_view name = "StorageDirs";
  static constexpr auto fields = std::tuple{
      json::required("recordings_dir", &R::recordings_dir),
      json::required("cache_dir", &R::cache_dir),
      json::required("models_dir", &R::models_dir),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::RecordingResult> {
  using R = kelvra::records::RecordingResult;
  static constexpr std::string_view name = "RecordingResult";
  static constexpr auto fields = std::tuple{
      json::required("text", &R::text),
      json::required("audio_paths", &R::audio_paths),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::MeetingRecordingResult> {
  using R = kelvra::records::MeetingRecordingResult;
  static constexpr std::string_view name = "MeetingRecordingResult";
  // With one recording and neither extra file, the result holds audio_paths with one entry and
  // null under both other keys.
  static constexpr auto fields = std::tuple{
      json::required("audio_paths", &R::audio_paths),
      json::optional("speaker_turns_path", &R::speaker_turns_path),
      json::optional("corrected_transcript_path", &R::corrected_transcript_path),
  };
};

template <>
struct kelvra::json::Describe<kelvra::records::SubtitlesInfo> {
  using R = kelvra::records::SubtitlesInfo;
  static constexpr std::string_view name = "SubtitlesInfo";
  static constexpr auto fields = std::tuple{
      json::required("language", &R::language),
      json::required("speed", &R::speed),
      json::required("active", &R::active),
  };
};
