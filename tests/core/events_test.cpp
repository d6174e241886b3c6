/*
 * Checks how text becomes a JSON string and how a background error travels: emit_background_error
 * hands it to the installed reporter, which logs one line and sends one event whose payload is
 * that JSON string. The reporter is shared by the whole process, so the test has to uninstall it
 * at the end.
 */
#include "core/events.hpp"

#include <gtest/gtest.h>

#include "core/json_string.hpp"
#include "support/capture_log.hpp"
#include "support/recording_event_sink.hpp"

namespace kelvra::core {
namespace {

TEST(JsonString, EscapesLikeTheStandardWriter) {
  EXPECT_EQ(json_string(""), "\"\"");
  EXPECT_EQ(json_string("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(json_string("\n\r\t\b\f"), "\"\\n\\r\\t\\b\\f\"");
  EXPECT_EQ(json_string(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json_string("Grüße — 日本"), "\"Grüße — 日本\"");
}

TEST(BackgroundError, ReportLogsOneLineAndEmitsOneEvent) {
  testing::ScopedLogCapture logs;
  auto sink = std::make_shared<testing::RecordingEventSink>();
  install_background_error_reporter(std::make_shared<BackgroundErrorReporter>(sink));
  emit_background_error("Disk \"full\"");
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, LogLevel::Info);
  EXPECT_EQ(recs[0].target, "nuvrel_kelvra");
  EXPECT_EQ(recs[0].message, "[BACKGROUND ERROR] Disk \"full\"");
  auto evs = sink->events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].label.has_value());
  EXPECT_EQ(evs[0].event, "background-error");
  EXPECT_EQ(evs[0].payload, "\"Disk \\\"full\\\"\"");

  // A failed emission is dropped without a further report.
  sink->set_failing(true);
  emit_background_error("x");
  // One record from the first report and one from "x": the line is logged even though the event
  // fails, and the failure adds no third.
  EXPECT_EQ(logs.records().size(), 2u);

  // Installing a second reporter releases the first one and its handle.
  std::weak_ptr<testing::RecordingEventSink> weak = sink;
  // The test's own share must go first, or weak could not expire when the reporter is replaced.
  sink.reset();
  auto second = std::make_shared<testing::RecordingEventSink>();
  install_background_error_reporter(std::make_shared<BackgroundErrorReporter>(second));
  EXPECT_TRUE(weak.expired());
  emit_background_error("y");
  EXPECT_EQ(second->events().size(), 1u);
  install_background_error_reporter(nullptr);
}

}  // namespace
}  // namespace kelvra::core
