#include "live/meeting_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "audio/audio_file.hpp"
#include "audio/opus_recorder.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "records/history_item.hpp"
#include "state/atomic_write.hpp"
#include "state/history_store.hpp"

namespace kelvra::live {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRecoveryLog = "nuvrel_kelvra::live::meeting_recovery";
// A file written to this recently may still be growing: it is left for a later start.
constexpr auto kSettledAfter = std::chrono::seconds(5);

// The meeting a recording's file name belongs to ("meeting_<id>" for all its tracks); empty
// for a file that is no meeting recording.
std::string meeting_of(const fs::path& file) {
  if (file.extension() != ".ogg") return {};
  std::string stem = file.stem().string();
  if (!stem.starts_with("meeting_")) return {};
  for (std::string_view track : {"_mic", "_speaker"}) {
    if (stem.ends_with(track)) {
      stem.resize(stem.size() - track.size());
      break;
    }
  }
  return stem;
}

fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// A file the killed writer left without its end: cut after its last whole page, marked as
// ended. A file that cannot be repaired is listed as it is.
void repair(const fs::path& file) {
  auto repaired = audio::repaired_ogg_end(file);
  if (!repaired) {
    core::log_warn(kRecoveryLog, "[MEETING] Could not check the end of {}: {}", file.string(), repaired.error().display());
    return;
  }
  if (!*repaired) return;
  if (auto written = state::atomic_write(file, **repaired); !written) {
    core::log_warn(kRecoveryLog, "[MEETING] Could not repair the end of {}: {}", file.string(), written.error().display());
    return;
  }
  core::log_info(kRecoveryLog, "[MEETING] Repaired the end of {}", file.string());
}

// The recordings the history names or once named.
std::set<fs::path> held_recordings(const core::SharedSlot<state::HistoryStore>& history) {
  std::set<fs::path> held;
  auto store = core::lock_or_recover(history);
  for (const auto& item : state::history_list_items(*store)) {
    for (const auto& p : item.audio_paths.value_or(std::vector<std::string>{})) held.insert(comparable(p));
  }
  for (const auto& p : state::history_held_recordings(*store)) held.insert(comparable(p));
  return held;
}

// Not a file a recorder of ours has open, nor one written to a moment ago.
bool settled(const fs::path& file) {
  if (audio::OpusRecorder::is_open(file)) return false;
  std::error_code ec;
  const auto when = fs::last_write_time(file, ec);
  return !ec && fs::file_time_type::clock::now() - when >= kSettledAfter;
}

// Keeps the files that hold audio (a recorder killed before its first page leaves none) and
// gives the longest of their durations; none left: none.
std::optional<double> keep_files_with_audio(std::vector<fs::path>& files) {
  std::optional<double> duration;
  std::erase_if(files, [&](const fs::path& f) {
    auto info = audio::probe_audio_file(f);
    if (!info || !info->duration_secs || *info->duration_secs <= 0.0) return true;
    duration = std::max(duration.value_or(0.0), *info->duration_secs);
    return false;
  });
  return duration;
}

}  // namespace

std::vector<RecoveredMeeting> recover_unlisted_meetings(const core::SharedSlot<state::HistoryStore>& history,
                                                        const fs::path& recordings_dir, core::EventSink* pages) {
  std::map<std::string, std::vector<fs::path>> meetings;
  std::error_code ec;
  for (fs::directory_iterator it(recordings_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (auto meeting = meeting_of(it->path()); !meeting.empty()) meetings[meeting].push_back(it->path());
  }
  if (meetings.empty()) return {};

  const std::set<fs::path> listed = held_recordings(history);
  std::vector<RecoveredMeeting> recovered;
  for (auto& [meeting, files] : meetings) {
    if (std::ranges::any_of(files, [&](const fs::path& f) { return listed.contains(comparable(f)); })) continue;
    if (!std::ranges::all_of(files, settled)) {
      core::log_info(kRecoveryLog, "[MEETING] Leaving the recording {}: it is still being written", meeting);
      continue;
    }
    std::ranges::sort(files);
    std::optional<fs::file_time_type> written;
    for (const auto& f : files) {
      repair(f);
      std::error_code t;
      if (auto when = fs::last_write_time(f, t); !t) written = std::max(written.value_or(when), when);
    }
    const std::optional<double> duration = keep_files_with_audio(files);
    if (!duration) {
      core::log_info(kRecoveryLog, "[MEETING] Not listing the recording {}: it holds no audio", meeting);
      continue;
    }
    const auto when = written ? std::chrono::file_clock::to_sys(*written) : core::clock().system_now();
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    records::HistoryItem item = records::meeting_item(
        {.timestamp = core::rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when),
                                        core::Rfc3339Fraction::nanoseconds),
         .title = std::string(kRecoveredMeetingTitle),
         .audio_paths = std::move(paths),
         .duration_sec = duration ? std::optional<float>(static_cast<float>(*duration)) : std::nullopt,
         .postprocessing_status = records::PostprocessingStatus::skipped});
    state::NewItemOptions options;
    options.stamp_now = false;  // when the recording was last written
    options.lenient_lock = true;
    options.pages = pages;
    const auto added = state::store_new_item(*history, std::move(item), options);
    if (!added) {
      core::log_error(kRecoveryLog, "[MEETING] Could not list the recording {} in the history: {}", meeting,
                      added.error().text);
      continue;
    }
    core::log_info(kRecoveryLog, "[MEETING] Listed the recording {} in the history: its meeting ended without it", meeting);
    recovered.push_back({*added, files});
  }
  return recovered;
}

}  // namespace kelvra::live
