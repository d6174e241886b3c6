#pragma once
// Watched folders. Audio and video files that appear or change in a watched folder become
// jobs of the job queue once they have been quiet for the folder's delay and can be opened;
// files already in a folder when watching starts (or when the folder is added) are found by
// a scan and skip the wait. A file-system watcher feeds an event channel; the event thread
// records each reported file in the pending map (a new report restarts its quiet time); the
// stability thread sweeps the map once a second, and as soon as a file's delay ends, and
// builds the jobs.
//
// A file becomes a job at most once: a file whose job is queued, running or completed is
// not queued again, checked against jobs.json under the store's lock; nor is a file handed to
// the queue before (watched_files.json) that has not changed since, whether its job was
// deleted, discarded or failed.
// Pending files keep a copy of their folder's configuration, so a folder that is changed or
// removed while files wait still yields their jobs, with the settings they were found under.
//
// Locks, all lenient: "watchers", then "fs_watcher", then "pending_files" (taken by the sweep
// as "pending_files_check"), then the store's file lock. Jobs are built with none of them held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "platform/folder_watch.hpp"
#include "records/job.hpp"
#include "records/watch_config.hpp"

namespace kelvra::automation {

inline constexpr std::string_view kWatcherTarget = "nuvrel_kelvra::automation::watcher";
inline constexpr std::string_view kCreateWatcherFailed = "Failed to create watcher";
inline constexpr std::chrono::seconds kStabilitySweep{1};

// Whether the file name's extension (after the last dot of a name that does not start with
// it, lower-cased) is one of wav, mp3, m4a, mp4, mov, ogg, aac, mkv, flac, webm, opus.
bool is_audio_file(const std::filesystem::path& path);

// Whether file lies in folder (a configuration's path), compared part by part.
bool folder_contains(std::string_view folder, const std::filesystem::path& file);

// The watcher's way to jobs.json, watchers.json, the "job-update" event and the job queue.
class WatcherHost {
 public:
  // queue: the registered job queue, or null while there is none.
  WatcherHost(std::weak_ptr<core::EventSink> app, std::shared_ptr<AutomationStore> store,
              std::function<std::shared_ptr<JobQueue>()> queue);

  void emit_job_event(const records::Job& job);
  std::vector<records::Job> load_jobs();
  void save_jobs(const std::vector<records::Job>& jobs);
  std::vector<records::WatchConfig> load_watchers();
  void save_watchers(const std::vector<records::WatchConfig>& configs);
  // Appends the job to jobs.json unless a job of the same file is saved that has not failed,
  // or the file was handed over before as it is now (stamp); then false. The stamp is kept as
  // the file's last hand-over. The tests and the writes under one hold of both files' locks.
  bool record_new_job(const records::Job& job, const std::optional<HandedFile>& stamp);
  // Hands the job to the registered queue. Without one it logs "[WATCHER] JobQueue state not
  // found, job <id> will be saved but not processed until restart." and keeps the job, which
  // hand_over_held_jobs passes on once a queue is registered, unless the job is no longer
  // saved as queued by then (the queue picked it up from jobs.json, or it was deleted).
  void enqueue_job(const records::Job& job);
  void hand_over_held_jobs();

  AutomationStore& store() { return *store_; }

