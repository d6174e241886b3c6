// The summary and chapters documents made regular.

#include "automation/summary_documents.hpp"

#include <gtest/gtest.h>

namespace kelvra::automation {
namespace {

// These tests pin the exact text the normalisers return: keys sorted, two-space indentation and no
// final newline. Input that cannot be parsed even after comma repair, or whose top level has the
// wrong shape, mostly comes back byte for byte, so callers may still receive text that is not
// JSON.
TEST(SummaryDocument, KnownMembersAreNormalised) {
  EXPECT_EQ(normalise_summary_json(R"({"topics": "budget, hiring, ,roadmap", "other": {"b": 1, "a": 2}})"),
            "{\n  \"other\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"topics\": [\n    \"budget\",\n    \"hiring\",\n"
            "    \"roadmap\"\n  ]\n}");
  EXPECT_EQ(normalise_summary_json(R"({"action_items": ["call Bo"]})"),
            "{\n  \"action_items\": [\n    {\n      \"deadline\": null,\n      \"owner\": \"Unassigned\",\n"
            "      \"task\": \"call Bo\"\n    }\n  ]\n}");
  // The defaults are only for bare strings: an object without a deadline gains none, and a list as
  // owner becomes its compact JSON text.
  EXPECT_EQ(normalise_summary_json(R"({"action_items": [{"task": "t", "owner": ["a", "b"]}]})"),
            "{\n  \"action_items\": [\n    {\n      \"owner\": \"[\\\"a\\\",\\\"b\\\"]\",\n      \"task\": \"t\"\n    }\n  ]\n}");
  EXPECT_EQ(normalise_summary_json(
                R"({"participants": [{"name": "Ann", "role": "Host"}, {"role": "Guest"}, {"name": "Bo", "role": ""}, 7]})"),
            "{\n  \"participants\": [\n    \"Ann (Host)\",\n    \"Unknown (Guest)\",\n    \"Bo\",\n    \"7\"\n  ]\n}");
  // With no usable text under "decision", a numeric "name" makes the whole object its own compact
  // JSON, even though "text" holds a string.
  EXPECT_EQ(normalise_summary_json(R"({"key_decisions": [{"decision": "go", "title": "t"}, {"name": 1, "text": "x"}]})"),
            "{\n  \"key_decisions\": [\n    \"go\",\n    \"{\\\"name\\\":1,\\\"text\\\":\\\"x\\\"}\"\n  ]\n}");
  EXPECT_EQ(normalise_summary_json(R"({"title": null, "executive_summary": 42})"),
            "{\n  \"executive_summary\": \"42\",\n  \"title\": null\n}");
}

TEST(SummaryDocument, RepairsMissingAndTrailingCommasOnly) {
  EXPECT_EQ(normalise_summary_json("{\"title\": \"T\" \"topics\": [\"a\", \"b\",]}"),
            "{\n  \"title\": \"T\",\n  \"topics\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  // A gap between bare numbers is not repaired, so this stays unparsable and is returned as it
  // came.
  EXPECT_EQ(normalise_summary_json("[1 2]"), "[1 2]");
  EXPECT_EQ(normalise_summary_json("[1, 2]"), "[1, 2]");
  EXPECT_EQ(normalise_summary_json("not json"), "not json");
  // The escaped quote does not end the string, and each comma lands directly before the next
  // value, after the space.
  EXPECT_EQ(repair_json_text("{\"a\": \"x\\\"\" \"b\": [1] [2]}"), "{\"a\": \"x\\\"\" ,\"b\": [1] ,[2]}");
}

TEST(ChaptersDocument, TimesTitlesAndShapes) {
  // Only the first two parts count, as minutes and seconds: "2:05:10" gives 2 * 60 + 5 = 125.
  // "1e999" overflows a double, hence null, while a numeric 45 stays an integer.
  EXPECT_EQ(normalise_chapters_json(
                R"([{"time": "01:30"}, {"time": "2:05:10"}, {"time": "soon"}, {"time": 45}, {"time": null}, {"time": "1e999"}, "x"])"),
            "[\n  {\n    \"time\": 90.0\n  },\n  {\n    \"time\": 125.0\n  },\n  {\n    \"time\": 0.0\n  },\n  {\n    \"time\": 45\n  },\n"
            "  {\n    \"time\": 0\n  },\n  {\n    \"time\": null\n  },\n  \"x\"\n]");
  // Unlike a null summary title, a null chapter title turns into the text "null".
  EXPECT_EQ(normalise_chapters_json(R"({"chapters": [{"title": null, "description": 3}]})"),
            "[\n  {\n    \"description\": \"3\",\n    \"title\": \"null\"\n  }\n]");
  EXPECT_EQ(normalise_chapters_json(R"({"other": 1})"), "[]");
  EXPECT_EQ(normalise_chapters_json("not json"), "not json");
  EXPECT_EQ(normalise_chapters_json("42"), "42");
}

}  // namespace
}  // namespace kelvra::automation
