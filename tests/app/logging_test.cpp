/*
 * Follows a record from the core log calls to the log file, standard output and the connected
 * forwarder. Most tests build a Logging from options, install it as the process-wide sink, log
 * through core, and then read back the file or the forwarded lines. A fake clock fixes the
 * timestamps and the names of rotated files, so whole lines can be compared. Sink and forwarder
 * outlive a single test, so the fixture remembers the earlier sink, and at the end clears the
 * forwarder and puts that sink back.
 */
#include "app/logging.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace kelvra::app {
namespace {

namespace fs = std::filesystem;
using core::LogLevel;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

// Installs a facility for one test, quiet on standard output, and puts the previous sink back.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = core::current_log_sink(); }
  void TearDown() override {
    // Some forwarders hold references to locals of the test body, which are gone by now; a record
    // logged after this point must not reach them.
    set_log_forwarder({});
    core::install_log_sink(previous_);
  }
  // Returns the facility so a test can question it directly, for example about its file error. The
  // installed sink shares ownership, so the result may be ignored.
  std::shared_ptr<Logging> install(LoggingOptions options) {
    auto logging = Logging::create(options);
    core::install_log_sink(logging);
    return logging;
  }
  // The folder need not exist beforehand; a test can change the returned copy before installing
  // it.
  LoggingOptions quiet() const {
    LoggingOptions o;
    o.folder = dir_.path() / "logs";
    o.standard_output = false;
    return o;
  }
  fs::path current_file() const { return dir_.path() / "logs" / "nuvrel-kelvra.log"; }

  testing::ScopedFakeClock clock_;  // 2025-01-02 03:04:05 UTC
  testing::TempDir dir_;
  std::shared_ptr<core::LogSink> previous_;
};

TEST_F(LoggingTest, LinesCarryUtcDateTimeTargetAndLevel) {
  const auto when = clock_->system_now();
  const std::pair<LogLevel, std::string> levels[] = {
      {LogLevel::Error, "ERROR"}, {LogLevel::Warn, "WARN"}, {LogLevel::Info, "INFO"},
      {LogLevel::Debug, "DEBUG"}, {LogLevel::Trace, "TRACE"},
  };
  for (const auto& [level, name] : levels) {
    // The formatted line has no newline, and a tag inside the message, such as [PATHS], stays part
    // of the message.
    EXPECT_EQ(format_log_line(when, level, "nuvrel_kelvra::paths", "[PATHS] hello"),
              "[2025-01-02][03:04:05][nuvrel_kelvra::paths][" + name + "] [PATHS] hello");
  }

  install(quiet());
  core::log_info(core::kRootTarget, "nuvrel-kelvra starting");
  // 03:04:05 plus 21 hours and 1 minute is 00:05:05 on the next day, so the date has to change
  // along with the time.
  clock_->advance(std::chrono::hours(21) + std::chrono::minutes(1));
  core::log_error("nuvrel_kelvra::state", "[State] {} {}", "two", 2);
  // The file is read while the facility is still installed, so a line must have reached it by the
  // time the log call returns.
  EXPECT_EQ(read_file(current_file()),
            "[2025-01-02][03:04:05][nuvrel_kelvra][INFO] nuvrel-kelvra starting\n"
            "[2025-01-03][00:05:05][nuvrel_kelvra::state][ERROR] [State] two 2\n");
}

TEST_F(LoggingTest, EverythingIsLoggedAtTraceButInfrastructureOnlyFromWarn) {
  auto logging = Logging::create(quiet());
  // A quiet target covers its children but matches whole segments: shell::webview is held to
  // warnings, shellfish is not. The rule for core::tasks likewise leaves its parent core at trace.
  const struct {
    std::string target;
    LogLevel level;
    bool enabled;
  } cases[] = {
      {"nuvrel_kelvra", LogLevel::Trace, true},
      {"nuvrel_kelvra::commands::recording", LogLevel::Debug, true},
      {"nuvrel_kelvra::shell", LogLevel::Info, false},
      {"nuvrel_kelvra::shell", LogLevel::Warn, true},
      {"nuvrel_kelvra::shell::webview", LogLevel::Debug, false},
      {"nuvrel_kelvra::shell::webview", LogLevel::Error, true},
      {"nuvrel_kelvra::http::client", LogLevel::Info, false},
      {"nuvrel_kelvra::tls", LogLevel::Trace, false},
      {"nuvrel_kelvra::core::tasks", LogLevel::Info, false},
      {"nuvrel_kelvra::shellfish", LogLevel::Trace, true},
      {"nuvrel_kelvra::core", LogLevel::Trace, true},
  };
  for (const auto& c : cases) EXPECT_EQ(logging->enabled(c.level, c.target), c.enabled) << c.target;

  // The table asked enabled directly; this part shows that a real log call obeys the same rule and
  // the info line is not written.
  install(quiet());
  core::log_info("nuvrel_kelvra::shell::gtk", "window created");
  core::log_warn("nuvrel_kelvra::shell::gtk", "no compositor");
  EXPECT_EQ(read_file(current_file()), "[2025-01-02][03:04:05][nuvrel_kelvra::shell::gtk][WARN] no compositor\n");
}

