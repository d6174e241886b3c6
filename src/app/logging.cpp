/*
 * Carries log records from the core facade to standard output, a size-limited file and the web
 * views. start_logging builds a Logging and installs it; write then finds or creates the spdlog
 * logger for the record's target, and that logger passes the record to the shared sinks, which
 * format it with the pattern from make_formatter. Loggers copy the sink list when they are
 * created, so the list must be complete before the first write, as create ensures. The web-view
 * sink reads its forwarder from a process-wide slot for each record, so delivery can be connected
 * or cut while logging runs.
 */
#include "app/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "json/record.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::app {

// The payload of events::kLogRecord.
struct LogEventPayload {
  std::string level;
  std::string target;
  std::string message;
  std::string line;
};

}  // namespace kelvra::app

// Tells the JSON layer the payload's keys and their order. The specialisation must stand before
// connect_log_forwarder, whose to_compact call uses it.
template <>
struct kelvra::json::Describe<kelvra::app::LogEventPayload> {
  using R = kelvra::app::LogEventPayload;
  static constexpr std::string_view name = "LogEventPayload";
  static constexpr auto fields = std::tuple{
      json::required("level", &R::level),
      json::required("target", &R::target),
      json::required("message", &R::message),
      json::required("line", &R::line),
  };
};

namespace kelvra::app {

namespace fs = std::filesystem;

namespace {

spdlog::level::level_enum to_spdlog(core::LogLevel level) {
  switch (level) {
    case core::LogLevel::Error: return spdlog::level::err;
    case core::LogLevel::Warn: return spdlog::level::warn;
    case core::LogLevel::Info: return spdlog::level::info;
    case core::LogLevel::Debug: return spdlog::level::debug;
    case core::LogLevel::Trace: return spdlog::level::trace;
  }
  // Reached only by a value outside the enumerators.
  return spdlog::level::trace;
}

core::LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    // The facade has nothing above Error, so critical folds into it.
    case spdlog::level::critical:
    case spdlog::level::err: return core::LogLevel::Error;
    case spdlog::level::warn: return core::LogLevel::Warn;
    case spdlog::level::info: return core::LogLevel::Info;
    case spdlog::level::debug: return core::LogLevel::Debug;
    default: return core::LogLevel::Trace;
  }
}

// The level in the line: ERROR, WARN, INFO, DEBUG, TRACE.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = core::log_level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter together with its custom flags, so each flag must be able to copy
  // itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(std::string eol) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::move(eol));
  // The flag is added first because set_pattern compiles the pattern and looks up %* at that
  // moment. %n prints the logger's name, which is the record's target.
  f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return f;
}

std::string_view view(const spdlog::memory_buf_t& buf) { return {buf.data(), buf.size()}; }

