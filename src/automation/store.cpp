#include "automation/store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "json/record.hpp"
#include "paths/app_paths.hpp"
#include "platform/files.hpp"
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
  // The list as last read or written (a ListCache of the file's record), for the files kept
  // with a journal.
  std::shared_ptr<void> cache;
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

// jobs.json and watched_files.json grow with every job, so a change of one entry does not
// rewrite them: it is one line (the entry's compact form, replacing the entry of its key or
// appended) added to a journal beside the file, "<file>.journal", and the list is kept in
// memory while neither file changes under it. Once the journal has as many lines as the file
// had entries when last written (and at least kCompactAfter), and before any save of the
// whole list, the list is written whole and the journal removed: each line is written about
// twice in all, whatever the number of jobs. A kill between the two leaves a journal whose
// lines the file holds already: read again, they change nothing.
constexpr std::size_t kCompactAfter = 256;

template <class T>
inline constexpr bool kJournaled = std::is_same_v<T, Job> || std::is_same_v<T, HandedFile>;

const std::string& key_of(const Job& job) { return job.id; }
const std::string& key_of(const HandedFile& handed) { return handed.path; }

// What tells a file changed by someone else: there or not, its size and its modification time.
struct FileStamp {
  bool present = false;
  std::uintmax_t size = 0;
  fs::file_time_type::rep modified = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return {};
  FileStamp s{true, 0, 0};
  if (fs::is_regular_file(status)) s.size = fs::file_size(path, ec);
  s.modified = fs::last_write_time(path, ec).time_since_epoch().count();
  return s;
}

fs::path journal_of(const FileOwner& file) {
  fs::path p = file.path;
  p += ".journal";
  return p;
}

template <class T>
struct ListCache {
  std::vector<T> list;
  // Key -> position of the first entry with that key.
  std::unordered_map<std::string, std::size_t> index;
  // Jobs only: file path -> how many of its jobs have not failed.
  std::unordered_map<std::string, std::size_t> unfailed;
  FileStamp main;
  FileStamp journal;
  // Entries of the file as last written whole or read, and lines of the journal since.
  std::size_t written = 0;
  std::size_t journal_lines = 0;
  bool valid = false;

  void count(const T& item, int by) {
    if constexpr (std::is_same_v<T, Job>) {
      if (item.status == records::JobStatus::failed) return;
      auto& n = unfailed[item.file_path];
      n = by > 0 ? n + 1 : n - 1;
      if (n == 0) unfailed.erase(item.file_path);
    }
  }
  void reset(std::vector<T> items) {
    list = std::move(items);
    index.clear();
    unfailed.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
      index.try_emplace(key_of(list[i]), i);
      count(list[i], +1);
    }
  }
  void put(const T& item) {
    auto [it, added] = index.try_emplace(key_of(item), list.size());
    if (added) {
      list.push_back(item);
    } else {
      count(list[it->second], -1);
      list[it->second] = item;
    }
    count(item, +1);
  }
  const T* find(std::string_view key) const {
    auto it = index.find(std::string(key));
    return it == index.end() ? nullptr : &list[it->second];
  }
};

template <class T>
ListCache<T>& cache_of(FileState& state) {
  if (!state.cache) state.cache = std::make_shared<ListCache<T>>();
  return *static_cast<ListCache<T>*>(state.cache.get());
}

// Applies the journal's whole lines to list, in order; a last line without its end (a write
// cut short by a kill) is cut off the file, so that the next line starts on a line of its
// own. A line that does not read is skipped with a warning. The number of lines applied, or
// nothing when the journal is there but cannot be read.
template <class T>
std::optional<std::size_t> replay_journal(const FileOwner& file, ListCache<T>& cache, std::string_view label) {
  const fs::path path = journal_of(file);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  if (!fs::exists(status)) return 0;
  if (!fs::is_regular_file(status)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    auto item = json::from_text<T>(std::string_view(bytes).substr(start, end - start));
    if (!item) {
      core::log_warn(kStoreTarget, "[{}] Skipped a damaged line of {}: {}", label, path.string(), item.error());
      continue;
    }
    cache.put(*item);
    ++lines;
  }
  if (start < bytes.size()) {
    core::log_warn(kStoreTarget, "[{}] Dropped the unfinished last line of {} ({} bytes)", label, path.string(),
                   bytes.size() - start);
    fs::resize_file(path, start, ec);
  }
  return lines;
}

