/*
 * Reports file and folder changes to a sink, with one reader thread per watched folder. watch()
 * opens a directory handle and stores a FolderReader under the normalised path; its thread arms an
 * overlapped read, waits for changes or the stop event, and turns entries into FolderEvents or
 * failures into text. Readers share the watcher's sink, which runs on their threads and so can be
 * called by several at once. Removing a reader joins its thread while the mutex is held, so the
 * sink must not call watch() or unwatch().
 */
#include "platform/folder_watch.hpp"

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/path_text.hpp"
#include "platform/thread_name.hpp"

namespace kelvra::platform {

namespace fs = std::filesystem;

namespace {

std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

fs::path normal_folder(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  // A trailing separator would make a second map key for one folder: "C:\data\" becomes "C:\data",
  // while the root "C:\" has no relative part and stays whole.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// One folder's reader: ReadDirectoryChangesW in a loop on a thread of its own, until stopped
// or until the folder goes.
class FolderReader {
 public:
  FolderReader(fs::path folder, bool recursive, HANDLE dir, const FolderWatchSink* sink)
      : folder_(std::move(folder)), recursive_(recursive), dir_(dir), sink_(sink) {
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The thread starts last because run() uses the stop event and the other members at once.
    thread_ = std::thread([this] { run(); });
  }
  ~FolderReader() {
    ::SetEvent(stop_);
    thread_.join();
    ::CloseHandle(stop_);
    ::CloseHandle(dir_);
  }
  bool recursive() const { return recursive_; }

 private:
  void report(FolderWatchReport r) const {
    if (*sink_) (*sink_)(std::move(r));
  }

  void run() {
    set_current_thread_name("folder-watch");
    // ReadDirectoryChangesW needs a DWORD-aligned buffer for its records.
    alignas(DWORD) char buffer[32 * 1024];
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                         FILE_NOTIFY_CHANGE_LAST_WRITE;
    for (;;) {
      ::ResetEvent(ov.hEvent);
      if (!::ReadDirectoryChangesW(dir_, buffer, sizeof buffer, recursive_ ? TRUE : FALSE, filter, nullptr, &ov,
                                   nullptr)) {
        report(std::string("watched folder removed: ") + path_bytes(folder_));
        break;
      }
      // When both events are set the lower index wins, so a finished read is delivered before the
      // stop is seen.
      HANDLE waits[2] = {ov.hEvent, stop_};
      const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD n = 0;
      // The cancelled read may still write to buffer and ov, which live on this stack, so the
      // thread waits for it to end before leaving.
      if (woke != WAIT_OBJECT_0) {
        ::CancelIoEx(dir_, &ov);
        ::GetOverlappedResult(dir_, &ov, &n, TRUE);
        break;
      }
      if (!::GetOverlappedResult(dir_, &ov, &n, FALSE)) {
        report(std::string("watched folder removed: ") + path_bytes(folder_));
        break;
      }
      // Success with zero bytes means the changes overflowed the buffer and were dropped; the
      // folder is still there, so reading goes on.
      if (n == 0) {
        report(std::string("too many changes at once: some were not reported"));
        continue;
      }
      for (DWORD at = 0;;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
        FolderEvent event;
        // A rename arrives as two entries: a.txt to b.txt gives removed for a.txt, then created
        // for b.txt.
        switch (info->Action) {
          case FILE_ACTION_ADDED:
          case FILE_ACTION_RENAMED_NEW_NAME:
            event.change = FolderChange::created;
            break;
          case FILE_ACTION_MODIFIED:
            event.change = FolderChange::modified;
            break;
          case FILE_ACTION_REMOVED:
          case FILE_ACTION_RENAMED_OLD_NAME:
            event.change = FolderChange::removed;
            break;
          default:
            event.change = FolderChange::other;
        }
        // FileNameLength counts bytes and the name has no terminator: 10 bytes are 5 units.
        event.paths.push_back(folder_ / std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR)));
        report(std::move(event));
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
    }
    ::CloseHandle(ov.hEvent);
  }

  fs::path folder_;
  bool recursive_;
  HANDLE dir_;
  HANDLE stop_ = nullptr;
  const FolderWatchSink* sink_;
  std::thread thread_;
};

class WindowsFolderWatcher final : public FolderWatcher {
 public:
  explicit WindowsFolderWatcher(FolderWatchSink sink) : sink_(std::move(sink)) {}
  ~WindowsFolderWatcher() override {
    std::lock_guard lock(mutex_);
    readers_.clear();
  }

  std::error_code watch(const fs::path& folder, bool recursive) override {
    const fs::path root = normal_folder(folder);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    std::lock_guard lock(mutex_);
    auto found = readers_.find(root);
    // Watching a folder again replaces its reader, which is how the recursive setting changes.
    if (found != readers_.end()) readers_.erase(found);
    // Backup semantics are required to open a directory, and the overlapped flag lets the thread
    // wait for changes and stop together.
    HANDLE dir = ::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return win_error(::GetLastError());
    readers_.emplace(root, std::make_unique<FolderReader>(root, recursive, dir, &sink_));
    return {};
  }

  std::error_code unwatch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    if (readers_.erase(normal_folder(folder)) == 0) return std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }

 private:
  // Readers hold a pointer to this sink, so it must outlive them.
  FolderWatchSink sink_;
  std::mutex mutex_;
  std::map<fs::path, std::unique_ptr<FolderReader>> readers_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::error_code> new_folder_watcher(FolderWatchSink sink) {
  return std::make_unique<WindowsFolderWatcher>(std::move(sink));
}

}  // namespace kelvra::platform
