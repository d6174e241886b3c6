/*
 * Keeps two kinds of files for the pages: cached waveforms, which a background pass deletes by
 * age, and one JSON file of AI-panel text per history item. Both sides create their folder on
 * demand, through cache_waveform_dir and ai_panel_path, so no set-up call is needed first. The
 * panel functions all get their file from ai_panel_path, which checks the id before it becomes
 * part of a path. The route handlers at the end read the arguments and turn results into replies.
 */
#include "commands/cache.hpp"

#include <system_error>

#include <fmt/format.h>

#include "commands/command_routes.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"
#include "paths/app_paths.hpp"
#include "paths/path_utils.hpp"
#include "platform/path_text.hpp"
#include "state/atomic_write.hpp"
#include "state/text_file.hpp"

namespace kelvra::commands {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return core::IoError::from_error_code(ec).display(); }

// The ending is matched exactly: "take.wav" may stay one day (86,400 s), but "take.WAV", like a
// name that is not valid UTF-8, gets the seven days (604,800 s) of other files.
std::chrono::seconds age_limit(const fs::path& file) {
  const std::string name = platform::path_bytes(file.filename());
  if (core::is_valid_utf8(name) && name.ends_with(".wav")) return kWavCacheAge;
  return kOtherCacheAge;
}

}  // namespace

core::TextResult<fs::path> cache_waveform_dir() {
  const fs::path dir = paths::app_paths().waveform_cache_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only the error code tells of a failure; create_directories also returns false when the folder
  // already exists.
  if (ec) return std::unexpected(fmt::format("Failed to create cache directory: {}", os_text(ec)));
  return dir;
}

core::TextResult<std::string> get_cache_dir() {
  auto dir = cache_waveform_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string text = platform::path_bytes(*dir);
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("Cache path contains invalid UTF-8"));
  return text;
}

void cleanup_cache() {
  auto dir = cache_waveform_dir();
  if (!dir) {
    core::log_info(kCacheTarget, "[Cache] Skipping cleanup: {}", dir.error());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    core::log_info(kCacheTarget, "[Cache] Cannot read cache dir: {}", os_text(ec));
    return;
  }
  const auto now = core::clock().system_now();
  std::size_t removed = 0;
  std::size_t kept = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while listing ends the pass early; what was removed until then stays removed, and
    // the summary is still logged.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code status_error;
    // Folders, and entries whose type cannot be read, are passed over and appear in neither count.
    if (!entry.is_regular_file(status_error)) continue;
    const auto written = entry.last_write_time(status_error);
    // Without a modification time the age is unknown, so the file is kept.
    if (status_error) {
      ++kept;
      continue;
    }
    // File times may count from another epoch than the system clock, so they are converted before
    // the two are compared.
    const auto modified = std::chrono::file_clock::to_sys(written);
    // A file dated in the future is kept, and so is one exactly at its limit: a ".wav" file aged
    // 86,400 s stays and one aged 86,401 s goes, while a ".json" file of that age stays.
    if (modified > now || now - modified <= age_limit(entry.path())) {
      ++kept;
      continue;
    }
    std::error_code remove_error;
    if (fs::remove(entry.path(), remove_error)) {
      ++removed;
    } else {
      // Counts as neither removed nor kept, and the pass goes on with the next file.
      core::log_info(kCacheTarget, "[Cache] Failed to remove {}: {}", entry.path().string(), os_text(remove_error));
    }
  }
  core::log_info(kCacheTarget, "[Cache] Cleanup complete: removed {} files, kept {} files", removed, kept);
}

// The thread captures nothing, so it can outlive the caller without holding a dangling reference.
void start_cache_cleanup() { core::spawn_thread("", [] { cleanup_cache(); }).detach(); }

core::TextResult<fs::path> ai_panel_path(std::string_view history_id) {
  const std::string clean = paths::sanitize_id(history_id);
  // An id that cleaning would shorten is refused, not used in its cleaned form: "../x" would
  // become "x", 1 character instead of 4. Otherwise "a.b" and "ab" would share one file.
  if (clean.empty() || clean.size() != history_id.size()) {
    return std::unexpected(fmt::format("Invalid history_id: {}", history_id));
  }
  const fs::path dir = paths::app_data_dir() / "ai-panel";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create ai-panel dir: {}", os_text(ec)));
  return dir / (clean + ".json");
}

core::TextResult<std::optional<std::string>> load_ai_panel(std::string_view history_id) {
  auto path = ai_panel_path(history_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // Tested before reading, because an item without a panel is normal and must not come back as a
  // read error.
  if (!fs::exists(*path, ec)) return std::optional<std::string>();
  auto text = state::read_text_file(*path);
  if (!text) return std::unexpected(fmt::format("Failed to read ai-panel file {}: {}", path->string(), text.error().display()));
  return std::optional<std::string>(std::move(*text));
}

core::TextResult<> save_ai_panel(std::string_view history_id, std::string_view payload) {
  auto path = ai_panel_path(history_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // The payload replaces the whole file; nothing is merged with the earlier text.
  if (auto written = state::atomic_write(*path, payload); !written) {
    return std::unexpected(fmt::format("Failed to write ai-panel file: {}", written.error().display()));
  }
  return {};
}

core::TextResult<> clear_ai_panel(std::string_view history_id) {
  auto path = ai_panel_path(history_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  if (!fs::exists(*path, ec)) return {};
  // If the file disappears after the check above, remove returns false without an error, and that
  // counts as cleared.
  if (!fs::remove(*path, ec) && ec) return std::unexpected(fmt::format("Failed to delete ai-panel file: {}", os_text(ec)));
  return {};
}

// ---- routes ----

namespace {

void h_get_cache_dir(Call& c) {
  auto dir = get_cache_dir();
  if (!dir) return reject(c.resolver, dir.error());
  answer_string(c.resolver, *dir);
}

void h_load_ai_panel(Call& c) {
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  auto panel = load_ai_panel(*id);
  if (!panel) return reject(c.resolver, panel.error());
  // Null means that nothing is stored; a stored but empty text is answered as an empty string.
  if (!*panel) return answer_null(c.resolver);
  answer_string(c.resolver, **panel);
}

void h_save_ai_panel(Call& c) {
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  // Both arguments are read before saving, so a call that lacks the payload leaves the stored file
  // alone.
  auto payload = arg<std::string>(c, "payload");
  if (!payload) return reject(c.resolver, payload.error());
  answer(c.resolver, save_ai_panel(*id, *payload));
}

void h_clear_ai_panel(Call& c) {
  auto id = arg<std::string>(c, "historyId");
  if (!id) return reject(c.resolver, id.error());
  answer(c.resolver, clear_ai_panel(*id));
}

// All are Sync, so their file work is done within the call itself.
const Route kCacheRoutes[] = {
    {"clear_ai_panel", CommandKind::Sync, &h_clear_ai_panel},
    {"get_cache_dir", CommandKind::Sync, &h_get_cache_dir},
    {"load_ai_panel", CommandKind::Sync, &h_load_ai_panel},
    {"save_ai_panel", CommandKind::Sync, &h_save_ai_panel},
};

}  // namespace

std::span<const Route> cache_routes() { return kCacheRoutes; }

}  // namespace kelvra::commands
