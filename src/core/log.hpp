#pragma once
// The logging facade: every message has a level, a target (the module path under
// "nuvrel_kelvra") and a text. Where the lines go is decided by the installed sink;
// before one is installed they go to standard error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvra::core {

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

inline constexpr std::string_view kRootTarget = "nuvrel_kelvra";

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const {
    (void)level;
    (void)target;
    return true;
  }
  virtual void write(const LogRecord& record) = 0;
};

// Installs the process-wide sink (nullptr: back to standard error) and returns the previous one.
std::shared_ptr<LogSink> install_log_sink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> current_log_sink();

void log(LogLevel level, std::string_view target, std::string_view message);

template <class... A>
void logf(LogLevel level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log(level, target, fmt::format(format, std::forward<A>(args)...));
}

template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  logf(LogLevel::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  logf(LogLevel::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  logf(LogLevel::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  logf(LogLevel::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  logf(LogLevel::Trace, target, f, std::forward<A>(a)...);
}

}  // namespace kelvra::core
