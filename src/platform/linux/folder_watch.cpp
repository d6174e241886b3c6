/*
 * Turns inotify events into reports for one sink. A thread of the watcher's own sleeps in poll,
 * reads a batch of kernel events, translates them under the mutex and then calls the sink with the
 * mutex released. inotify watches single folders and names them by number, so dirs_ maps each
 * watch descriptor to its folder, while roots_ holds the folders asked for; drop_uncovered removes
 * the watches that no root covers any more. watch, unwatch and the thread's translate change both
 * maps under the same mutex.
 */
#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/path_text.hpp"
#include "platform/thread_name.hpp"

namespace kelvra::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes the watch fail on anything but a folder; IN_EXCL_UNLINK ends events for files
// already unlinked but still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The folder in one spelling: no trailing separator, no "." or ".." parts.
fs::path normal_folder(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  // "/a/b/" normalises to itself with an empty last part, so its parent "/a/b" is taken; "/" has
  // no relative path and stays.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Whether inner is root or lies below it, compared part by part.
bool is_within(const fs::path& inner, const fs::path& root) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    // With root /a/b, /a/bc fails on "bc" against "b", where a plain text prefix would match.
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(int fd, int wake, FolderWatchSink sink) : fd_(fd), wake_(wake), sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    // Any count wakes poll; run() then returns, and after the join no sink call can follow.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

  std::error_code watch(const fs::path& folder, bool recursive) override {
    const fs::path root = normal_folder(folder);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    std::lock_guard lock(mutex_);
    if (auto e = add_dir(root)) return e;
    roots_[root] = recursive;
    if (recursive) {
      // Files already there when the watching starts are not reported.
      std::vector<fs::path> ignored;
      add_tree(root, ignored);
    } else {
      // Going from recursive to not recursive leaves the sub-folders' watches behind; they go here
      // unless another root covers them.
      drop_uncovered();
    }
    return {};
  }

  std::error_code unwatch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    if (roots_.erase(normal_folder(folder)) == 0) return std::make_error_code(std::errc::no_such_file_or_directory);
    drop_uncovered();
    return {};
  }

 private:
  std::error_code add_dir(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return errno_code();
    // The kernel gives the same descriptor for a folder already watched, so adding one twice keeps
    // one entry.
    dirs_[wd] = dir;
    return {};
  }

  // Watches every folder below dir; the files found there are appended to files.
  void add_tree(const fs::path& dir, std::vector<fs::path>& files) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // is_directory follows links, so without this check a link's target outside the tree could
      // be watched.
      if (it->is_symlink(type_ec)) continue;
      if (it->is_directory(type_ec)) {
        (void)add_dir(it->path());
      } else if (it->is_regular_file(type_ec)) {
        files.push_back(it->path());
      }
    }
  }

  bool covered(const fs::path& dir) const {
    return std::any_of(roots_.begin(), roots_.end(), [&](const auto& root) {
      return dir == root.first || (root.second && is_within(dir, root.first));
    });
  }

  bool below_recursive_root(const fs::path& dir) const {
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const auto& root) { return root.second && is_within(dir, root.first); });
  }

  void drop_uncovered() {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (covered(it->second)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    }
  }

  void drop_tree(const fs::path& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (!is_within(it->second, dir)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    }
  }

  static void add_event(std::vector<FolderWatchReport>& out, FolderChange change, fs::path path) {
    FolderEvent event;
    event.change = change;
    event.paths.push_back(std::move(path));
    out.emplace_back(std::move(event));
  }

  // What one kernel event means, with the watch lists brought in line.
  void translate(const inotify_event& ev, std::vector<FolderWatchReport>& out) {
    // An overflow belongs to no folder (its descriptor is -1), so it is handled before the lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      out.emplace_back(std::string("too many changes at once: some were not reported"));
      return;
    }
    auto found = dirs_.find(ev.wd);
    // Events still queued for a watch dropped meanwhile find no entry here.
    if (found == dirs_.end()) return;
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(found);
      return;
    }
    // A copy, because drop_tree erases the entry it comes from.
    const fs::path dir = found->second;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (roots_.erase(dir) == 0) return;  // a sub-folder: its parent's event tells what happened
      const bool removed = (ev.mask & IN_DELETE_SELF) != 0;
      drop_tree(dir);
      drop_uncovered();
      out.emplace_back(std::string(removed ? "watched folder removed: " : "watched folder moved or renamed: ") +
                       path_bytes(dir));
      return;
    }
    if (ev.len == 0) return;
    const fs::path path = dir / ev.name;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        add_event(out, FolderChange::created, path);
        if (below_recursive_root(path)) {
          std::vector<fs::path> files;
          // The watch comes before the listing, so a file made in between is seen at least once,
          // possibly twice.
          if (!add_dir(path)) add_tree(path, files);
          if (!files.empty()) out.emplace_back(FolderEvent{FolderChange::created, std::move(files)});
        }
      } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        // A folder moved away keeps its kernel watches, which would go on reporting under the old
        // path.
        drop_tree(path);
        add_event(out, FolderChange::removed, path);
      }
      return;
    }
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      add_event(out, FolderChange::created, path);
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      add_event(out, FolderChange::modified, path);
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      add_event(out, FolderChange::removed, path);
    } else {
      add_event(out, FolderChange::other, path);
    }
  }

  void run() {
    set_current_thread_name("folder-watch");
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (sink_) sink_(std::string("waiting for folder changes failed: ") + errno_code().message());
        return;
      }
      // Checked before the read, so stopping does not wait for pending changes to be handled.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::vector<FolderWatchReport> reports;
      {
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          translate(*ev, reports);
          // Records vary in length: the header, then len bytes of padded name.
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (!sink_) continue;
      // Called without the mutex, so the sink may itself call watch or unwatch; it must not
      // destroy the watcher, whose destructor joins this thread.
      for (auto& report : reports) sink_(std::move(report));
    }
  }

  int fd_;
  int wake_;
  FolderWatchSink sink_;
  std::mutex mutex_;
  std::map<fs::path, bool> roots_;  // folder -> with its sub-folders
  std::map<int, fs::path> dirs_;    // watch descriptor -> folder
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::error_code> new_folder_watcher(FolderWatchSink sink) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Taken before close, which may change errno.
    const auto e = errno_code();
    ::close(fd);
    return std::unexpected(e);
  }
  return std::make_unique<InotifyWatcher>(fd, wake, std::move(sink));
}

}  // namespace kelvra::platform
