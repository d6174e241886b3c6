/*
 * Turns audio files that appear in watched folders into queued jobs. The platform's watcher
 * reports into a channel; one thread takes the reports out and notes the audio files as pending,
 * and a second thread sweeps the pending files and makes jobs of those that have been quiet long
 * enough. A scan of existing files feeds the same pending list, without the quiet time. Commands
 * and threads share the configurations, the platform watcher and the pending files, each under its
 * own lock; code that holds several takes them in that order.
 */
#include "automation/watcher.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "json/record.hpp"
#include "platform/path_text.hpp"

namespace kelvra::automation {

namespace fs = std::filesystem;
using records::Job;
using records::JobStatus;
using records::WatchConfig;

namespace {

// Entries must be lower case and without the dot, because is_audio_file lowers the extension
// before it looks here.
constexpr std::array<std::string_view, 11> kAudioExtensions = {"wav", "mp3", "m4a", "mp4",  "mov", "ogg",
                                                               "aac", "mkv", "flac", "webm", "opus"};

// A delay of 0 that is set is kept as 0, and the file is then due on the next sweep; the default
// applies just when none is set.
std::uint64_t delay_seconds(const WatchConfig& config) {
  return config.stabilization_delay.value_or(static_cast<std::uint64_t>(records::kDefaultStabilizationDelay.count()));
}

std::string display_name(const WatchConfig& config) { return config.name.value_or(config.id); }

std::string debug_option(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

fs::path config_folder(const WatchConfig& config) { return platform::path_from_bytes(config.path); }

// A failure is logged and not returned, so one folder that cannot be watched does not keep the
// caller from the others.
void watch_folder(platform::FolderWatcher& watcher, const WatchConfig& config) {
  if (auto ec = watcher.watch(config_folder(config), config.watches_subfolders())) {
    core::log_error(kWatcherTarget, "Failed to watch {}: {}", config.path, ec.message());
  }
}

// Both conditions are needed for a live watch. A configuration that is enabled but does not
// monitor new files can still have its existing files scanned.
bool watched(const WatchConfig& config) { return config.enabled && config.monitors_new(); }

// The list is sorted because collect_audio_files searches it by halves. Failed jobs are left out,
// so their files can be found again; the stamp test in scan_watch_folder then decides whether they
// changed.
std::vector<std::string> known_paths(const std::vector<Job>& jobs) {
  std::vector<std::string> known;
  for (const auto& job : jobs) {
    if (job.status != JobStatus::failed) known.push_back(job.file_path);
  }
  std::sort(known.begin(), known.end());
  return known;
}

// The file's size and modification time now, under its job's path text; none when it cannot
// be read.
std::optional<HandedFile> stamp_of(const fs::path& file) {
  // The overloads with an error code do not throw for a file that vanishes between the calls; the
  // caller gets no stamp.
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return HandedFile{watch_path_text(file), static_cast<std::uint64_t>(size),
                    static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// Whether the file was handed to the queue before and has not changed since.
bool handed_unchanged(const std::vector<HandedFile>& handed, const std::optional<HandedFile>& now) {
  // Without a stamp the answer is false, so a file that cannot be read just now counts as new and
  // is left to the later checks.
  return now && std::find(handed.begin(), handed.end(), *now) != handed.end();
}

void run_watch_event_thread(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<WatchEventChannel> events,
                            WatchersSlot watchers, PendingSlot pending) {
  while (running->load()) {
    auto item = events->receive_until_stopped(*running);
    // Nothing received means that running was cleared while the channel was empty, so the loop
    // condition ends the thread. Reports still waiting when running is cleared are not worked off.
    if (!item) continue;
    if (auto* event = std::get_if<platform::FolderEvent>(&*item)) {
      handle_watch_event(*event, watchers, pending);
    } else {
      core::log_error(kWatcherTarget, "Watch error: {}", std::get<std::string>(*item));
    }
  }
}

// A watched folder that is gone is no longer watched; once a folder is there again it is
// watched afresh, and the audio files already in it wait out their quiet time as new ones.
void rewatch_folders_made_again(const WatchersSlot& watchers, const FsWatcherSlot& fs_watcher,
                                const PendingSlot& pending, std::set<fs::path>& missing) {
  auto configs = core::lock_watchers(*watchers);
  auto watcher = core::lock_fs_watcher(*fs_watcher);
  // The slot is empty once the watchers are stopped, and then there is nothing to register a
  // folder with.
  if (!*watcher) return;
  for (const auto& config : *configs) {
    if (!watched(config)) continue;
    // The normal form is the key in missing, so that two spellings such as rec/./in and rec/in are
    // one folder.
    const fs::path folder = config_folder(config).lexically_normal();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      missing.insert(folder);
      continue;
    }
    // Nothing erased means the folder was there on the last sweep too, the usual case. Just a
    // folder that was noted as missing before goes on to be watched and searched.
    if (missing.erase(folder) == 0) continue;
    watch_folder(**watcher, config);
    std::vector<fs::path> found;
    // No known paths are passed, so files with jobs are collected as well; record_new_job sorts
    // those out when their turn comes.
    collect_audio_files(folder, config.watches_subfolders(), {}, found);
    auto files = core::lock_or_recover(*pending);
    const auto now = core::clock().now();
    // try_emplace leaves a file that is pending already with its earlier time, since an event may
    // have reported it first.
    for (const auto& file : found) files->try_emplace(file, PendingFile{now, config, false});
  }
}

void run_stability_check_thread(std::shared_ptr<std::atomic<bool>> running, WatchersSlot watchers,
                                FsWatcherSlot fs_watcher, PendingSlot pending, std::shared_ptr<WatcherHost> host,
                                std::shared_ptr<std::atomic<std::uint64_t>> sweeps) {
  // Used by this thread alone, so it needs no lock. It lives as long as the loop, because a folder
  // must be remembered from the sweep that misses it to the one that finds it again.
  std::set<fs::path> missing;
  while (running->load()) {
    std::chrono::nanoseconds wait = kStabilitySweep;
    {
      // The lock is held for the calculation and not for the sleep, so the event thread can add
      // files meanwhile. A file added during the sleep does not shorten it.
      auto files = core::lock_or_recover(*pending, "pending_files_check");
      wait = next_sweep_wait(*files, core::clock().now());
    }
    core::sleep_thread(wait);
    // A stop may have come during the sleep; this keeps a sweep from starting after it.
    if (!running->load()) break;
    rewatch_folders_made_again(watchers, fs_watcher, pending, missing);
    // Held jobs go first, so they reach the queue ahead of the jobs this sweep makes.
    host->hand_over_held_jobs();
    std::vector<std::pair<fs::path, WatchConfig>> stable;
    {
      // The due files are taken out under the lock and their jobs made after it, because making a
      // job reads and writes files and would hold up the event thread.
      auto files = core::lock_or_recover(*pending, "pending_files_check");
      take_stable_files(*files, stable);
    }
    for (const auto& [file, config] : stable) {
      core::log_info(kWatcherTarget, "[WATCHER] Stability check passed for {}. Creating job.", watch_path_text(file));
      create_watch_job(file, config, *host);
    }
    // Raised last, so whoever sees the new count knows that the jobs of that sweep have been dealt
    // with.
    sweeps->fetch_add(1);
  }
}

}  // namespace

// Judges by the name alone and does not touch the disk, so a folder named "x.wav" passes too.
// "Talk.MP3" passes, while ".mp3" (the dot comes first) and "talk." (nothing after the dot) do
// not. Lowering covers A to Z and does not depend on the locale.
bool is_audio_file(const fs::path& path) {
  const std::string name = platform::path_bytes(path.filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return false;
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), lower) != kAudioExtensions.end();
}

// Compares part by part, not as text, so /a/rec contains /a/rec/x.wav but not /a/recordings/x.wav.
// Both paths are only normalised as text; links are not followed. An empty folder contains
// nothing.
bool folder_contains(std::string_view folder, const fs::path& file) {
  fs::path root = platform::path_from_bytes(folder).lexically_normal();
  // A trailing slash leaves an empty last part that would match no file: /a/rec/ becomes /a/rec. A
  // bare root such as / has no relative part and stays as it is.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  if (root.empty()) return false;
  const fs::path inner = file.lexically_normal();
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

// Job paths, hand-over stamps and the search among known paths use this same text. A path turned
// into text in another way could fail to match its own saved job.
std::string watch_path_text(const fs::path& file) { return core::to_valid_utf8(platform::path_bytes(file)); }

// ---- the host ----

WatcherHost::WatcherHost(std::weak_ptr<core::EventSink> app, std::shared_ptr<AutomationStore> store,
                         std::function<std::shared_ptr<JobQueue>()> queue)
    : app_(std::move(app)), store_(std::move(store)), queue_(std::move(queue)) {}

// The sink is held weakly, so an event raised after it is gone is simply dropped.
void WatcherHost::emit_job_event(const Job& job) {
  if (auto sink = app_.lock()) (void)sink->emit_all(events::kJobUpdate, kelvra::json::to_compact(job));
}

std::vector<Job> WatcherHost::load_jobs() { return automation::load_jobs(*store_); }

void WatcherHost::save_jobs(const std::vector<Job>& jobs) { (void)automation::save_jobs(*store_, jobs); }

std::vector<WatchConfig> WatcherHost::load_watchers() { return automation::load_watchers(*store_); }

void WatcherHost::save_watchers(const std::vector<WatchConfig>& configs) {
  (void)automation::save_watchers(*store_, configs);
}

bool WatcherHost::record_new_job(const Job& job, const std::optional<HandedFile>& stamp) {
  return record_watch_job(*store_, job, stamp);
}

// The queue is asked for at each call because it may not exist yet. A job that finds none waits in
// held_, and a later sweep passes it on through hand_over_held_jobs.
void WatcherHost::enqueue_job(const Job& job) {
  auto queue = queue_ ? queue_() : nullptr;
  if (!queue) {
    core::log_error(kWatcherTarget,
                    "[WATCHER] JobQueue state not found, job {} will be saved but not processed until restart.",
                    job.id);
    std::lock_guard lock(held_mutex_);
    held_.push_back(job);
    return;
  }
  (void)automation::enqueue_job(*queue, job);
}

void WatcherHost::hand_over_held_jobs() {
  std::vector<Job> held;
  {
    std::lock_guard lock(held_mutex_);
    if (held_.empty()) return;
    auto queue = queue_ ? queue_() : nullptr;
    if (!queue) return;
    // The swap empties held_ under the lock, so no job is handed over twice, and the lock is free
    // again before the saved jobs are loaded.
    held.swap(held_);
  }
  auto queue = queue_();
  const std::vector<Job> saved = load_jobs();
  for (const auto& job : held) {
    // The saved list has the last word: a job that was deleted or has left the queued state while
    // it was held is dropped.
    const bool still_queued = std::any_of(saved.begin(), saved.end(), [&](const Job& j) {
      return j.id == job.id && j.status == JobStatus::queued;
    });
    // A queue built after the job was saved has it already; enqueue_job drops it then.
    if (still_queued) (void)automation::enqueue_job(*queue, job);
  }
}

// ---- the channel ----

void WatchEventChannel::send(platform::FolderWatchReport report) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(report));
  }
  // Notified after the lock is released, so the woken receiver does not run straight into it.
  ready_.notify_one();
}