 private:
  std::weak_ptr<core::EventSink> app_;
  std::shared_ptr<AutomationStore> store_;
  std::function<std::shared_ptr<JobQueue>()> queue_;
  std::mutex held_mutex_;
  std::vector<records::Job> held_;
};

struct PendingFile {
  // When the file was last reported.
  std::chrono::steady_clock::time_point first_seen;
  records::WatchConfig config;
  // Found by a scan: past its delay already, only the open test is left.
  bool past_delay = false;
};

using PendingFiles = std::map<std::filesystem::path, PendingFile>;
using PendingSlot = core::SharedSlot<PendingFiles>;
using WatchersSlot = core::SharedSlot<std::vector<records::WatchConfig>>;
using FsWatcherSlot = core::SharedSlot<std::unique_ptr<platform::FolderWatcher>>;

// Events and errors of the file-system watcher, waiting for the event thread.
class WatchEventChannel {
 public:
  void send(platform::FolderWatchReport report);
  // The next report, or nothing after waiting at most limit.
  std::optional<platform::FolderWatchReport> receive_for(std::chrono::milliseconds limit);
  // The next report, waiting for as long as it takes; nothing once running is cleared and
  // wake called.
  std::optional<platform::FolderWatchReport> receive_until_stopped(const std::atomic<bool>& running);
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<platform::FolderWatchReport> items_;
};

struct WatcherState {
  WatchersSlot watchers = core::make_shared_slot<std::vector<records::WatchConfig>>("watchers");
  FsWatcherSlot fs_watcher = core::make_shared_slot<std::unique_ptr<platform::FolderWatcher>>("fs_watcher");
  std::shared_ptr<WatcherHost> host;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  PendingSlot pending_files = core::make_shared_slot<PendingFiles>("pending_files");
  std::shared_ptr<WatchEventChannel> events = std::make_shared<WatchEventChannel>();
  // Sweeps of the stability thread done so far (what a caller waits on to see one end).
  std::shared_ptr<std::atomic<std::uint64_t>> sweeps = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread event_thread;
  std::thread stability_thread;

  WatcherState() = default;
  WatcherState(const WatcherState&) = delete;
  WatcherState& operator=(const WatcherState&) = delete;
  // Stops both threads (stop_folder_watchers).
  ~WatcherState();
};

// The state over the host, with the configurations of watchers.json; nothing is watched yet.
std::shared_ptr<WatcherState> new_watcher_state(std::shared_ptr<WatcherHost> host);

// Watches every enabled folder that monitors new files, starts both threads and scans every
// enabled folder that asks for it. Does nothing when it runs already. Fails only when the
// file-system watcher cannot be made (kCreateWatcherFailed).
core::TextResult<> start_folder_watchers(WatcherState& state);

// Clears running, drops the file-system watcher and joins both threads (the stability thread
// leaves after its current sleep on the process clock). Pending files stay in the map.
void stop_folder_watchers(WatcherState& state);

// add_watcher: stored enabled, scanned unless scanExisting is false, watched unless
// monitorNew is false.
void add_watch_folder(WatcherState& state, records::WatchConfig config);

// Replaces the configurations, saves them and brings the watches in line; no scan, and the
// pending files are left as they are.
void apply_watchers(WatcherState& state, std::vector<records::WatchConfig> configs);

// get_watchers, remove_watcher, update_watcher (an unknown id changes nothing).
std::vector<records::WatchConfig> get_watchers(AutomationStore& store);
void remove_watcher(WatcherState& state, AutomationStore& store, std::string_view id);
void update_watcher(WatcherState& state, AutomationStore& store, records::WatchConfig config);

// The initial scan of one folder; called with "watchers" held.
void scan_watch_folder(WatcherHost& host, const PendingSlot& pending, const std::filesystem::path& folder,
                       const records::WatchConfig& config);

// Appends the audio files of folder (depth first when recursive) whose path texts are not known.
void collect_audio_files(const std::filesystem::path& folder, bool recursive, const std::vector<std::string>& known,
                         std::vector<std::filesystem::path>& out);

// Records the reported files of a creation or modification under the first configuration,
// in list order and enabled or not, whose folder holds them.
void handle_watch_event(const platform::FolderEvent& event, const WatchersSlot& watchers, const PendingSlot& pending);

// How long the stability thread sleeps before its next sweep: until the first pending file's
// delay ends, and a sweep's period at most (files due but not taken yet, the folders made
// again and the jobs held for a queue are looked at on that period).
std::chrono::nanoseconds next_sweep_wait(const PendingFiles& pending, std::chrono::steady_clock::time_point now);

// Moves the files that are past their delay and open for reading out of the map.
void take_stable_files(PendingFiles& pending, std::vector<std::pair<std::filesystem::path, records::WatchConfig>>& out);

// Builds the job of a stable file, records it (unless its file has a job that did not fail),
// announces it and hands it to the queue.
void create_watch_job(const std::filesystem::path& file, const records::WatchConfig& config, WatcherHost& host);

// The text a job keeps of a file's path (text that is not valid UTF-8 replaced).
std::string watch_path_text(const std::filesystem::path& file);

}  // namespace kelvra::automation
