#pragma once
// A loopback HTTP/1.1 server standing in for a cloud provider: records each request whole
// (method, target, headers, body) and answers every one with the same scripted answer, its
// body written piece by piece so that the client receives it in chunks. Each connection is
// served on a thread of its own, so a slow answer does not hold up the next request.
// Linux only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvra::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;
  // Waited before the head is written, and between two pieces.
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds pause{0};
  // Called before piece i (i >= 1) is written.
  std::function<void(std::size_t)> before_piece;
  // Chunked framing whose last chunk never comes: the connection closes mid-body.
  bool cut_off = false;
};

class CloudStubServer {
 public:
  CloudStubServer();
  ~CloudStubServer();
  CloudStubServer(const CloudStubServer&) = delete;
  CloudStubServer& operator=(const CloudStubServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  void answer(StubAnswer answer);
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  void handle(int fd);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  StubAnswer answer_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // joined when the server stops
};

// A loopback port that nothing listens on.
std::uint16_t refused_port();

}  // namespace kelvra::testing