// Reports come before the stop: while any is left it is returned even if running is false. Nothing
// is returned only once the channel is empty and running is cleared.
std::optional<platform::FolderWatchReport> WatchEventChannel::receive_until_stopped(const std::atomic<bool>& running) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !items_.empty() || !running.load(); });
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// running must be cleared before this call; otherwise a woken receiver finds its condition still
// unmet and goes back to waiting.
void WatchEventChannel::wake() {
  // Taken so that a receiver between its look at running and its wait does not miss this.
  { std::lock_guard lock(mutex_); }
  ready_.notify_all();
}

// Does not look at running: it returns nothing only when the limit passes without a report.
std::optional<platform::FolderWatchReport> WatchEventChannel::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// ---- the state ----

WatcherState::~WatcherState() { stop_folder_watchers(*this); }

// Loads the saved configurations but starts no thread and watches no folder; start_folder_watchers
// does that. host must not be null, as it is used at once.
std::shared_ptr<WatcherState> new_watcher_state(std::shared_ptr<WatcherHost> host) {
  auto state = std::make_shared<WatcherState>();
  state->host = std::move(host);
  *core::lock_watchers(*state->watchers) = state->host->load_watchers();
  return state;
}

core::TextResult<> start_folder_watchers(WatcherState& state) {
  // The exchange tests and sets in one step, so of two starts just one goes on, and the other
  // reports success without doing anything.
  if (state.running->exchange(true)) return {};
  // A weak pointer, so the watcher's callback does not keep the channel alive; a report that comes
  // after its end is dropped.
  std::weak_ptr<WatchEventChannel> channel = state.events;
  auto made = platform::new_folder_watcher([channel](platform::FolderWatchReport report) {
    if (auto events = channel.lock()) events->send(std::move(report));
  });
  if (!made) {
    // Cleared again so that a later start can try afresh instead of being taken for a second one.
    state.running->store(false);
    core::log_error(kWatcherTarget, "{}: {}", kCreateWatcherFailed, made.error().message());
    return std::unexpected(std::string(kCreateWatcherFailed));
  }
  {
    // The folders are registered and the watcher is put in its slot before the threads start.
    // Reports that arrive in between wait in the channel.
    auto configs = core::lock_watchers(*state.watchers);
    for (const auto& config : *configs) {
      if (watched(config)) watch_folder(**made, config);
    }
    *core::lock_fs_watcher(*state.fs_watcher) = std::move(*made);
  }
  state.event_thread = core::spawn_thread("watch-events", [running = state.running, events = state.events,
                                                           watchers = state.watchers, pending = state.pending_files] {
    run_watch_event_thread(running, events, watchers, pending);
  });
  state.stability_thread =
      core::spawn_thread("watch-stability", [running = state.running, watchers = state.watchers,
                                             fs_watcher = state.fs_watcher, pending = state.pending_files,
                                             host = state.host, sweeps = state.sweeps] {
        run_stability_check_thread(running, watchers, fs_watcher, pending, host, sweeps);
      });

  core::log_info(kWatcherTarget, "[WATCHER] Starting initial scan...");
  // Held through the whole scan. The event thread needs this lock to find a file's owner, so its
  // reports wait until the scan is done.
  auto configs = core::lock_watchers(*state.watchers);
  core::log_info(kWatcherTarget, "[WATCHER] Found {} watcher configurations.", configs->size());
  for (const auto& config : *configs) {
    core::log_info(kWatcherTarget, "[WATCHER] Checking watcher '{}' (enabled: {}, scan_existing: {})",
                   display_name(config), config.enabled, debug_option(config.scan_existing));
    if (config.enabled && config.scans_existing()) {
      scan_watch_folder(*state.host, state.pending_files, config_folder(config), config);
    }
  }
  return {};
}

