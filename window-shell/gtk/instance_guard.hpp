#pragma once
// The socket and lock behind the single-instance guard, free of GTK so that it works (and is
// tested) without a display; single_instance.cpp serves it on the main loop.
//
// Everything lives in a folder that only the user can write: $XDG_RUNTIME_DIR when it is
// usable, else a folder the program names, made with mode 0700. A lock file there (flock)
// decides which process is the primary. The primary replaces whatever socket file a crashed
// run left behind and listens on it; a later start finds the lock held, connects, hands over
// its arguments and working folder and waits for the primary to confirm. Both ends check that
// the other runs as the same user.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window-shell/shell.hpp"

namespace kelvra::shell::gtk {

// The most a later start may hand over (its arguments and working folder).
inline constexpr std::size_t kMaxHandOver = std::size_t{1} << 20;

// Refuses a folder that is not a real folder (a link counts as none), that belongs to another
// user, or that the group or others may write.
ShellResult<void> check_private_folder(const std::filesystem::path& folder);

// Where the guard lives: runtime_dir (the value of $XDG_RUNTIME_DIR) when it is absolute and
// passes check_private_folder; else fallback, made with mode 0700 (and its parents) when it
// does not exist. Fails when neither is usable.
ShellResult<std::filesystem::path> instance_folder(const std::optional<std::filesystem::path>& runtime_dir,
                                                   const std::optional<std::filesystem::path>& fallback);

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

// Collects what a later start sends, on the primary's side.
class HandOverReader {
 public:
  enum class State { Partial, Complete, Refused };
  // Refused: longer than kMaxHandOver, or not a hand-over.
  State feed(std::string_view bytes);
  // After Complete.
  SecondStart take() { return std::move(start_); }

 private:
  std::string buffer_;
  SecondStart start_;
  State state_ = State::Partial;
};

class InstanceGuard;

struct InstanceClaim {
  InstanceRole role = InstanceRole::Secondary;
  std::unique_ptr<InstanceGuard> guard;  // the primary's
  // Secondary only: another process holds the lock but did not take this start (it does not
  // answer, or the hand-over failed), and why. This start must not go on as a primary.
  std::optional<std::string> not_handed_over;
};

// The primary's hold: the lock and the listening socket.
class InstanceGuard {
 public:
  // Claims the guard named app_id in folder, which must pass check_private_folder. Primary:
  // the lock was free. Secondary: another process holds the lock; start was handed to it and
  // it confirmed, or not_handed_over says why not. An error: no guard could be set up.
  static ShellResult<InstanceClaim> claim(const std::filesystem::path& folder, std::string_view app_id,
                                          const SecondStart& start);

  // Removes the socket file while the lock is still held, then lets the lock go.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Non-blocking; readable when a later start connects.
  int listen_fd() const { return listen_fd_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // A waiting connection from the same user, non-blocking; nothing when none is waiting.
  // Connections from other users are closed on the way.
  std::optional<int> accept_peer();
  // Tells a later start whose hand-over was complete that it was taken.
  static void confirm(int fd);

 private:
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

// The guard of the program named app_id for a start with these arguments and the current
// working folder, in $XDG_RUNTIME_DIR when it is usable, else in fallback (instance_folder).
// Free of GTK and of logging to files: a start claims it before anything else.
ShellResult<InstanceClaim> claim_instance_guard(std::string_view app_id,
                                                const std::optional<std::filesystem::path>& fallback,
                                                const std::vector<std::string>& args);

}  // namespace kelvra::shell::gtk
