// One instance per user: the first start binds an abstract Unix socket named after the program
// and the user; a later start finds the name taken, hands its arguments and working folder
// over that socket and ends. Both sides check that the other end runs as the same user.

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "window-shell/gtk/gtk_internal.hpp"

namespace kelvra::shell::gtk {

namespace {

constexpr std::size_t kMaxFrame = 1 << 20;
constexpr std::string_view kAccepted = "ok";

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
};

ShellResult<Address> address_for(const std::string& app_id) {
  // Abstract names are visible to every user of the network namespace: the uid is part of the
  // name, and the peer's uid is checked as well.
  const std::string name = fmt::format("{}-single-instance-{}", app_id, ::geteuid());
  Address a;
  if (name.size() + 1 > sizeof(a.addr.sun_path)) return shell_error("the program name is too long for a socket name");
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::string errno_text(int code) { return std::strerror(code); }

// Frame: a 32-bit little-endian length, then the working folder and each argument, each
// ended by a NUL byte.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string payload = cwd;
  payload.push_back('\0');
  for (const auto& a : args) {
    payload += a;
    payload.push_back('\0');
  }
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return frame + payload;
}

bool decode(std::string_view payload, std::vector<std::string>& args, std::string& cwd) {
  if (payload.empty() || payload.back() != '\0') return false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '\0') {
      parts.emplace_back(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  cwd = std::move(parts.front());
  args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return true;
}

std::uint32_t frame_length(const std::string& buffer) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
  return n;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// The later start: hands the arguments over and waits for the running instance to take them.
ShellResult<void> hand_over(const Address& a, const std::vector<std::string>& args) {
  int fd = -1;
  // Between the winner's bind and its listen a connection is refused: try again a little.
  for (int attempt = 0; attempt < 50; ++attempt) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return shell_error(errno_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length) == 0) break;
    const int code = errno;
    ::close(fd);
    fd = -1;
    if (code != ECONNREFUSED && code != EAGAIN) return shell_error(fmt::format("cannot reach the running instance: {}", errno_text(code)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) return shell_error("the running instance does not answer");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!peer_is_same_user(fd)) return shell_error("the single-instance socket belongs to another user");
  char cwd_buf[4096];
  const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  const std::string frame = encode(args, cwd);
  if (frame.size() - 4 > kMaxFrame) return shell_error("the arguments are too long to hand over");
  std::size_t sent = 0;
  while (sent < frame.size()) {
    if (!wait_for(fd, POLLOUT, 5000)) return shell_error("the running instance does not take the arguments");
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
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply != kAccepted) return shell_error("the running instance did not confirm the hand-over");
  return {};
}

// The running instance: serves later starts on the main loop.
class Server final : public SingleInstance {
 public:
  Server(GtkShellImpl& shell, int fd, SecondInstanceHandler handler)
      : shell_(shell.weak_from_this()), fd_(fd), handler_(std::move(handler)) {
    source_ = g_unix_fd_add(fd_, G_IO_IN, &Server::on_accept, this);
  }

  ~Server() override {
    for (auto* c : clients_) drop(c, false);
    clients_.clear();
    if (source_) g_source_remove(source_);
    ::close(fd_);
  }

 private:
  struct Client {
    Server* server;
    int fd;
    std::string buffer;
    guint io = 0;
    guint timeout = 0;
  };

  static gboolean on_accept(int, GIOCondition, gpointer data) {
    auto* self = static_cast<Server*>(data);
    for (;;) {
      const int c = ::accept4(self->fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      if (!peer_is_same_user(c)) {
        core::log_warn(kShellTarget, "single instance: refused a connection from another user");
        ::close(c);
        continue;
      }
      auto* client = new Client{self, c, {}};
      client->io = g_unix_fd_add(c, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Server::on_readable, client);
      // A peer that connects and sends nothing must not stay forever.
      client->timeout = g_timeout_add_seconds(2, &Server::on_timeout, client);
      self->clients_.push_back(client);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_timeout(gpointer data) {
    auto* c = static_cast<Client*>(data);
    c->timeout = 0;
    c->server->forget(c);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(int, GIOCondition, gpointer data) {
    auto* c = static_cast<Client*>(data);
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
      if (n <= 0) break;  // closed before the frame was whole
      c->buffer.append(buf, static_cast<std::size_t>(n));
      if (c->buffer.size() >= 4 && frame_length(c->buffer) > kMaxFrame) break;
      if (c->buffer.size() >= 4 && c->buffer.size() >= 4 + static_cast<std::size_t>(frame_length(c->buffer))) {
        c->server->complete(c);
        break;
      }
    }
    c->io = 0;
    c->server->forget(c);
    return G_SOURCE_REMOVE;
  }

  void complete(Client* c) {
    std::vector<std::string> args;
    std::string cwd;
    const std::string_view payload = std::string_view(c->buffer).substr(4, frame_length(c->buffer));
    if (!decode(payload, args, cwd)) return;
    (void)::send(c->fd, kAccepted.data(), kAccepted.size(), MSG_NOSIGNAL);
    if (auto shell = shell_.lock()) {
      // Run from the queue rather than inside the socket callback: the handler may show a
      // dialog and wait for the user.
      (void)shell->post([handler = handler_, args = std::move(args), cwd = std::move(cwd)]() mutable {
        if (handler) guarded("second-instance handler", [&] { handler(std::move(args), std::move(cwd)); });
      });
    }
  }

  void forget(Client* c) {
    std::erase(clients_, c);
    drop(c, true);
  }

  static void drop(Client* c, bool) {
    if (c->io) g_source_remove(c->io);
    if (c->timeout) g_source_remove(c->timeout);
    ::close(c->fd);
    delete c;
  }

  std::weak_ptr<GtkShellImpl> shell_;
  int fd_;
  SecondInstanceHandler handler_;
  guint source_ = 0;
  std::vector<Client*> clients_;
};

}  // namespace

ShellResult<std::pair<InstanceRole, std::unique_ptr<SingleInstance>>> claim_instance(
    GtkShellImpl& shell, const std::string& app_id, const std::vector<std::string>& args,
    SecondInstanceHandler handler) {
  auto a = address_for(app_id);
  if (!a) return std::unexpected(a.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return shell_error(errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a->addr), a->length) == 0) {
    if (::listen(fd, 16) != 0) {
      const int code = errno;
      ::close(fd);
      return shell_error(errno_text(code));
    }
    return std::pair<InstanceRole, std::unique_ptr<SingleInstance>>{
        InstanceRole::Primary, std::make_unique<Server>(shell, fd, std::move(handler))};
  }
  const int code = errno;
  ::close(fd);
  if (code != EADDRINUSE) return shell_error(errno_text(code));
  if (auto r = hand_over(*a, args); !r) return std::unexpected(r.error());
  return std::pair<InstanceRole, std::unique_ptr<SingleInstance>>{InstanceRole::Secondary, nullptr};
}

}  // namespace kelvra::shell::gtk
