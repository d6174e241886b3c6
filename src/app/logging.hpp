#pragma once
// The logging facility behind the core facade (core/log.hpp). Every record goes through one
// logger per target to three sinks, in order: standard output, the rotating log file in the
// "logs" folder of the data folder, and a forwarder to the web views whose delivery the
// window shell connects. Lines look like
//   [2025-01-02][03:04:05][nuvrel_kelvra::paths][INFO] message
// with the UTC date and time. The overall level is trace; the chatty infrastructure targets
// (window shell, HTTP, TLS, task runtime) are held at warn.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/log.hpp"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kelvra::app {

inline constexpr std::string_view kLogFolderName = "logs";
// The current file is "<stem>.log"; a full one is renamed "<stem>_<UTC stamp>.log".
inline constexpr std::string_view kLogFileStem = "nuvrel-kelvra";
inline constexpr std::uintmax_t kLogFileMaxBytes = 5'242'880;
inline constexpr std::size_t kLogFilesKept = 10;

// Targets (and everything below them) that log at warn and above only: the windowing and
// web-view layers of the window shell, the HTTP protocol layer and client, TLS, and the
// task runtime with its utilities.
inline constexpr std::array<std::string_view, 4> kWarnOnlyTargets = {
    "nuvrel_kelvra::shell",
    "nuvrel_kelvra::http",
    "nuvrel_kelvra::tls",
    "nuvrel_kelvra::core::tasks",
};

// One record as handed to the web views: the formatted line (without a line end) and its parts.
struct ForwardedLog {
  core::LogLevel level;
  std::string_view target;
  std::string_view message;
  std::string_view line;
};
using LogForwarder = std::function<void(const ForwardedLog&)>;

// Connects (or, with an empty function, disconnects) the delivery of records to the web
// views. Records logged while the forwarder itself runs are not forwarded again.
void set_log_forwarder(LogForwarder forwarder);

// Connects the forwarder to the window shell's event sink: every record from now on is
// emitted to all windows as "log-record" (events::kLogRecord), with a compact JSON object:
//   {"level":"WARN","target":"nuvrel_kelvra::commands","message":"...","line":"[2025-01-02]...[WARN] ..."}
// The sink is held weakly, so the forwarder never keeps the shell alive; once it is gone
// records are dropped. Emitting never waits for the main thread.
void connect_log_forwarder(std::weak_ptr<core::EventSink> sink);

struct LoggingOptions {
  std::filesystem::path folder;  // where the log files go
  bool standard_output = true;
  std::uintmax_t max_file_bytes = kLogFileMaxBytes;
  std::size_t kept_files = kLogFilesKept;
};

// The options of the running program: the "logs" folder of the data folder.
LoggingOptions default_logging_options();

// The line of a record as the sinks write it (without a line end).
std::string format_log_line(std::chrono::system_clock::time_point when, core::LogLevel level, std::string_view target,
                            std::string_view message);

class Logging final : public core::LogSink {
 public:
  // Builds the facility. When the log file cannot be opened the other sinks still work and
  // file_error() says why.
  static std::shared_ptr<Logging> create(const LoggingOptions& options);

  bool enabled(core::LogLevel level, std::string_view target) const override;
  void write(const core::LogRecord& record) override;
  void flush();

  const std::optional<std::string>& file_error() const { return file_error_; }

 private:
  Logging() = default;
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
  std::optional<std::string> file_error_;
  mutable std::shared_mutex loggers_mutex_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

// Builds the facility and installs it behind the core facade; from then on every log call
// of the process goes through it. A log file that cannot be opened is reported in the log.
std::shared_ptr<Logging> start_logging(const LoggingOptions& options = default_logging_options());

}  // namespace kelvra::app
