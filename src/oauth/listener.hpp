#pragma once
// The loopback listener of one sign-in attempt: a socket on 127.0.0.1 with a port the system
// picks, and one on [::1] with the same port when the system has IPv6 loopback; one thread
// per socket that answers requests until the callback decides or the attempt ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "oauth/auth_error.hpp"

namespace kelvra::oauth {

inline constexpr std::chrono::milliseconds kListenerPoll{250};
inline constexpr std::chrono::seconds kCallbackWait{300};

struct ListenerSocket;

class LoopbackListeners {
 public:
  // Binds 127.0.0.1:0 (a failure is the Listener error) and then [::1] on the same port (a
  // failure is only logged), and logs the port and the number of sockets.
  static std::expected<LoopbackListeners, AuthError> bind();

  std::uint16_t port() const { return port_; }
  std::size_t count() const { return sockets_.size(); }
  // "http://127.0.0.1:<port>/callback"
  std::string redirect_uri() const;

 private:
  friend std::expected<std::string, AuthError> wait_for_oauth_callback(LoopbackListeners, std::string,
                                                                       std::chrono::nanoseconds);
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<ListenerSocket>> sockets_;
};

// Blocking (run it on the blocking pool): one listener thread per socket, then waits on the
// process clock for the first code or error, at most `limit` (a time-out, or every listener
// gone without an answer, is Timeout). Afterwards the threads are told to stop; each ends,
// closing its socket, within one poll of 250 ms. Fails by throwing when a thread cannot be
// started.
std::expected<std::string, AuthError> wait_for_oauth_callback(LoopbackListeners listeners, std::string expected_state,
                                                              std::chrono::nanoseconds limit = kCallbackWait);

}  // namespace kelvra::oauth
