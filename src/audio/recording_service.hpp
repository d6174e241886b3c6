#pragma once
// The Ogg/Opus recording of a running recording session. Placeholder: the real type replaces it.

#include <filesystem>
#include <optional>

namespace kelvra::audio {

struct RecordingService {
  virtual ~RecordingService() = default;
  // The file being recorded, when one is.
  virtual std::optional<std::filesystem::path> recording_path() const { return std::nullopt; }
};

}  // namespace kelvra::audio
