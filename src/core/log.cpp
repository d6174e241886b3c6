/*
 * Passes each message to the sink held in one atomic shared pointer, or to standard error while
 * that pointer is null.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdio>

namespace kelvra::core {

namespace {
std::atomic<std::shared_ptr<LogSink>>& sink_slot() {
  static std::atomic<std::shared_ptr<LogSink>> slot;
  return slot;
}
}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}

std::shared_ptr<LogSink> install_log_sink(std::shared_ptr<LogSink> sink) {
  // A single exchange, so of two concurrent installs the later one gets back the earlier one's
  // sink.
  return sink_slot().exchange(std::move(sink));
}

std::shared_ptr<LogSink> current_log_sink() { return sink_slot().load(); }

void log(LogLevel level, std::string_view target, std::string_view message) {
  auto sink = sink_slot().load();
  if (!sink) {
    // The view may lack a terminating null, so the precision bounds the read.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return;
  }
  if (!sink->enabled(level, target)) return;
  sink->write(LogRecord{level, target, message});
}

}  // namespace kelvra::core
