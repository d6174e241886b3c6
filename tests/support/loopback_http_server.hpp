#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the download code: answers GET requests
// from a table of routes, each connection on a thread of its own, and records the paths asked for.
// Linux only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

struct HttpRoute {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  // A Content-Length larger than the body makes a cut-off answer (the connection closes).
  std::optional<std::size_t> content_length;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  void route(const std::string& path, HttpRoute answer);
  // The answer to path comes only after this wait (a slow server); the wait ends early when
  // the server stops.
  void delay(const std::string& path, std::chrono::milliseconds wait);
  // The body of path is sent chunked, without a Content-Length.
  void chunked(const std::string& path);
  // The body of path is sent with neither a Content-Length nor chunks: its end is only the
  // connection's close, as an HTTP/1.0 server may answer.
  void unframed(const std::string& path);
  // The body of path is sent `piece` bytes at a time with a pause before each (a slow body);
  // the pauses end early when the server stops.
  void pace(const std::string& path, std::size_t piece, std::chrono::milliseconds pause);
  // Paths requested so far, in order. Unknown paths get 404 Not Found.
  std::vector<std::string> requests() const;
  std::vector<std::string> user_agents() const;

 private:
  void serve();
  void answer(int fd);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, HttpRoute> routes_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, bool> chunked_;
  std::map<std::string, bool> unframed_;
  std::map<std::string, std::pair<std::size_t, std::chrono::milliseconds>> paces_;
  // Each connection is answered on a thread of its own, so that a slow body holds up no other.
  std::vector<std::thread> connections_;
  std::vector<std::string> requests_, agents_;
  std::thread thread_;
};

}  // namespace kelvra::testing
