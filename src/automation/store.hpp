#pragma once
// The automation's files in the data folder: watchers.json (the watched folders), jobs.json
// (every job ever queued, in its last saved state) and watched_files.json (every file the
// folder watcher handed to the queue, as it was then).
//
// watchers.json is read and written whole. jobs.json and watched_files.json grow with every
// job, so a change of one entry is one line added to a journal beside the file
// ("jobs.json.journal", "watched_files.json.journal": each line an entry's compact form that
// replaces the entry of its id, or path, or is appended), and the file is written whole only
// now and then (the journal then removed) and on every save of the whole list. Their lists
// are kept in memory while neither file changes under them, so a job costs the same however
// many jobs were saved before it.
//
// Every store object on the same folder shares one owner per file, process-wide, with one
// lock ("lock"). A load or a save takes it for itself; a change (load, modify, save) takes it
// once for the whole sequence, so that the job queue, the commands, the worker's persistence
// steps and the folder watcher's own store object never lose one another's updates.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"
#include "records/job.hpp"
#include "records/watch_config.hpp"

namespace kelvra::automation {

inline constexpr std::string_view kStoreTarget = "nuvrel_kelvra::automation::store";
inline constexpr std::string_view kJobsFile = "jobs.json";
inline constexpr std::string_view kWatchersFile = "watchers.json";
inline constexpr std::string_view kHandedFilesFile = "watched_files.json";
inline constexpr std::string_view kCreateDataDirFailed = "failed to create automation data directory";

namespace detail {
struct FileOwner;
}

// A file the folder watcher handed to the queue, with its size and modification time then:
// it is handed over again only once one of them differs, whatever became of its job.
struct HandedFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // the file clock's count since its epoch
  bool operator==(const HandedFile&) const = default;
};

class AutomationStore {
 public:
  // The files lie directly in data_dir; the folder is not created here.
  explicit AutomationStore(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path jobs_path() const;
  std::filesystem::path watchers_path() const;
  std::filesystem::path handed_files_path() const;

  detail::FileOwner& jobs_file() const { return *jobs_; }
  detail::FileOwner& watchers_file() const { return *watchers_; }
  detail::FileOwner& handed_files() const { return *handed_; }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<detail::FileOwner> jobs_;
  std::shared_ptr<detail::FileOwner> watchers_;
  std::shared_ptr<detail::FileOwner> handed_;
};

// A store on the application data folder, which is created (with its parents) when it is
// missing; kCreateDataDirFailed when it cannot be.
core::TextResult<std::shared_ptr<AutomationStore>> new_automation_store();

// Never fail: a missing file is an empty list (nothing logged), with a journal's lines applied; an unreadable one is an
// empty list with a warning; one that does not parse is moved aside (quarantine) and is an
// empty list. When the damaged file cannot be moved aside, saves of that file are refused
// until a load reads it whole again, so the only copy of the user's data is not overwritten.
std::vector<records::WatchConfig> load_watchers(AutomationStore& store);
std::vector<records::Job> load_jobs(AutomationStore& store);
std::vector<HandedFile> load_handed_files(AutomationStore& store);

// The list as an indented array, through the atomic writer; the error's display text.
core::TextResult<> save_watchers(AutomationStore& store, const std::vector<records::WatchConfig>& list);
core::TextResult<> save_jobs(AutomationStore& store, const std::vector<records::Job>& list);

// Loads, lets change modify the list, and saves it when change returns true, all under the
// file's one lock. change must not take the job queue's locks (they come first).
core::TextResult<> update_jobs(AutomationStore& store,
                                             const std::function<bool(std::vector<records::Job>&)>& change);
core::TextResult<> update_watchers(AutomationStore& store,
                                                 const std::function<bool(std::vector<records::WatchConfig>&)>& change);
// The lock order is jobs.json's, then watched_files.json's.
core::TextResult<> update_handed_files(AutomationStore& store,
                                                     const std::function<bool(std::vector<HandedFile>&)>& change);

// Records the job, replacing the saved job of that id or appended, with one journal line.
core::TextResult<> put_job(AutomationStore& store, const records::Job& job);
// The same for a job that is saved already; false (nothing written) when none of its id is.
core::TextResult<bool> put_saved_job(AutomationStore& store, const records::Job& job);

// The folder watcher's new job: appended unless a job of the same file is saved that has not
// failed, or the file was handed over before as it is now (stamp); then false, as it is when
// jobs.json refuses the job. The stamp is kept as the file's last hand-over. The tests and the
// writes under one hold of both files' locks (jobs.json's first).
bool record_watch_job(AutomationStore& store, const records::Job& job, const std::optional<HandedFile>& stamp);

// After a job completed or failed: replaces the saved job of that id; a job that is no longer
// in the file (deleted while it ran) is not written back. Blocking: run on the blocking pool.
void persist_finished_job(AutomationStore& store, const records::Job& job);

// After a job was interrupted and queued again: replaces the saved job of that id, and saves
// the list in any case. Whether the job was still saved (false: deleted while it ran). Blocking.
bool persist_requeued_job(AutomationStore& store, const records::Job& job);

}  // namespace kelvra::automation

template <>
struct kelvra::json::Describe<kelvra::automation::HandedFile> {
  using H = kelvra::automation::HandedFile;
  static constexpr std::string_view name = "HandedFile";
  static constexpr auto fields = std::tuple{json::required("path", &H::path), json::required("size", &H::size),
                                            json::required("modified", &H::modified)};
};
