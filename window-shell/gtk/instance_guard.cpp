/*
 * Settles which process of a program is the primary and carries a later start's arguments to it
 * over a Unix stream socket. claim_instance_guard picks a folder through instance_folder and gives
 * it to InstanceGuard::claim, which alternates between trying the lock and connecting. Winning the
 * lock leads to bind, listen and an InstanceGuard that owns both descriptors; losing it leads to
 * hand_over, which sends one frame from encode and waits for kAccepted. At the primary the bytes
 * pass through HandOverReader::feed and decode. confirm belongs after a Complete result, because
 * the sender takes it as proof of delivery.
 */
#include "window-shell/gtk/instance_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace kelvra::shell::gtk {

namespace {

constexpr std::string_view kAccepted = "ok";

std::string errno_text(int code) { return std::strerror(code); }

// Closes its descriptor on scope exit, so the early returns in claim also give the lock up. -1
// means empty; release leaves that value behind, which keeps the destructor from closing what
// InstanceGuard now owns.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The kernel recorded these credentials when the peer connected or listened; they are not part of
// what it sends. A failed getsockopt counts as another user: without that test the zeroed cred
// would read as uid 0.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// POLLERR and POLLHUP count as ready too: the send or recv that follows then reports the error or
// the end of the stream. A signal restarts the wait with the full timeout.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

ShellResult<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un a{};
  const std::string& text = path.native();
  // The added 1 is the closing NUL. On Linux sun_path has 108 bytes, so a path of 107 bytes fits
  // and one of 108 is refused; cut short, it would name another file.
  if (text.size() + 1 > sizeof a.sun_path)
    return shell_error(fmt::format("the single-instance socket path is too long: {}", text));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, text.c_str(), text.size() + 1);
  return a;
}

// Frame: a 32-bit little-endian length, then the working folder and each argument, each
// ended by a NUL byte.
std::string encode(const SecondStart& start) {
  // With cwd "/tmp" and the one argument "a" the payload is 5 + 2 = 7 bytes and the frame starts
  // 07 00 00 00. The strings must hold no NUL themselves, or decode would split them.
  std::string payload = start.cwd;
  payload.push_back('\0');
  for (const auto& a : start.args) {
    payload += a;
    payload.push_back('\0');
  }
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return frame + payload;
}

// Needs at least 4 bytes, which feed checks first. The step through unsigned char keeps a byte
// such as 0xff from spreading its sign into the higher bits: 2c 01 00 00 gives 0x2c + 0x100 = 300.
std::uint32_t frame_length(std::string_view buffer) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
  return n;
}

