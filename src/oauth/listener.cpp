#include "oauth/listener.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "oauth/callback.hpp"
#include "oauth/flow.hpp"

namespace kelvra::oauth {

using asio::ip::tcp;

struct ListenerSocket {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// A request head that has not arrived in this time, or is larger than this, is dropped: a
// connection that sends nothing (a browser's speculative one, or anyone's) must not hold up
// the real callback.
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Any local user can connect: at most this many connections are kept at once, a new one
// replacing the oldest, so a flood cannot use up the process's descriptors nor keep the
// browser's callback out; and a failed
// accept (descriptors or memory short for a moment) is tried again after a pause instead of
// ending the attempt.
constexpr std::size_t kMaxConnections = 32;
constexpr std::chrono::milliseconds kAcceptRetry{50};

using Outcome = std::expected<std::string, AuthError>;

// Any number of senders, one receiver; the first value wins.
class CallbackChannel {
 public:
  explicit CallbackChannel(std::size_t senders) : senders_(senders) {}

  void send(Outcome value) {
    std::lock_guard lk(mutex_);
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }
  void sender_gone() {
    std::lock_guard lk(mutex_);
    --senders_;
    cv_.notify_all();
  }
  void time_up() {
    std::lock_guard lk(mutex_);
    timed_out_ = true;
    cv_.notify_all();
  }

  // The first value, or nothing after the limit on the process clock or once every sender
  // is gone.
  std::optional<Outcome> receive(std::chrono::nanoseconds limit, const std::shared_ptr<CallbackChannel>& self) {
    auto& clock = core::clock();
    std::unique_lock lk(mutex_);
    auto ready = [&] { return value_.has_value() || senders_ == 0 || timed_out_; };
    if (clock.real_time()) {
      cv_.wait_for(lk, limit, ready);
    } else {
      lk.unlock();
      const auto wake = clock.call_after(limit, [self] { self->time_up(); });
      lk.lock();
      cv_.wait(lk, ready);
      lk.unlock();
      clock.cancel_wake(wake);
      lk.lock();
    }
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Outcome> value_;
  std::size_t senders_;
  bool timed_out_ = false;
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    default: return "Error";
  }
}

// The state of one listener thread; handlers on its io_context hold it.
struct ListenerRun : std::enable_shared_from_this<ListenerRun> {
  // Not owned: pending handlers hold the run, and the context that holds them lives in the
  // socket, which the thread keeps until the handlers are gone with it.
  ListenerSocket* socket = nullptr;
  std::shared_ptr<CallbackChannel> channel;
  std::string expected_state;
  std::shared_ptr<std::atomic<bool>> stop;
  bool finished = false;
  // Connections being served; only this listener's thread touches it.
  std::size_t open = 0;
  std::unique_ptr<asio::steady_timer> retry;

  void accept_next() {
    socket->acceptor.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket peer) {
      if (self->finished) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        core::log_warn(kFlowTarget, "[oauth] listener accept failed: {}; accepting again shortly", ec.message());
        if (!self->retry) self->retry = std::make_unique<asio::steady_timer>(self->socket->io);
        self->retry->expires_after(kAcceptRetry);
        self->retry->async_wait([self](std::error_code waited) {
          if (!waited && !self->finished) self->accept_next();
        });
        return;
      }
      self->make_room();
      self->serve(std::move(peer));
      if (!self->finished) self->accept_next();
    });
  }

  struct Connection;
  // The connections kept, oldest first (entries of connections already gone are skipped).
  std::deque<std::weak_ptr<Connection>> kept;

  void make_room() {
    while (open >= kMaxConnections && !kept.empty()) {
      auto oldest = kept.front().lock();
      kept.pop_front();
      if (!oldest) continue;
      std::error_code ignored;
      oldest->peer.close(ignored);
      oldest->timer.cancel();
      return;
    }
  }

  struct Connection {
    // Holds the run, so that the count outlives every connection it counts.
    Connection(tcp::socket s, std::shared_ptr<ListenerRun> owner)
        : peer(std::move(s)), head(kMaxRequestHead), timer(peer.get_executor()), run(std::move(owner)) {
      ++run->open;
    }
    ~Connection() { --run->open; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    tcp::socket peer;
    asio::streambuf head;
    asio::steady_timer timer;
    std::shared_ptr<ListenerRun> run;
  };

  void serve(tcp::socket peer) {
    auto conn = std::make_shared<Connection>(std::move(peer), shared_from_this());
    while (!kept.empty() && kept.front().expired()) kept.pop_front();
    kept.push_back(conn);
    conn->timer.expires_after(kRequestTimeout);
    conn->timer.async_wait([conn](std::error_code ec) {
      if (!ec) {
        std::error_code ignored;
        conn->peer.close(ignored);
      }
    });
    asio::async_read_until(conn->peer, conn->head, "\r\n\r\n",
                           [self = shared_from_this(), conn](std::error_code ec, std::size_t) {
                             conn->timer.cancel();
                             if (ec || self->finished) {
                               std::error_code ignored;
                               conn->peer.close(ignored);
                               return;
                             }
                             self->answer(*conn);
                           });
  }

  void answer(Connection& conn) {
    std::istream in(&conn.head);
    std::string method;
    std::string target;
    in >> method >> target;
    CallbackResult result = handle_oauth_callback(method, target, expected_state);
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: "
        "close\r\n\r\n{}",
        result.reply.status, reason_phrase(result.reply.status), result.reply.content_type, result.reply.body.size(),
        result.reply.body);
    std::error_code ignored;
    asio::write(conn.peer, asio::buffer(reply), ignored);
    conn.peer.shutdown(tcp::socket::shutdown_both, ignored);
    conn.peer.close(ignored);
    if (std::holds_alternative<KeepWaiting>(result.outcome)) return;
    finished = true;
    if (auto* code = std::get_if<std::string>(&result.outcome)) {
      channel->send(std::move(*code));
    } else {
      channel->send(std::unexpected(std::get<AuthError>(std::move(result.outcome))));
    }
  }
};