// The order matters: running is cleared first, then the source of reports ends, then the waiting
// thread is woken, and last both are joined. A caller must hold none of the state's locks, since
// the threads may need them to finish. A second call finds an empty slot and no thread to join.
void stop_folder_watchers(WatcherState& state) {
  state.running->store(false);
  // The watcher's own thread ends here, so no report arrives after this point.
  std::unique_ptr<platform::FolderWatcher> watcher;
  {
    auto slot = core::lock_fs_watcher(*state.fs_watcher);
    // Moved out so that the watcher is destroyed after the slot's lock is released.
    watcher = std::move(*slot);
  }
  watcher.reset();
  state.events->wake();
  if (state.event_thread.joinable()) state.event_thread.join();
  if (state.stability_thread.joinable()) state.stability_thread.join();
}

void add_watch_folder(WatcherState& state, WatchConfig config) {
  auto configs = core::lock_watchers(*state.watchers);
  // Set before the copies are made, so the saved list, the scan and the live watch agree that it
  // is enabled.
  config.enabled = true;
  configs->push_back(config);
  state.host->save_watchers(*configs);
  if (config.scans_existing()) scan_watch_folder(*state.host, state.pending_files, config_folder(config), config);
  if (config.monitors_new()) {
    auto watcher = core::lock_fs_watcher(*state.fs_watcher);
    // Before a start the slot is empty; the folder is then watched when start_folder_watchers goes
    // through the list.
    if (*watcher) watch_folder(**watcher, config);
  }
}

