#include "state/model_debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::state {

namespace {

std::string local_time_text(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", local, millis);
}

}  // namespace

void append_model_log(std::string_view tag, std::string_view message) {
  std::string line = fmt::format("[{}] [{}] {}", local_time_text(core::clock().system_now()), tag, message);
  core::log_info(kModelLogTarget, "{}", line);
  std::fflush(stdout);

  const auto folder = paths::app_data_dir();
  const auto file = folder / kModelDebugLogName;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kModelDebugLogMaxBytes) {
    (void)::rename(file.c_str(), (folder / kModelDebugLogBackupName).c_str());
  }

  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  line.push_back('\n');
  // One write call, so that lines of concurrent callers never mix within a line.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace kelvra::state