void oauth_listener_loop(std::shared_ptr<CallbackChannel> channel, std::string expected_state,
                         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ListenerSocket> socket) {
  try {
    auto run = std::make_shared<ListenerRun>();
    run->socket = socket.get();
    run->channel = channel;
    run->expected_state = std::move(expected_state);
    run->stop = stop;
    run->accept_next();
    while (!stop->load(std::memory_order_acquire) && !run->finished) {
      socket->io.run_for(kListenerPoll);
      if (socket->io.stopped()) socket->io.restart();
    }
  } catch (const std::exception& e) {
    channel->send(std::unexpected(AuthError::network(std::string("listener error: ") + e.what())));
  }
  // The socket closes here, and the handlers still pending go with its context unrun.
  socket.reset();
  channel->sender_gone();
}

}  // namespace

std::expected<LoopbackListeners, AuthError> LoopbackListeners::bind() {
  LoopbackListeners out;
  auto v4 = std::make_shared<ListenerSocket>();
  std::error_code ec;
  v4->acceptor.open(tcp::v4(), ec);
  if (!ec) v4->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) v4->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = v4->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(AuthError::listener(ec.message()));
  out.port_ = bound.port();
  out.sockets_.push_back(std::move(v4));

  auto v6 = std::make_shared<ListenerSocket>();
  v6->acceptor.open(tcp::v6(), ec);
  if (!ec) v6->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) v6->acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), out.port_), ec);
  if (!ec) v6->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) (void)v6->acceptor.local_endpoint(ec);
  if (ec) {
    core::log_info(kFlowTarget, "[oauth] IPv6 loopback bind skipped: {}", ec.message());
  } else {
    out.sockets_.push_back(std::move(v6));
  }
  core::log_info(kFlowTarget, "[oauth] sign-in listening on loopback port {} ({} socket(s))", out.port_,
                 out.sockets_.size());
  return out;
}

std::string LoopbackListeners::redirect_uri() const { return fmt::format("http://127.0.0.1:{}{}", port_, kCallbackPath); }

std::expected<std::string, AuthError> wait_for_oauth_callback(LoopbackListeners listeners, std::string expected_state,
                                                              std::chrono::nanoseconds limit) {
  auto channel = std::make_shared<CallbackChannel>(listeners.sockets_.size());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (auto& socket : listeners.sockets_) {
    try {
      core::spawn_thread("oauth-listener", [channel, expected_state, stop, socket]() mutable {
        oauth_listener_loop(std::move(channel), std::move(expected_state), std::move(stop), std::move(socket));
      }).detach();
    } catch (const std::system_error&) {
      stop->store(true, std::memory_order_release);
      throw std::runtime_error("failed to spawn thread");
    }
  }
  listeners.sockets_.clear();
  auto received = channel->receive(limit, channel);
  stop->store(true, std::memory_order_release);
  if (!received) return std::unexpected(AuthError::timeout());
  return std::move(*received);
}

}  // namespace kelvra::oauth