// The new list is saved even when no watcher runs; the live watches are then left for the next
// start.
void apply_watchers(WatcherState& state, std::vector<WatchConfig> list) {
  auto configs = core::lock_watchers(*state.watchers);
  *configs = std::move(list);
  state.host->save_watchers(*configs);
  auto watcher = core::lock_fs_watcher(*state.fs_watcher);
  if (!*watcher) return;
  for (const auto& config : *configs) {
    if (watched(config)) {
      watch_folder(**watcher, config);
    } else {
      (void)(*watcher)->unwatch(config_folder(config));
    }
  }
}

std::vector<WatchConfig> get_watchers(AutomationStore& store) { return load_watchers(store); }

void remove_watcher(WatcherState& state, AutomationStore& store, std::string_view id) {
  auto configs = load_watchers(store);
  auto it = std::find_if(configs.begin(), configs.end(), [&](const WatchConfig& c) { return c.id == id; });
  if (it == configs.end()) return;
  // A copy, because erase invalidates the iterator and the folder is still needed below.
  const WatchConfig removed = *it;
  configs.erase(it);
  apply_watchers(state, configs);
  // apply_watchers unwatches only folders still listed; the removed one's watch goes too,
  // unless another configuration still watches that folder.
  const bool still_watched = std::any_of(configs.begin(), configs.end(), [&](const WatchConfig& c) {
    return watched(c) && config_folder(c).lexically_normal() == config_folder(removed).lexically_normal();
  });
  if (still_watched) return;
  // apply_watchers has released its locks by now, so this one can be taken again.
  auto watcher = core::lock_fs_watcher(*state.fs_watcher);
  if (*watcher) (void)(*watcher)->unwatch(config_folder(removed));
}