std::optional<SecondStart> decode(std::string_view payload) {
  // The closing NUL ensures that parts gets at least one entry, so front() below is valid. A lone
  // NUL decodes to an empty cwd and no arguments.
  if (payload.empty() || payload.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '\0') {
      parts.emplace_back(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  SecondStart out;
  out.cwd = std::move(parts.front());
  out.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return out;
}

// The later start's side, on a connected socket.
ShellResult<void> hand_over(int fd, const SecondStart& start) {
  if (!peer_is_same_user(fd)) return shell_error("the single-instance socket belongs to another user");
  const std::string frame = encode(start);
  // Measured on the string, less the 4 header bytes, and not on the 32-bit length field, which
  // would wrap for a huge payload.
  if (frame.size() - 4 > kMaxHandOver) return shell_error("the arguments are too long to hand over");
  std::size_t sent = 0;
  while (sent < frame.size()) {
    if (!wait_for(fd, POLLOUT, 5000)) return shell_error("the running instance does not take the arguments");
    // send may take only part of the frame, hence the offset. MSG_NOSIGNAL makes a vanished peer
    // an EPIPE error instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return shell_error(fmt::format("cannot hand the arguments over: {}", errno_text(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  while (reply.size() < kAccepted.size()) {
    if (!wait_for(fd, POLLIN, 5000)) break;
    char buf[8];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A primary that refuses the frame closes without a reply; reply then stays short and the
    // comparison below fails.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply != kAccepted) return shell_error("the running instance did not confirm the hand-over");
  return {};
}

std::string describe_refusal(const std::filesystem::path& folder, std::string_view why) {
  return fmt::format("refusing {} for the single-instance socket: {}", folder.string(), why);
}

}  // namespace

ShellResult<void> check_private_folder(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return shell_error(describe_refusal(folder, errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return shell_error(describe_refusal(folder, "it is not a folder"));
  if (st.st_uid != ::geteuid())
    return shell_error(describe_refusal(folder, fmt::format("it belongs to another user (uid {})", st.st_uid)));
  // Only the write bits count: 0755 passes, 0775 is refused, and so is 1777 in spite of its sticky
  // bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return shell_error(describe_refusal(folder, fmt::format("other users can write it (mode {:o})", st.st_mode & 07777)));
  return {};
}

ShellResult<std::filesystem::path> instance_folder(const std::optional<std::filesystem::path>& runtime_dir,
                                                   const std::optional<std::filesystem::path>& fallback) {
  std::string why_not_runtime = "$XDG_RUNTIME_DIR is not set";
  if (runtime_dir && !runtime_dir->empty()) {
    if (!runtime_dir->is_absolute()) {
      why_not_runtime = fmt::format("$XDG_RUNTIME_DIR is not an absolute path: {}", runtime_dir->string());
    } else if (auto ok = check_private_folder(*runtime_dir); !ok) {
      why_not_runtime = ok.error();
    } else {
      return *runtime_dir;
    }
    if (fallback) core::log_warn(kShellTarget, "single instance: {}; using {}", why_not_runtime, fallback->string());
  }
  if (!fallback)
    return shell_error(fmt::format("no private folder for the single-instance socket ({}, and no other folder is set)",
                                   why_not_runtime));
  std::error_code ec;
  if (fallback->has_parent_path()) std::filesystem::create_directories(fallback->parent_path(), ec);
  if (ec) return shell_error(fmt::format("cannot make {}: {}", fallback->parent_path().string(), ec.message()));
  // The mode goes in with the mkdir call, so there is no moment when others could write the new
  // folder; the umask can only take bits away.
  if (::mkdir(fallback->c_str(), 0700) != 0 && errno != EEXIST)
    return shell_error(fmt::format("cannot make {}: {}", fallback->string(), errno_text(errno)));
  // An existing folder is taken only as it is: one that others can write may hold anything.
  if (auto ok = check_private_folder(*fallback); !ok) return std::unexpected(ok.error());
  return *fallback;
}

HandOverReader::State HandOverReader::feed(std::string_view bytes) {
  // Complete and Refused are final: later bytes are ignored and start_ is not overwritten.
  if (state_ != State::Partial) return state_;
  buffer_.append(bytes);
  if (buffer_.size() < 4) return state_;
  const std::uint32_t length = frame_length(buffer_);
  // Tested as soon as the header is in, so that an oversized payload is not collected first. A
  // length of 0 passes here and is refused by decode.
  if (length > kMaxHandOver) return state_ = State::Refused;
  if (buffer_.size() < 4 + std::size_t{length}) return state_;
  auto start = decode(std::string_view(buffer_).substr(4, length));
  if (!start) return state_ = State::Refused;
  start_ = std::move(*start);
  buffer_.clear();
  return state_ = State::Complete;
}

ShellResult<InstanceClaim> InstanceGuard::claim(const std::filesystem::path& folder, std::string_view app_id,
                                                const SecondStart& start) {
  if (auto ok = check_private_folder(folder); !ok) return std::unexpected(ok.error());
  const std::filesystem::path lock_path = folder / fmt::format("{}.lock", app_id);
  const std::filesystem::path socket_path = folder / fmt::format("{}.sock", app_id);
  auto address = address_of(socket_path);
  if (!address) return std::unexpected(address.error());

  // The lock belongs to this open file, so the kernel frees it even when the process crashes;
  // O_CLOEXEC keeps executed programs from inheriting it. The file stays on disk: if it were
  // removed, two processes could each lock a different file of the same name.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return shell_error(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));

  // The lock may change hands while a later start waits for the socket (the primary ends):
  // each round tries the lock again before connecting.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The primary now. A socket file still there was left by a run that ended without
      // removing it: nobody can be listening on it while the lock was free.
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return shell_error(fmt::format("cannot remove the old {}: {}", socket_path.string(), errno_text(errno)));
      // Non-blocking, so that accept_peer returns once the queue is empty instead of stalling its
      // caller.
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (listener.get() < 0) return shell_error(errno_text(errno));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
          ::listen(listener.get(), 16) != 0)
        return shell_error(fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text(errno)));
      InstanceClaim claim;
      claim.role = InstanceRole::Primary;
      claim.guard.reset(new InstanceGuard(lock.release(), listener.release(), socket_path));
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return shell_error(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text(errno)));

    // Another process holds the lock: from here on this start is never the primary.
    const auto not_handed_over = [](std::string why) {
      return InstanceClaim{InstanceRole::Secondary, nullptr, std::move(why)};
    };
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return not_handed_over(errno_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // Not retried on failure: the primary may have taken the frame although its reply was lost,
      // and a second hand-over could run this start twice.
      if (auto r = hand_over(fd.get(), start); !r) return not_handed_over(r.error());
      return InstanceClaim{InstanceRole::Secondary, nullptr, std::nullopt};
    }
    const int code = errno;
    // Between the primary's lock and its listen there is no socket, or one that refuses.
    if (code != ENOENT && code != ECONNREFUSED && code != EAGAIN && code != EINTR)
      return not_handed_over(fmt::format("cannot reach the running instance: {}", errno_text(code)));
    // 50 rounds of 20 ms give a primary that is starting up or ending about one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return InstanceClaim{InstanceRole::Secondary, nullptr, "the running instance does not answer"};
}

// If the lock were closed first, a new primary could bind its own socket at this path, and the
// unlink would then remove that one.
InstanceGuard::~InstanceGuard() {
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  ::close(lock_fd_);
}

std::optional<int> InstanceGuard::accept_peer() {
  for (;;) {
    // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is asked
    // for again. The caller must close the descriptor it gets.
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;
    }
    if (peer_is_same_user(c)) return c;
    core::log_warn(kShellTarget, "single instance: refused a connection from another user");
    ::close(c);
  }
}

void InstanceGuard::confirm(int fd) { (void)::send(fd, kAccepted.data(), kAccepted.size(), MSG_NOSIGNAL); }

ShellResult<InstanceClaim> claim_instance_guard(std::string_view app_id,
                                                const std::optional<std::filesystem::path>& fallback,
                                                const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> runtime_dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = v;
  auto folder = instance_folder(runtime_dir, fallback);
  if (!folder) return std::unexpected(folder.error());
  // If the working folder cannot be read, ec takes the error in place of an exception and cwd is
  // sent empty.
  std::error_code ec;
  return InstanceGuard::claim(*folder, app_id, SecondStart{args, std::filesystem::current_path(ec).string()});
}

}  // namespace kelvra::shell::gtk
