#pragma once
// Watches folders for files that appear, change or go: inotify on Linux, one
// ReadDirectoryChangesW reader per folder on Windows. Reports (an event with full paths, or
// an error text) reach the sink on a thread of the watcher's own, one at a time.
//
// A watched folder that is removed or renamed stops being watched and is reported as an
// error; watching the path again (once a folder is there) starts afresh. A folder that
// appears inside a folder watched with its sub-folders is watched too, and the files already
// in it when it appeared are reported as created, so a tree moved or copied in is not missed.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace kelvra::platform {

enum class FolderChange { created, modified, removed, other };

struct FolderEvent {
  FolderChange change = FolderChange::other;
  std::vector<std::filesystem::path> paths;
};

// An event, or the text of an error of the watching itself.
using FolderWatchReport = std::variant<FolderEvent, std::string>;
using FolderWatchSink = std::function<void(FolderWatchReport)>;

class FolderWatcher {
 public:
  // Stops the reports before it returns: the sink is not called afterwards.
  virtual ~FolderWatcher() = default;
  // Watches folder (and its sub-folders when recursive); watching a folder that is watched
  // already changes only whether its sub-folders are. Fails when folder is no folder.
  virtual std::error_code watch(const std::filesystem::path& folder, bool recursive) = 0;
  // Stops watching folder; an error when it was not watched.
  virtual std::error_code unwatch(const std::filesystem::path& folder) = 0;
};

std::expected<std::unique_ptr<FolderWatcher>, std::error_code> new_folder_watcher(FolderWatchSink sink);

}  // namespace kelvra::platform