void update_watcher(WatcherState& state, AutomationStore& store, WatchConfig config) {
  auto configs = load_watchers(store);
  auto it = std::find_if(configs.begin(), configs.end(), [&](const WatchConfig& c) { return c.id == config.id; });
  if (it == configs.end()) return;
  // Taken before the entry is overwritten, which is the last place that holds the old folder.
  const fs::path old_folder = config_folder(*it);
  *it = std::move(config);
  apply_watchers(state, configs);
  // A configuration moved to another folder leaves its old one unwatched.
  const bool still_watched = std::any_of(configs.begin(), configs.end(), [&](const WatchConfig& c) {
    return watched(c) && config_folder(c).lexically_normal() == old_folder.lexically_normal();
  });
  // A configuration that was just turned off gets past this too, and its folder is unwatched a
  // second time; the result is ignored.
  if (still_watched) return;
  auto watcher = core::lock_fs_watcher(*state.fs_watcher);
  if (*watcher) (void)(*watcher)->unwatch(old_folder);
}

void scan_watch_folder(WatcherHost& host, const PendingSlot& pending, const fs::path& folder,
                       const WatchConfig& config) {
  const std::string shown = platform::path_bytes(folder);
  core::log_info(kWatcherTarget, "[WATCHER] Scanning folder: {}", shown);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    core::log_info(kWatcherTarget, "[WATCHER] Folder does not exist: {}", shown);
    return;
  }
  if (!fs::is_directory(folder, ec)) {
    core::log_info(kWatcherTarget, "[WATCHER] Path is not a directory: {}", shown);
    return;
  }
  const auto jobs = host.load_jobs();
  core::log_info(kWatcherTarget, "[WATCHER] Loaded {} existing jobs for deduplication.", jobs.size());
  std::vector<fs::path> found;
  collect_audio_files(folder, config.watches_subfolders(), known_paths(jobs), found);
  const auto handed = load_handed_files(host.store());
  // A second filter after the known paths: a file whose job failed is not among those, but it is
  // dropped here if its size and time are still as they were at the hand-over.
  std::erase_if(found, [&](const fs::path& file) { return handed_unchanged(handed, stamp_of(file)); });
  core::log_info(kWatcherTarget, "[WATCHER] Found {} new files to process in {}", found.size(), shown);
  auto files = core::lock_or_recover(*pending);
  const auto now = core::clock().now();
  for (const auto& file : found) {
    core::log_info(kWatcherTarget, "[WATCHER] Adding to pending (initial scan - bypassing delay): {}",
                   watch_path_text(file));
    // The true lets the file skip its quiet time, also when it was pending already.
    // take_stable_files still checks that it exists and opens.
    files->insert_or_assign(file, PendingFile{now, config, true});
  }
}

// known must be sorted. Files are added to out, which is not cleared, so the recursion gathers the
// whole tree in one list.
void collect_audio_files(const fs::path& folder, bool recursive, const std::vector<std::string>& known,
                         std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be listed adds nothing, and the search goes on with its neighbours.
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // Without recursion a folder with an audio name is collected like a file; take_stable_files
    // drops it later.
    if (recursive && it->is_directory(type_ec)) {
      collect_audio_files(it->path(), recursive, known, out);
      continue;
    }
    if (!is_audio_file(it->path())) continue;
    if (std::binary_search(known.begin(), known.end(), watch_path_text(it->path()))) continue;
    out.push_back(it->path());
  }
}

void handle_watch_event(const platform::FolderEvent& event, const WatchersSlot& watchers, const PendingSlot& pending) {
  if (event.change != platform::FolderChange::created && event.change != platform::FolderChange::modified) return;
  for (const auto& path : event.paths) {
    if (!is_audio_file(path)) continue;
    std::optional<WatchConfig> owner;
    {
      auto configs = core::lock_watchers(*watchers);
      for (const auto& config : *configs) {
        if (folder_contains(config.path, path)) {
          // The first configuration in list order that contains the file owns it, also when a
          // later one names a closer folder.
          owner = config;
          break;
        }
      }
    }
    if (!owner) continue;
    auto files = core::lock_or_recover(*pending);
    // Each event replaces the entry, so the quiet time starts again: with a delay of 10 s and
    // changes at 0 s and 7 s, the file is due at 17 s. A file from the initial scan that changes
    // before its sweep loses its exemption and waits as well.
    files->insert_or_assign(path, PendingFile{core::clock().now(), std::move(*owner), false});
  }
}