template <class T>
std::vector<T> read_locked(FileOwner& file, FileState& state, std::string_view label) {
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

// Brings the cache of a journaled record up to the files: kept while neither file changed,
// else read again (the file, then its journal). Up to date unless the files could not be read
// (state.unreadable).
template <class T>
void refresh_locked(FileOwner& file, FileState& state, std::string_view label) {
  ListCache<T>& cache = cache_of<T>(state);
  if (cache.valid && !state.unreadable && file_stamp(file.path) == cache.main &&
      file_stamp(journal_of(file)) == cache.journal) {
    return;
  }
  cache.valid = false;
  cache.reset(read_locked<T>(file, state, label));
  cache.written = cache.list.size();
  if (state.unreadable) return;
  const auto replayed = replay_journal(file, cache, label);
  if (!replayed) {
    core::log_warn(kStoreTarget, "[{}] Read failed for {}. Using defaults.", label, journal_of(file).string());
    state.unreadable = true;
    return;
  }
  cache.journal_lines = *replayed;
  cache.main = file_stamp(file.path);
  cache.journal = file_stamp(journal_of(file));
  cache.valid = true;
}

// The list as the files hold it now.
template <class T>
std::vector<T> load_locked(FileOwner& file, FileState& state, std::string_view label) {
  if constexpr (!kJournaled<T>) {
    return read_locked<T>(file, state, label);
  } else {
    refresh_locked<T>(file, state, label);
    if (state.unreadable) return {};
    return cache_of<T>(state).list;
  }
}

std::optional<std::string> refusal(const FileOwner& file, const FileState& state) {
  if (state.keep_damaged) {
    return fmt::format("Not saved: the damaged {} could not be moved aside and is kept", file.path.string());
  }
  if (state.unreadable) return fmt::format("Not saved: {} could not be read and is kept", file.path.string());
  return std::nullopt;
}

template <class T>
core::TextResult<> write_whole(FileOwner& file, const std::vector<T>& list) {
  std::string bytes;
  try {
    bytes = json::to_pretty(list);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto written = state::atomic_write(file.path, bytes); !written) return std::unexpected(written.error().display());
  return {};
}

// Writes the cached list (which holds the journal's lines) whole and removes the journal.
template <class T>
core::TextResult<> compact_locked(FileOwner& file, ListCache<T>& cache) {
  if (auto written = write_whole(file, cache.list); !written) return written;
  std::error_code ec;
  fs::remove(journal_of(file), ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec).display());
  cache.written = cache.list.size();
  cache.journal_lines = 0;
  cache.main = file_stamp(file.path);
  cache.journal = file_stamp(journal_of(file));
  return {};
}