TEST_F(LoggingTest, StandardOutputGetsTheSameLines) {
  auto options = quiet();
  options.standard_output = true;
  install(options);
  ::testing::internal::CaptureStdout();
  core::log_debug("nuvrel_kelvra::paths", "to the terminal");
  // Capture ends before the comparisons, so their failure messages are not swallowed by it.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[2025-01-02][03:04:05][nuvrel_kelvra::paths][DEBUG] to the terminal\n");
  EXPECT_EQ(read_file(current_file()), out);
}

TEST_F(LoggingTest, TheFileRotatesWhenALineWouldTakeItPastFiveMebibytes) {
  install(quiet());
  // Formatting an empty message gives the length of everything before the text, here 32 bytes.
  const std::string prefix = format_log_line(clock_->system_now(), LogLevel::Info, "t", "");
  // The extra 1 is for the newline: 32 + 5,242,847 + 1 is exactly 5,242,880 bytes.
  const std::string fill(kLogFileMaxBytes - prefix.size() - 1, 'x');
  core::log_info("t", "{}", fill);
  ASSERT_EQ(fs::file_size(current_file()), 5'242'880u);
  EXPECT_EQ(entry_names(dir_.path() / "logs"), std::set<std::string>{"nuvrel-kelvra.log"}) << "a full file is not rotated yet";

  // Even a short line would now pass the limit, so the full file is set aside first and this line
  // begins a fresh one.
  core::log_info("t", "next");
  EXPECT_EQ(entry_names(dir_.path() / "logs"),
            (std::set<std::string>{"nuvrel-kelvra.log", "nuvrel-kelvra_2025-01-02_03-04-05.log"}));
  EXPECT_EQ(fs::file_size(dir_.path() / "logs/nuvrel-kelvra_2025-01-02_03-04-05.log"), 5'242'880u);
  EXPECT_EQ(read_file(current_file()), prefix + "next\n");
}

// Only the ten newest rotated files remain, also when several rotations fall in one second.
TEST_F(LoggingTest, TheTenNewestRotatedFilesRemain) {
  // With a step of zero all rotations carry the same timestamp, so the names must be kept apart
  // and the age order must still hold.
  for (auto step : {std::chrono::seconds(1), std::chrono::seconds(0)}) {
    SCOPED_TRACE(step.count());
    testing::TempDir folder;
    auto options = quiet();
    options.folder = folder.path();
    // A line here takes 81 bytes: 32 of prefix, 8 for the number with its spaces, 40 dots and a
    // newline. Two do not fit in 100, so from the second line on each one causes a rotation.
    options.max_file_bytes = 100;
    install(options);
    for (int i = 1; i <= 15; ++i) {
      core::log_info("t", "line {:02} {}", i, std::string(40, '.'));
      clock_->advance(step);
    }
    std::set<std::string> kept;
    for (const auto& name : entry_names(folder.path())) {
      if (name == "nuvrel-kelvra.log") continue;
      const std::string content = read_file(folder.path() / name);
      kept.insert(content.substr(content.find("line "), 7));
    }
    std::set<std::string> newest;
    for (int i = 5; i <= 14; ++i) newest.insert(fmt::format("line {:02}", i));
    EXPECT_EQ(kept, newest);
    EXPECT_NE(read_file(folder.path() / "nuvrel-kelvra.log").find("line 15"), std::string::npos);
  }
}

