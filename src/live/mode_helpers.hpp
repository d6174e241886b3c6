#pragma once

// Small helpers the live modes share (internal to the library): one definition each, so
// that the modes' sources can be compiled together.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app_state/app_state.hpp"
#include "app_state/processing_thread.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "text_processing/markers.hpp"
#include "text_processing/text_processing.hpp"

namespace kelvra::live::detail {

// The text an audio error carries ("No supported audio track found", the system's text for a
// file that cannot be opened), without the kind's prefix.
inline std::string text_of(const core::AppError& error) {
  return error.text().empty() ? error.display() : error.text();
}

// Characters (UTF-8 sequences) in the text; an invalid byte counts as one.
inline std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += core::utf8_sequence_at(s, i).length) ++n;
  return n;
}

// post_process, then the markers out.
inline std::string clean_text(std::string_view text, bool convert_numbers, std::string_view language) {
  return text_processing::strip_dictation_markers(text_processing::post_process(text, convert_numbers, language));
}

// A file a run copies into the recordings folder before it can still fail: it goes when the
// run ends without keeping it, so that a failed run leaves nothing there.
struct RecordingCopy {
  std::filesystem::path path;
  bool kept = false;
  RecordingCopy() = default;
  RecordingCopy(const RecordingCopy&) = delete;
  RecordingCopy& operator=(const RecordingCopy&) = delete;
  ~RecordingCopy() {
    std::error_code ec;
    if (!kept && !path.empty()) std::filesystem::remove(path, ec);
  }
};

// A named file that can be read as a whole: no folder, device or pipe (which would never end).
inline bool is_plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Raises the stop flag and takes the session's processing thread out of its slot, for the
// caller to join (empty: none runs).
inline core::TextResult<std::optional<ProcessingThread>> stop_and_take_thread(app_state::AppState& s) {
  {
    auto stop = core::lock_or_text(s.stop_processing);
    if (!stop) return std::unexpected(std::move(stop.error()));
    *stop.value() = true;
  }
  auto slot = core::lock_or_text(s.processing_thread);
  if (!slot) return std::unexpected(std::move(slot.error()));
  return std::exchange(*slot.value(), std::nullopt);
}

}  // namespace kelvra::live::detail
