/*
 * Writes one timestamped line per call to both the general log and a size-capped file in the data
 * folder. The line is formatted once, logged first, and only then written to the file, so file
 * trouble cannot cost the general log its copy.
 */
#include "state/model_debug_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "paths/app_paths.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace kelvra::state {

namespace fs = std::filesystem;

namespace {

std::string local_time_text(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // Flooring keeps this remainder between 0 and 999, even for times before the epoch; 5.678 s
  // gives 678.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  const std::tm local = platform::local_time(t);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", local, millis);
}

}  // namespace

void append_model_log(std::string_view tag, std::string_view message) {
  std::string line = fmt::format("[{}] [{}] {}", local_time_text(core::clock().system_now()), tag, message);
  core::log_info(kModelLogTarget, "{}", line);
  std::fflush(stdout);

  const auto folder = paths::app_data_dir();
  const auto file = folder / kModelDebugLogName;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  // A missing file sets ec and skips the rename. The check precedes the append, so the file may
  // end up above the limit.
  if (!ec && size > kModelDebugLogMaxBytes) (void)platform::replace_file(file, folder / kModelDebugLogBackupName);

  line.push_back('\n');
  // One write call, so that lines of concurrent callers never mix within a line.
  platform::append_to_file(file, line);
}

}  // namespace kelvra::state
