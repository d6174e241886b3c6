// A local flood of idle connections to the sign-in's loopback port must not end the attempt:
// with the descriptors of the process nearly used up, the real callback still gets through.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "oauth/listener.hpp"

namespace kelvra::oauth {
namespace {

int open_descriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenerFlood, IdleConnectionsDoNotEndTheAttemptAndTheCallbackStillSucceeds) {
  auto listeners = LoopbackListeners::bind();
  ASSERT_TRUE(listeners) << listeners.error().display();
  const std::uint16_t port = listeners->port();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Room for the flood and for the connections the listener keeps at once, not for the
  // listener to keep every flooding connection as well.
  constexpr int kFlood = 65;
  low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 110);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto waited = std::async(std::launch::async, [l = std::move(*listeners)]() mutable {
    return wait_for_oauth_callback(std::move(l), "the-state", std::chrono::seconds(20));
  });
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) flood.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const int client = connect_to(port);
  const std::string request = "GET /callback?code=the-code&state=the-state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const bool sent = client >= 0 && ::send(client, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  // The flood ends either way, so that a failed attempt is reported instead of waited for.
  for (const int fd : flood) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(sent) << "the callback could not reach the listener";
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto code = waited.get();
  ::close(client);
  EXPECT_EQ(flood.size(), static_cast<std::size_t>(kFlood));
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, "the-code");
}

}  // namespace
}  // namespace kelvra::oauth
