// One instance per user, on the main loop: the guard's socket and lock (instance_guard.hpp)
// decide which start is the primary; the primary serves later starts here.

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "window-shell/gtk/gtk_internal.hpp"
#include "window-shell/gtk/instance_guard.hpp"

namespace kelvra::shell::gtk {

namespace {

// The running instance: serves later starts on the main loop.
class Server final : public SingleInstance {
 public:
  Server(GtkShellImpl& shell, std::shared_ptr<InstanceGuard> guard, SecondInstanceHandler handler)
      : shell_(shell.weak_from_this()), guard_(std::move(guard)), handler_(std::move(handler)) {
    source_ = g_unix_fd_add(guard_->listen_fd(), G_IO_IN, &Server::on_accept, this);
  }

  ~Server() override {
    for (auto* c : clients_) drop(c, false);
    clients_.clear();
    if (source_) g_source_remove(source_);
  }

 private:
  struct Client {
    Server* server;
    int fd;
    HandOverReader reader;
    guint io = 0;
    guint timeout = 0;
  };

  static gboolean on_accept(int, GIOCondition, gpointer data) {
    auto* self = static_cast<Server*>(data);
    while (auto c = self->guard_->accept_peer()) {
      auto* client = new Client{self, *c, {}};
      client->io = g_unix_fd_add(client->fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Server::on_readable, client);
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
      const auto state = c->reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      if (state == HandOverReader::State::Refused) break;
      if (state == HandOverReader::State::Complete) {
        c->server->complete(c);
        break;
      }
    }
    c->io = 0;
    c->server->forget(c);
    return G_SOURCE_REMOVE;
  }

  void complete(Client* c) {
    SecondStart start = c->reader.take();
    InstanceGuard::confirm(c->fd);
    if (auto shell = shell_.lock()) {
      // Run from the queue rather than inside the socket callback: the handler may show a
      // dialog and wait for the user.
      (void)shell->post([handler = handler_, start = std::move(start)]() mutable {
        if (handler) guarded("second-instance handler", [&] { handler(std::move(start.args), std::move(start.cwd)); });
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
  std::shared_ptr<InstanceGuard> guard_;
  SecondInstanceHandler handler_;
  guint source_ = 0;
  std::vector<Client*> clients_;
};

}  // namespace

ShellResult<std::pair<InstanceRole, std::unique_ptr<SingleInstance>>> claim_instance(
    GtkShellImpl& shell, const std::string& app_id, const std::vector<std::string>& args,
    SecondInstanceHandler handler) {
  using Claimed = std::pair<InstanceRole, std::unique_ptr<SingleInstance>>;
  // Claimed before the shell was built: served from now on.
  if (auto guard = shell.config().claimed_instance)
    return Claimed{InstanceRole::Primary, std::make_unique<Server>(shell, std::move(guard), std::move(handler))};
  auto claimed = claim_instance_guard(app_id, shell.config().instance_dir, args);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->role == InstanceRole::Secondary) {
    if (claimed->not_handed_over) return shell_error(*claimed->not_handed_over);
    return Claimed{InstanceRole::Secondary, nullptr};
  }
  return Claimed{InstanceRole::Primary, std::make_unique<Server>(shell, std::move(claimed->guard), std::move(handler))};
}

}  // namespace kelvra::shell::gtk
