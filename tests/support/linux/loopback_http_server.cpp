/*
 * A small HTTP server on the loopback interface answers requests with scripted responses,
 * including slow, oddly framed or incomplete ones. One thread accepts connections and gives each
 * its own thread, which reads a request head, looks up the path's settings, sends one answer and
 * closes. The settings and the request log share a mutex, so tests may change or read them while
 * the server runs. A stop flag, checked in the accept loop, the pauses and the body loop, ends the
 * work early at destruction.
 */
#include "support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kelvra::testing {

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers in
  // parallel test runs do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The accepting thread is joined first because it is the one that appends to connections_; after
  // that the list can be walked without a lock.
  stop_ = true;
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::route(const std::string& path, HttpRoute answer) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(answer);
}

void LoopbackHttpServer::delay(const std::string& path, std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  delays_[path] = wait;
}

void LoopbackHttpServer::unframed(const std::string& path) {
  std::lock_guard lock(mutex_);
  unframed_[path] = true;
}

void LoopbackHttpServer::chunked(const std::string& path) {
  std::lock_guard lock(mutex_);
  chunked_[path] = true;
}

void LoopbackHttpServer::pace(const std::string& path, std::size_t piece, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  paces_[path] = {piece, pause};
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> LoopbackHttpServer::user_agents() const {
  std::lock_guard lock(mutex_);
  return agents_;
}

namespace {
void send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
}  // namespace

void LoopbackHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle server takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

void LoopbackHttpServer::answer(int fd) {
  std::string head;
  char buf[4096];
  // The head may arrive in several pieces. If the peer closes early, whatever came is parsed; with
  // nothing received, an empty path is logged.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  if (auto sp = head.find(' '); sp != std::string::npos) {
    auto sp2 = head.find(' ', sp + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving 2 characters from 4: "/a". A query
    // string stays part of the path and must be in the route's key.
    path = head.substr(sp + 1, sp2 - sp - 1);
  }
  std::string agent;
  if (auto ua = head.find("User-Agent: "); ua != std::string::npos) {
    agent = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
  }
  HttpRoute answer{404, "Not Found", "<html>not here</html>", std::nullopt};
  std::chrono::milliseconds wait{0};
  bool chunked = false;
  bool unframed = false;
  std::optional<std::pair<std::size_t, std::chrono::milliseconds>> pace;
  {
    // Settings are copied out so the lock is not held during slow sending. The request is logged
    // before any delay, so a test can see it while its answer is still pending.
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    agents_.push_back(agent);
    if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
    if (auto it = delays_.find(path); it != delays_.end()) wait = it->second;
    if (auto it = chunked_.find(path); it != chunked_.end()) chunked = it->second;
    if (auto it = unframed_.find(path); it != unframed_.end()) unframed = it->second;
    if (auto it = paces_.find(path); it != paces_.end()) pace = it->second;
  }
  auto pause = [this](std::chrono::milliseconds d) {
    for (auto waited = std::chrono::milliseconds(0); waited < d && !stop_; waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  pause(wait);
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!unframed) {
    // A route's content_length may differ from the body's size, for example 100 declared for 10
    // bytes sent, which looks like a broken transfer. With neither header, closing the connection
    // marks the end.
    out += "Content-Length: " + std::to_string(answer.content_length.value_or(answer.body.size())) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  send_all(fd, out);
  // At least 1, or the loop would never advance. A 10-byte body in pieces of 4 goes out as 4, 4
  // and 2.
  const std::size_t piece = pace ? std::max<std::size_t>(1, pace->first) : std::max<std::size_t>(1, answer.body.size());
  for (std::size_t at = 0; at < answer.body.size() && !stop_; at += piece) {
    if (pace) pause(pace->second);
    const std::string part = answer.body.substr(at, piece);
    if (chunked) {
      char size[32];
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      send_all(fd, size + part + "\r\n");
    } else {
      send_all(fd, part);
    }
  }
  // Left out when stopping, so a client can tell that the body was cut short.
  if (chunked && !stop_) send_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace kelvra::testing
