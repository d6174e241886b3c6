/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads one
 * request, records it and plays back the scripted answer. The constructor binds and listens before
 * the accept thread starts, so base_url() can be used as soon as the object exists. The recorded
 * requests and the answer are shared with the caller under mutex_, while the list of connection
 * threads is touched by the accept loop alone. Teardown goes from the inside out: the stop flag
 * ends the loop, the loop joins its connections, and only then is the listening socket closed.
 */
#include "cloud_stub_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace kelvra::testing {
namespace {

int bound_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// send may accept only part of the data, so the view shrinks until nothing is left. MSG_NOSIGNAL
// makes a write to a closed connection return an error instead of raising SIGPIPE, which would end
// the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

CloudStubServer::CloudStubServer() {
  listen_fd_ = bound_socket(port_);
  ::listen(listen_fd_, 16);
  thread_ = std::thread([this] { serve(); });
}

CloudStubServer::~CloudStubServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string CloudStubServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CloudStubServer::answer(StubAnswer answer) {
  std::lock_guard lk(mutex_);
  answer_ = std::move(answer);
}

std::vector<StubRequest> CloudStubServer::requests() const {
  std::lock_guard lk(mutex_);
  return requests_;
}

void CloudStubServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop look at stop_ again even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // fd is captured by value because the loop goes on to the next connection; this thread owns it
    // and closes it however handle() returns.
    connections_.emplace_back([this, fd] {
      handle(fd);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }
  for (auto& t : connections_) t.join();
}

void CloudStubServer::handle(int fd) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  StubRequest req;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  // For "POST /v1/x HTTP/1.1" sp1 is 4 and sp2 is 10, so 5 characters are taken: "/v1/x".
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // head stops before the blank line, so the last header has no CRLF after it: find gives npos,
  // the rest is taken, and the loop ends.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers[lower(line.substr(0, colon))] = value;
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  // The reads for the head may already have brought part of the body; the 4 skips the blank line's
  // CRLF CRLF.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  StubAnswer answer;
  {
    // Recorded before any byte of the answer goes out, so a client that has its response finds the
    // request in requests(). The answer is copied so that the sleeps and sends below run without
    // the lock.
    std::lock_guard lk(mutex_);
    requests_.push_back(req);
    answer = answer_;
  }
  std::this_thread::sleep_for(answer.head_delay);
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  out += "Content-Type: " + answer.content_type + "\r\nConnection: close\r\n";
  if (answer.cut_off) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  if (!send_all(fd, out)) return;
  for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(answer.pause);
      if (answer.before_piece) answer.before_piece(i);
    }
    const std::string& piece = answer.pieces[i];
    // A chunk is its size in hex, then the data: "hello" becomes "5\r\nhello\r\n". An empty piece
    // would frame as the zero-size chunk that ends a body, so cut_off needs non-empty pieces.
    const std::string framed = answer.cut_off ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece;
    if (!send_all(fd, framed)) return;
  }
}

std::uint16_t refused_port() {
  std::uint16_t port = 0;
  const int fd = bound_socket(port);
  ::close(fd);  // bound, never listening, and now closed: a connection is refused
  return port;
}

}  // namespace kelvra::testing
