#include "platform/elevation.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelvra::platform {

namespace {

// The uid that sudo or pkexec say elevated us, when it names someone other than root.
std::optional<uid_t> elevating_user() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    std::string_view v(text);
    unsigned long uid = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), uid);
    if (ec != std::errc() || ptr != v.data() + v.size() || uid == 0) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> process_elevation_type() {
  if (::geteuid() != 0) return kElevationDefault;
  return elevating_user() ? kElevationFull : kElevationDefault;
}

bool relaunch_as_normal_user() {
  const auto uid = elevating_user();
  if (!uid) return false;
  const passwd* user = ::getpwuid(*uid);
  if (user == nullptr) return false;
  const std::string name = user->pw_name;
  const std::string home = user->pw_dir;
  const gid_t gid = user->pw_gid;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  // The child changes identity and becomes the program; it never returns here. The parent
  // learns of a failure before the exec through a pipe that the exec closes.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const bool dropped = ::initgroups(name.c_str(), gid) == 0 && ::setgid(gid) == 0 && ::setuid(*uid) == 0 &&
                         ::setuid(0) != 0;  // giving root back must now be impossible
    if (dropped) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("USER", name.c_str(), 1);
      ::setenv("LOGNAME", name.c_str(), 1);
      ::unsetenv("SUDO_UID");
      ::unsetenv("PKEXEC_UID");
      char* argv[] = {exe, nullptr};
      ::execv(exe, argv);
    }
    const char failed = 1;
    (void)!::write(fds[1], &failed, 1);
    ::_exit(127);
  }
  ::close(fds[1]);
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(fds[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  return got == 0;
}

}  // namespace kelvra::platform