// The wait is the regular sweep or the time to the next due file, whichever is shorter. Supposing
// a sweep of 5 s, a file with a delay of 10 s first seen 7.5 s ago has elapsed 7; 10 is not above
// 7 + 5, so it is looked at and gives a wait of 2.5 s.
std::chrono::nanoseconds next_sweep_wait(const PendingFiles& pending, std::chrono::steady_clock::time_point now) {
  std::chrono::nanoseconds wait = kStabilitySweep;
  const auto sweep_seconds = static_cast<std::uint64_t>(kStabilitySweep.count());
  for (const auto& [file, entry] : pending) {
    if (entry.past_delay || now < entry.first_seen) continue;
    const std::uint64_t delay = delay_seconds(entry.config);
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - entry.first_seen).count());
    // Due more than a sweep from now (and a delay too long to add to a time is never added).
    if (delay > elapsed + sweep_seconds) continue;
    const auto due = entry.first_seen + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(delay));
    // A file due already that is still here (gone for now, or not open yet) waits for the
    // regular sweep.
    if (due <= now) continue;
    wait = std::min<std::chrono::nanoseconds>(wait, due - now);
  }
  return wait;
}

void take_stable_files(PendingFiles& pending, std::vector<std::pair<fs::path, WatchConfig>>& out) {
  const auto now = core::clock().now();
  for (auto it = pending.begin(); it != pending.end();) {
    const PendingFile& entry = it->second;
    if (!entry.past_delay) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.first_seen).count();
      // Elapsed time is cut to whole seconds, so 9.9 s counts as 9 and a delay of 10 still waits.
      // The test for a negative value comes first, because the cast to unsigned would make it
      // huge.
      if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < delay_seconds(entry.config)) {
        ++it;
        continue;
      }
    }
    std::error_code ec;
    const auto status = fs::status(it->first, ec);
    if (ec || !fs::exists(status)) {  // gone (for now): looked at again on every sweep
      ++it;
      continue;
    }
    if (!fs::is_regular_file(status)) {  // a folder or device with an audio name is no job
      it = pending.erase(it);
      continue;
    }
    // Opening is the last test: a file that cannot be opened yet, for instance because its writer
    // has it locked, stays for a later sweep.
    std::ifstream probe(it->first, std::ios::binary);
    if (!probe.is_open()) {
      ++it;
      continue;
    }
    probe.close();
    // The path is copied, as map keys are constant, but the configuration is moved, since the
    // entry is erased next.
    out.emplace_back(it->first, std::move(it->second.config));
    it = pending.erase(it);
  }
}

void create_watch_job(const fs::path& file, const WatchConfig& config, WatcherHost& host) {
  auto id = core::new_uuid_v4();
  if (!id) {
    core::log_error(kWatcherTarget, "[WATCHER] No job for {}: {}", watch_path_text(file), id.error().display());
    return;
  }
  // The settings are copied into the job, so a later change of the configuration does not alter
  // it.
  Job job = records::new_job(records::SourceType::watcher, std::move(*id), watch_path_text(file), config.id);
  job.model_id = config.model_id;
  job.output_json = config.output_json;
  job.output_text = config.output_text;
  job.output_dir = config.output_dir;
  job.llm_shortcut_id = config.llm_shortcut_id;
  job.pipeline_id = config.pipeline_id;
  job.llm_source_lang = config.llm_source_lang;
  job.llm_target_lang = config.llm_target_lang;
  job.llm_summary_topics = config.llm_summary_topics;
  job.llm_summary_executive = config.llm_summary_executive;
  job.llm_summary_actions = config.llm_summary_actions;
  job.streaming = false;
  job.enable_diarization = config.enable_diarization;
  job.use_offline = config.use_offline;
  // Recording comes first: on false nobody hears of the job and it is not queued. It must also be
  // saved before enqueue_job, because a held job is later looked up among the saved ones.
  if (!host.record_new_job(job, stamp_of(file))) return;
  host.emit_job_event(job);
  host.enqueue_job(job);
}

}  // namespace kelvra::automation