// The log file: "<stem>.log" in the folder. A line that would take the file past the size
// limit first moves the full file aside as "<stem>_<UTC stamp>.log" (from the process clock)
// and starts a new one; only the newest rotated files are kept. Lines are written straight
// to the file, so nothing is lost when the process ends at once.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path folder, std::uintmax_t max_bytes, std::size_t kept)
      : folder_(std::move(folder)), max_bytes_(max_bytes), kept_(kept) {}
  ~RotatingFileSink() override { close_file(); }

  // Opens (creating the folder and file as needed); the error text on failure.
  std::optional<std::string> open() {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return core::IoError::from_error_code(ec).display();
    return reopen();
  }

 protected:
  // base_sink calls this with its mutex held, which also guards fd_, size_ and the rotation.
  // open() takes no lock and so belongs before the sink is shared.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A failed reopen after a rotation leaves fd_ at -1. Later records try again here, and those
    // that find no file are dropped.
    if (fd_ < 0) reopen();
    if (fd_ < 0) return;
    // With the limit at 5,242,880 and 5,242,800 bytes in the file, a line of 80 bytes still fits,
    // while one of 81 rotates first. An empty file is never rotated, so a line longer than the
    // limit is written whole instead of leaving an empty file behind.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    std::string_view rest = view(line);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      // An interrupted write is repeated and a partial one goes on with the rest; another failure
      // gives up the remainder of this line.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uintmax_t>(n);
    }
  }
  void flush_() override {}

 private:
  fs::path current() const { return folder_ / (std::string(kLogFileStem) + ".log"); }

  std::optional<std::string> reopen() {
    close_file();
    // O_APPEND continues the file of an earlier run, and O_CLOEXEC keeps the descriptor out of
    // programs this process executes.
    fd_ = ::open(current().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return core::IoError::last_os_error().display();
    struct stat st {};
    // Starts from the bytes already in the file, so the limit holds across restarts.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return std::nullopt;
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void rotate() {
    close_file();
    const std::time_t now = std::chrono::system_clock::to_time_t(core::clock().system_now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const std::string stamp = fmt::format("{:%Y-%m-%d_%H-%M-%S}", utc);
    // Rotations within one second are numbered after the newest of that second, so that
    // they neither overwrite one another nor sort before older ones.
    std::optional<unsigned> newest_number;
    for (const auto& r : rotated_files()) {
      if (r.stamp == stamp) newest_number = std::max(newest_number.value_or(0), r.number);
    }
    // For the stamp 2025-01-02_03-04-05 the first rotation carries no number, which parses as 0;
    // the second ends in _1 and the third in _2.
    const std::string name = newest_number ? fmt::format("{}_{}_{}.log", kLogFileStem, stamp, *newest_number + 1)
                                           : fmt::format("{}_{}.log", kLogFileStem, stamp);
    (void)::rename(current().c_str(), (folder_ / name).c_str());
    // If the rename failed, this opens the same file with its old size, so logging goes on and a
    // later record tries the rotation again.
    reopen();
    prune();
  }

  // Rotated names sort by their stamp, then by the number that tells apart rotations of one second.
  struct Rotated {
    std::string stamp;
    unsigned number = 0;
    fs::path path;
  };

  // Decides which files prune may delete. "nuvrel-kelvra_2025-01-02_03-04-05_2.log" gives the
  // stamp and the number 2; the current "nuvrel-kelvra.log" has no underscore after the stem and
  // never matches.
  std::optional<Rotated> parse_rotated(const fs::path& p) const {
    const std::string name = p.filename().string();
    const std::string prefix = std::string(kLogFileStem) + "_";
    constexpr std::size_t kStampLength = 19;  // 2025-01-02_03-04-05
    if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
    std::string_view middle(name);
    // The prefix ends in an underscore and the suffix begins with a dot, so they cannot overlap
    // and both cuts stay inside the name.
    middle.remove_prefix(prefix.size());
    middle.remove_suffix(4);
    if (middle.size() < kStampLength) return std::nullopt;
    Rotated r{std::string(middle.substr(0, kStampLength)), 0, p};
    middle.remove_prefix(kStampLength);
    if (!middle.empty()) {
      if (middle.front() != '_' || middle.size() == 1) return std::nullopt;
      for (char c : middle.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        r.number = r.number * 10 + static_cast<unsigned>(c - '0');
      }
    }
    return r;
  }

  std::vector<Rotated> rotated_files() const {
    std::vector<Rotated> rotated;
    std::error_code ec;
    // The error_code forms make an unreadable folder end the scan with what was found so far,
    // instead of throwing out of a log call.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto r = parse_rotated(it->path())) rotated.push_back(std::move(*r));
    }
    return rotated;
  }

  void prune() {
    auto rotated = rotated_files();
    if (rotated.size() <= kept_) return;
    std::error_code ec;
    // The stamp's fields have fixed width and run from year to second, so text order is time
    // order. The number is compared as a number, which puts 10 after 9.
    std::sort(rotated.begin(), rotated.end(),
              [](const Rotated& a, const Rotated& b) { return std::tie(a.stamp, a.number) < std::tie(b.stamp, b.number); });
    // With 12 rotated files and 10 to keep, indexes 0 and 1 go, the two oldest. The current file
    // is not counted.
    for (std::size_t i = 0; i + kept_ < rotated.size(); ++i) fs::remove(rotated[i].path, ec);
  }

  fs::path folder_;
  std::uintmax_t max_bytes_;
  std::size_t kept_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

std::atomic<std::shared_ptr<const LogForwarder>>& forwarder_slot() {
  static std::atomic<std::shared_ptr<const LogForwarder>> slot;
  return slot;
}

// Set per thread, so only records logged from within the forwarder are held back; other threads
// still forward theirs meanwhile.
thread_local bool forwarding = false;

// Hands each record to the web views through the connected forwarder. The lock covers only
// the formatting; the forwarder runs without it, and whatever it logs itself is not
// forwarded again.
class ForwarderSink final : public spdlog::sinks::sink {
 public:
  ForwarderSink() : formatter_(make_formatter("")) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (forwarding) return;
    // The loaded pointer keeps this forwarder alive until the call ends, even if another thread
    // replaces it meanwhile.
    auto forwarder = forwarder_slot().load();
    if (!forwarder || !*forwarder) return;
    spdlog::memory_buf_t line;
    {
      // A pattern formatter caches time fields between calls, so two threads must not use it at
      // once.
      std::lock_guard lock(mutex_);
      formatter_->format(msg, line);
    }
    forwarding = true;
    // Swallowing exceptions keeps a failing forwarder away from the code that logged, and lets the
    // flag be cleared; left set, it would end forwarding for this thread.
    try {
      (*forwarder)(ForwardedLog{from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                std::string_view(msg.payload.data(), msg.payload.size()), view(line)});
    } catch (...) {
    }
    forwarding = false;
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

bool held_at_warn(std::string_view target) {
  for (auto prefix : kWarnOnlyTargets) {
    // "nuvrel_kelvra::http" and "nuvrel_kelvra::http::client" match, but "nuvrel_kelvra::https"
    // does not.
    if (target.starts_with(prefix) && (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void set_log_forwarder(LogForwarder forwarder) {
  // An empty function is stored as a null pointer, so the sink returns before formatting anything.
  forwarder_slot().store(forwarder ? std::make_shared<const LogForwarder>(std::move(forwarder)) : nullptr);
}

void connect_log_forwarder(std::weak_ptr<core::EventSink> sink) {
  set_log_forwarder([sink = std::move(sink)](const ForwardedLog& record) {
    auto events = sink.lock();
    if (!events) return;
    const LogEventPayload payload{std::string(core::log_level_name(record.level)), std::string(record.target),
                                  std::string(record.message), std::string(record.line)};
    (void)events->emit_all(events::kLogRecord, json::to_compact(payload));
  });
}

LoggingOptions default_logging_options() {
  LoggingOptions o;
  o.folder = paths::app_data_dir() / kLogFolderName;
  return o;
}

std::string format_log_line(std::chrono::system_clock::time_point when, core::LogLevel level, std::string_view target,
                            std::string_view message) {
  // A formatter of its own for each call means no shared state and no lock.
  auto formatter = make_formatter("");
  spdlog::details::log_msg msg(when, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t line;
  formatter->format(msg, line);
  return std::string(view(line));
}

std::shared_ptr<Logging> Logging::create(const LoggingOptions& options) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<Logging> logging(new Logging());
  if (options.standard_output) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter("\n"));
    logging->sinks_.push_back(std::move(out));
  }
  auto file = std::make_shared<RotatingFileSink>(options.folder, options.max_file_bytes, options.kept_files);
  file->set_formatter(make_formatter("\n"));
  // A file that fails to open here leaves its sink out for the life of this object; the retry in
  // sink_it_ serves only a file that opened once.
  if (auto error = file->open()) {
    logging->file_error_ = fmt::format("{}: {}", (options.folder / (std::string(kLogFileStem) + ".log")).string(), *error);
  } else {
    logging->sinks_.push_back(std::move(file));
  }
  logging->sinks_.push_back(std::make_shared<ForwarderSink>());
  return logging;
}

bool Logging::enabled(core::LogLevel level, std::string_view target) const {
  // Relies on LogLevel running from Error, the lowest value, to Trace. write does not repeat this
  // check.
  if (held_at_warn(target)) return level <= core::LogLevel::Warn;
  return level <= core::LogLevel::Trace;
}

std::shared_ptr<spdlog::logger> Logging::logger_for(std::string_view target) {
  {
    std::shared_lock lock(loggers_mutex_);
    if (auto it = loggers_.find(target); it != loggers_.end()) return it->second;
  }
  std::unique_lock lock(loggers_mutex_);
  // Another thread may have added the logger between the two locks, so look again before creating
  // one.
  if (auto it = loggers_.find(target); it != loggers_.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), sinks_.begin(), sinks_.end());
  // spdlog loggers start at info, which would drop debug and trace records.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  loggers_.emplace(std::string(target), logger);
  return logger;
}

void Logging::write(const core::LogRecord& record) {
  // Passing the time explicitly puts the lines on the same process clock that stamps the rotated
  // files.
  logger_for(record.target)
      ->log(core::clock().system_now(), spdlog::source_loc{}, to_spdlog(record.level),
            spdlog::string_view_t(record.message.data(), record.message.size()));
}

void Logging::flush() {
  for (auto& sink : sinks_) sink->flush();
}

std::shared_ptr<Logging> start_logging(const LoggingOptions& options) {
  auto logging = Logging::create(options);
  // Installed before the warning below, so that the warning reaches the sinks that do work.
  core::install_log_sink(logging);
  if (logging->file_error()) core::log_warn(core::kRootTarget, "[LOG] Log file unavailable: {}", *logging->file_error());
  return logging;
}

}  // namespace kelvra::app
