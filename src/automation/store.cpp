#include "automation/store.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "json/record.hpp"
#include "paths/app_paths.hpp"
#include "state/atomic_write.hpp"
#include "state/text_file.hpp"

namespace kelvra::automation {

namespace fs = std::filesystem;
using records::Job;
using records::WatchConfig;

namespace detail {

struct FileState {
  // The damaged file could not be moved aside: it is the only copy, and is not overwritten.
  bool keep_damaged = false;
  // The last load could not read the file (no access, an I/O error): what it holds is unknown,
  // so nothing is written over it until a load reads it again.
  bool unreadable = false;
};

struct FileOwner {
  explicit FileOwner(fs::path p) : path(std::move(p)) {}
  const fs::path path;
  core::Slot<FileState> lock{"lock"};
};

}  // namespace detail

namespace {

using detail::FileOwner;
using detail::FileState;

// One owner per file for the whole process, whichever store object asks; kept while any
// store object holds it.
std::shared_ptr<FileOwner> owner_of(const fs::path& path) {
  static std::mutex mutex;
  static std::map<fs::path, std::weak_ptr<FileOwner>> owners;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  std::lock_guard lock(mutex);
  for (auto it = owners.begin(); it != owners.end();) {
    it = it->second.expired() ? owners.erase(it) : std::next(it);
  }
  if (auto found = owners[key].lock()) return found;
  auto made = std::make_shared<FileOwner>(path);
  owners[key] = made;
  return made;
}

// Moves a damaged file aside; when that fails it is the only copy, and saves leave it alone.
void quarantine_locked(FileOwner& file, FileState& state, std::string_view label) {
  if (auto moved = state::quarantine_corrupted(file.path); !moved) {
    core::log_error(kStoreTarget, "[{}] Quarantine also failed: {}", label, moved.error().display());
    state.keep_damaged = true;
  } else {
    state.keep_damaged = false;
  }
}

template <class T>
std::vector<T> load_locked(FileOwner& file, FileState& state, std::string_view label) {
  std::error_code ec;
  (void)fs::status(file.path, ec);
  const std::string shown = file.path.string();
  if (ec) {
    // No file is an empty list; a file that may be there but cannot be reached is kept.
    state.unreadable = ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    if (state.unreadable) {
      core::log_warn(kStoreTarget, "[{}] Read failed for {}: {}. Using defaults.", label, shown,
                     core::IoError::from_error_code(ec).display());
    }
    return {};
  }
  auto text = state::read_text_file(file.path);
  if (!text) {
    core::log_warn(kStoreTarget, "[{}] Read failed for {}: {}. Using defaults.", label, shown, text.error().display());
    if (text.error().kind() == core::IoErrorKind::InvalidData) {
      // Bytes that are not text are damage like a broken document: moved aside, kept.
      quarantine_locked(file, state, label);
    } else {
      state.unreadable = true;
    }
    return {};
  }
  state.unreadable = false;
  auto parsed = json::from_text<std::vector<T>>(*text);
  if (!parsed) {
    core::log_error(kStoreTarget, "[{}] Parse failed for {} ({} bytes): {}. Quarantining and using defaults.", label,
                    shown, text->size(), parsed.error());
    quarantine_locked(file, state, label);
    return {};
  }
  state.keep_damaged = false;
  core::log_info(kStoreTarget, "[{}] Loaded from {} ({} bytes)", label, shown, text->size());
  return std::move(*parsed);
}

template <class T>
core::TextResult<> save_locked(FileOwner& file, const FileState& state, const std::vector<T>& list) {
  if (state.keep_damaged) {
    return std::unexpected(
        fmt::format("Not saved: the damaged {} could not be moved aside and is kept", file.path.string()));
  }
  if (state.unreadable) {
    return std::unexpected(fmt::format("Not saved: {} could not be read and is kept", file.path.string()));
  }
  std::string bytes;
  try {
    bytes = json::to_pretty(list);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto written = state::atomic_write(file.path, bytes); !written) return std::unexpected(written.error().display());
  return {};
}

template <class T>
std::vector<T> load(FileOwner& file, std::string_view label) {
  auto guard = core::lock_or_recover(file.lock);
  return load_locked<T>(file, *guard, label);
}

template <class T>
core::TextResult<> save(FileOwner& file, const std::vector<T>& list) {
  auto guard = core::lock_or_recover(file.lock);
  return save_locked(file, *guard, list);
}

template <class T>
core::TextResult<> update(FileOwner& file, std::string_view label,
                                        const std::function<bool(std::vector<T>&)>& change) {
  auto guard = core::lock_or_recover(file.lock);
  std::vector<T> list = load_locked<T>(file, *guard, label);
  if (!change(list)) return {};
  return save_locked(file, *guard, list);
}

Job* find_job(std::vector<Job>& jobs, std::string_view id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

}  // namespace

AutomationStore::AutomationStore(fs::path data_dir)
    : data_dir_(std::move(data_dir)),
      jobs_(owner_of(data_dir_ / kJobsFile)),
      watchers_(owner_of(data_dir_ / kWatchersFile)),
      handed_(owner_of(data_dir_ / kHandedFilesFile)) {}

fs::path AutomationStore::jobs_path() const { return jobs_->path; }
fs::path AutomationStore::watchers_path() const { return watchers_->path; }
fs::path AutomationStore::handed_files_path() const { return handed_->path; }

core::TextResult<std::shared_ptr<AutomationStore>> new_automation_store() {
  fs::path dir = paths::app_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::unexpected(std::string(kCreateDataDirFailed));
  return std::make_shared<AutomationStore>(std::move(dir));
}

std::vector<WatchConfig> load_watchers(AutomationStore& store) {
  return load<WatchConfig>(store.watchers_file(), "watchers");
}
std::vector<Job> load_jobs(AutomationStore& store) { return load<Job>(store.jobs_file(), "jobs"); }
std::vector<HandedFile> load_handed_files(AutomationStore& store) {
  return load<HandedFile>(store.handed_files(), "watched files");
}

core::TextResult<> save_watchers(AutomationStore& store, const std::vector<WatchConfig>& list) {
  return save(store.watchers_file(), list);
}
core::TextResult<> save_jobs(AutomationStore& store, const std::vector<Job>& list) {
  return save(store.jobs_file(), list);
}

core::TextResult<> update_jobs(AutomationStore& store,
                                             const std::function<bool(std::vector<Job>&)>& change) {
  return update<Job>(store.jobs_file(), "jobs", change);
}
core::TextResult<> update_watchers(AutomationStore& store,
                                                 const std::function<bool(std::vector<WatchConfig>&)>& change) {
  return update<WatchConfig>(store.watchers_file(), "watchers", change);
}
core::TextResult<> update_handed_files(AutomationStore& store,
                                                     const std::function<bool(std::vector<HandedFile>&)>& change) {
  return update<HandedFile>(store.handed_files(), "watched files", change);
}

void persist_finished_job(AutomationStore& store, const Job& job) {
  (void)update_jobs(store, [&](std::vector<Job>& jobs) {
    if (Job* saved = find_job(jobs, job.id)) {
      *saved = job;
      return true;
    }
    core::log_info(kStoreTarget, "[QUEUE] Job {} was deleted during processing; not persisting its completion", job.id);
    return false;
  });
}

bool persist_requeued_job(AutomationStore& store, const Job& job) {
  bool found = false;
  (void)update_jobs(store, [&](std::vector<Job>& jobs) {
    if (Job* saved = find_job(jobs, job.id)) {
      *saved = job;
      found = true;
    }
    return true;
  });
  return found;
}

}  // namespace kelvra::automation