// Records one entry (replacing the saved entry of its key, or appended) with one line added
// to the journal, flushed to the disk before this returns.
template <class T>
core::TextResult<> put_locked(FileOwner& file, FileState& state, std::string_view label, const T& item) {
  refresh_locked<T>(file, state, label);
  if (auto refused = refusal(file, state)) return std::unexpected(std::move(*refused));
  ListCache<T>& cache = cache_of<T>(state);
  // The first entry makes the file itself: a journal is only ever beside a file.
  if (!cache.main.present && !cache.journal.present) {
    cache.valid = false;
    std::vector<T> list = cache.list;
    list.push_back(item);
    if (auto written = write_whole(file, list); !written) return written;
    cache.reset(std::move(list));
    cache.written = cache.list.size();
    cache.main = file_stamp(file.path);
    cache.valid = true;
    return {};
  }
  std::string line;
  try {
    line = json::to_compact(item);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  line += '\n';
  const fs::path journal = journal_of(file);
  const bool made = !cache.journal.present;
  if (auto ec = platform::append_to_file(journal, line, true)) {
    cache.valid = false;  // a part of the line may be there: read again next time
    return std::unexpected(core::IoError::from_error_code(ec).display());
  }
  if (made) platform::sync_folder(journal.parent_path());
  cache.put(item);
  ++cache.journal_lines;
  cache.journal = file_stamp(journal);
  if (cache.journal_lines >= std::max(kCompactAfter, cache.written)) (void)compact_locked(file, cache);
  return {};
}

template <class T>
core::TextResult<> save_locked(FileOwner& file, FileState& state, std::string_view label, const std::vector<T>& list) {
  if (auto refused = refusal(file, state)) return std::unexpected(std::move(*refused));
  if constexpr (kJournaled<T>) {
    ListCache<T>& cache = cache_of<T>(state);
    // What the journal holds goes into the file first: were its lines read again over the
    // new list, they would undo the change.
    if (file_stamp(journal_of(file)).present) {
      refresh_locked<T>(file, state, label);
      if (auto refused = refusal(file, state)) return std::unexpected(std::move(*refused));
      // The same list: writing it once is all there is to do.
      if (list == cache.list) return compact_locked(file, cache);
      if (auto compacted = compact_locked(file, cache); !compacted) return compacted;
    }
    cache.valid = false;
    if (auto written = write_whole(file, list); !written) return written;
    cache.reset(list);
    cache.written = cache.list.size();
    cache.journal_lines = 0;
    cache.main = file_stamp(file.path);
    cache.journal = file_stamp(journal_of(file));
    cache.valid = true;
    return {};
  } else {
    (void)label;
    return write_whole(file, list);
  }
}

template <class T>
std::vector<T> load(FileOwner& file, std::string_view label) {
  auto guard = core::lock_or_recover(file.lock);
  return load_locked<T>(file, *guard, label);
}

template <class T>
core::TextResult<> save(FileOwner& file, std::string_view label, const std::vector<T>& list) {
  auto guard = core::lock_or_recover(file.lock);
  return save_locked(file, *guard, label, list);
}

template <class T>
core::TextResult<> update(FileOwner& file, std::string_view label,
                                        const std::function<bool(std::vector<T>&)>& change) {
  auto guard = core::lock_or_recover(file.lock);
  std::vector<T> list = load_locked<T>(file, *guard, label);
  if (!change(list)) return {};
  return save_locked(file, *guard, label, list);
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
  return save(store.watchers_file(), "watchers", list);
}
core::TextResult<> save_jobs(AutomationStore& store, const std::vector<Job>& list) {
  return save(store.jobs_file(), "jobs", list);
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

core::TextResult<> put_job(AutomationStore& store, const Job& job) {
  FileOwner& file = store.jobs_file();
  auto guard = core::lock_or_recover(file.lock);
  return put_locked(file, *guard, "jobs", job);
}

core::TextResult<bool> put_saved_job(AutomationStore& store, const Job& job) {
  FileOwner& file = store.jobs_file();
  auto guard = core::lock_or_recover(file.lock);
  refresh_locked<Job>(file, *guard, "jobs");
  if (guard->unreadable || cache_of<Job>(*guard).find(job.id) == nullptr) return false;
  if (auto put = put_locked(file, *guard, "jobs", job); !put) return std::unexpected(std::move(put.error()));
  return true;
}

bool record_watch_job(AutomationStore& store, const Job& job, const std::optional<HandedFile>& stamp) {
  FileOwner& jobs_file = store.jobs_file();
  auto jobs_guard = core::lock_or_recover(jobs_file.lock);
  refresh_locked<Job>(jobs_file, *jobs_guard, "jobs");
  if (refusal(jobs_file, *jobs_guard)) return false;
  if (cache_of<Job>(*jobs_guard).unfailed.contains(job.file_path)) return false;
  {
    FileOwner& handed_file = store.handed_files();
    auto handed_guard = core::lock_or_recover(handed_file.lock);
    refresh_locked<HandedFile>(handed_file, *handed_guard, "watched files");
    if (stamp) {
      const HandedFile* before = cache_of<HandedFile>(*handed_guard).find(stamp->path);
      if (before != nullptr && *before == *stamp) return false;
      (void)put_locked(handed_file, *handed_guard, "watched files", *stamp);
    }
  }
  return put_locked(jobs_file, *jobs_guard, "jobs", job).has_value();
}

void persist_finished_job(AutomationStore& store, const Job& job) {
  const auto saved = put_saved_job(store, job);
  if (saved && !*saved) {
    core::log_info(kStoreTarget, "[QUEUE] Job {} was deleted during processing; not persisting its completion", job.id);
  }
}

bool persist_requeued_job(AutomationStore& store, const Job& job) {
  // Saved but not written (the journal refused the line) counts as saved, as it is there.
  const auto saved = put_saved_job(store, job);
  if (!saved) return true;
  // The list is saved in any case, as it always was (the rare way: a job deleted while it ran).
  if (!*saved) (void)update_jobs(store, [](std::vector<Job>&) { return true; });
  return *saved;
}

}  // namespace kelvra::automation