TEST_F(LoggingTest, RecordsReachTheConnectedForwarderButNotWhatItLogsItself) {
  install(quiet());
  // Not held back for later: the forwarder connected below must not receive it.
  core::log_info("t", "before anyone listens");
  std::vector<std::string> forwarded;
  set_log_forwarder([&](const ForwardedLog& r) {
    forwarded.push_back(std::string(r.line));
    EXPECT_EQ(r.target, "nuvrel_kelvra::commands");
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.message, "to the pages");
    // Logged from inside the forwarder. Were it forwarded again, the calls would nest without end.
    core::log_error("nuvrel_kelvra::shell", "emit failed");
  });
  core::log_warn("nuvrel_kelvra::commands", "to the pages");
  // One entry, without the newline that the file adds.
  EXPECT_EQ(forwarded, std::vector<std::string>{"[2025-01-02][03:04:05][nuvrel_kelvra::commands][WARN] to the pages"});
  EXPECT_NE(read_file(current_file()).find("[nuvrel_kelvra::shell][ERROR] emit failed\n"), std::string::npos)
      << "what the forwarder logs still reaches the other sinks";
}

// What the program wires at start-up: a window of the shell hears every record as an event.
TEST_F(LoggingTest, TheConnectedShellHandsEveryRecordToItsWindows) {
  install(quiet());
  auto app = shell::headless::HeadlessShell::create();
  shell::WindowAttributes main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main));
  connect_log_forwarder(app);

  core::log_warn("nuvrel_kelvra::commands", "say \"hi\"");
  const auto events = app->events();
  // Fatal, because the first event is read below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, std::nullopt) << "to every window";
  EXPECT_EQ(events[0].event, "log-record");
  // The quotes in the message are escaped both in the message field and in the full line.
  EXPECT_EQ(events[0].payload,
            R"({"level":"WARN","target":"nuvrel_kelvra::commands","message":"say \"hi\"",)"
            R"("line":"[2025-01-02][03:04:05][nuvrel_kelvra::commands][WARN] say \"hi\""})");
}

// The forwarder outlives main(); holding the shell would keep it alive past its loop.
TEST_F(LoggingTest, TheForwarderDoesNotKeepTheShellAlive) {
  install(quiet());
  auto app = shell::headless::HeadlessShell::create();
  std::weak_ptr<shell::headless::HeadlessShell> watch = app;
  connect_log_forwarder(app);
  // Drops the test's own reference; if the forwarder held a strong one, the weak pointer would not
  // expire.
  app.reset();
  EXPECT_TRUE(watch.expired());
  // Logging after the shell is gone must neither fail nor lose the line in the file.
  core::log_info("t", "nobody listens");
  EXPECT_NE(read_file(current_file()).find("nobody listens"), std::string::npos);
}

TEST_F(LoggingTest, ALogFileThatCannotBeOpenedLeavesTheOtherSinksWorking) {
  // A plain file takes the folder's name, so the log folder cannot be created there.
  write_file(dir_.path() / "logs", "a file where the folder should be");
  auto logging = install(quiet());
  // The failure is kept for the caller to ask about, and the facility is still created and usable.
  ASSERT_TRUE(logging->file_error().has_value());
  std::vector<std::string> forwarded;
  set_log_forwarder([&](const ForwardedLog& r) { forwarded.emplace_back(r.message); });
  core::log_info("t", "still here");
  EXPECT_EQ(forwarded, std::vector<std::string>{"still here"});
}

TEST_F(LoggingTest, StartLoggingInstallsTheFacilityInTheLogsFolderOfTheDataFolder) {
  // Must exist before the default options are computed, because they take their folder from the
  // data root.
  testing::TempDataRoot env;
  auto options = default_logging_options();
  EXPECT_EQ(options.folder, env.local_app_data() / "com.nuvrel.kelvra" / "logs");
  EXPECT_EQ(options.max_file_bytes, 5'242'880u);
  EXPECT_EQ(options.kept_files, 10u);
  options.standard_output = false;
  auto logging = start_logging(options);
  // Starting also installs, unlike Logging::create, which leaves that to the caller.
  EXPECT_EQ(core::current_log_sink(), logging);
  core::log_info(core::kRootTarget, "up");
  EXPECT_EQ(read_file(options.folder / "nuvrel-kelvra.log"), "[2025-01-02][03:04:05][nuvrel_kelvra][INFO] up\n");
}

}  // namespace
}  // namespace kelvra::app
