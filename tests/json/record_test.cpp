/*
 * Pins the exact results of reading and writing described structs and enums, both as text and as a
 * generic value. Sample types come first, then the Describe specialisations that give them names,
 * keys and options, then helpers that turn a read into one string: the compact form of what was
 * read, or a prefixed error. The tests compare such strings with literals, so field order,
 * defaults, error wording and byte columns are all fixed here. Changing a sample's initialiser or
 * the order of its described fields therefore changes the expected texts in several tests.
 */
#include "json/record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvra::json::testing {

// The three enums have three, two and one texts because the error for an unknown text is worded
// differently for each count: a list after "one of", two joined by "or", or the single text alone.
enum class Stage { queued, running, done };
enum class Side { local, remote };
enum class Only { one };

// One 32-bit and one 64-bit member, so that range and rounding can be told apart: 1e39 is refused
// for x, while y takes 1e300.
struct Point {
  float x = 0;
  double y = 0;
};

// Seconds kept as a duration, written as a plain count.
struct SecondsForm {
  using repr = std::int64_t;
  // A negative count is refused here, after the integer itself has been read as an i64. The error
  // returned carries no position; reading from text adds it, reading from a value leaves it out.
  static std::expected<std::chrono::seconds, std::string> decode(std::int64_t v) {
    if (v < 0) return std::unexpected(text::invalid_value(text::found_signed(v), "a non-negative number of seconds"));
    return std::chrono::seconds(v);
  }
  static std::int64_t encode(const std::chrono::seconds& s) { return s.count(); }
};

// Each member stands for one kind of field or option, set in the description further down. The
// initialisers matter: a defaulted field that is absent keeps its initialiser, unless the
// description declares another default.
struct Task {
  std::string id;
  Stage stage = Stage::queued;
  // Optional without being defaulted: an absent key reads as empty and an empty one is written as
  // null, yet the array form must still give it a place.
  std::optional<std::string> note;
  std::uint8_t progress = 0;
  bool keep = true;
  // Differs on purpose from the 99 declared in the description, so an absent key shows which of
  // the two defaults was taken.
  std::uint32_t layers = 0;
  std::optional<std::string> title;
  bool finished = false;
  // Read when present but written by neither form, so a round trip loses it and it ends at 0
  // again.
  std::uint32_t legacy = 0;
  // Each pair is an array of two elements in the text, not an object member, so order and repeated
  // words are kept.
  std::vector<std::pair<std::string, double>> words;
  std::map<std::string, std::uint32_t> per_model;
  nlohmann::json extra;
  std::optional<Point> at;
  // Starts at 1 rather than 0 so that the default itself meets the check that the description puts
  // on this field.
  std::int32_t count = 1;
  std::chrono::seconds age{0};
};

// Keys that are written escaped, beside plain ones.
struct OddKeys {
  // The five values differ from each other, so a key matched to the wrong member would show in the
  // output.
  int quote = 1;
  int plain = 2;
  int backslash = 3;
  int accent = 4;
  int control = 5;
};

// Keys of 20 and 39 bytes: beyond half and beyond the whole of one comparison of 32 bytes.
struct LongKeys {
  int twenty = 0;
  int forty = 0;
};

// Names that differ only where the key table's hash does not look (the second byte), so
// that they all fall into one run of slots, beside an alias and a name of another length.
struct AlikeKeys {
  int k0 = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0, k7 = 0, k8 = 0, k9 = 0;
  int longer = 0;
};

}  // namespace kelvra::json::testing

namespace T = kelvra::json::testing;

// The name appears in type errors as "enum Stage". The texts are matched exactly, case included,
// and the unknown variant error lists them in the order given here.
template <>
struct kelvra::json::Describe<T::Stage> {
  static constexpr std::string_view name = "Stage";
  static constexpr EnumText<T::Stage> texts[] = {
      {T::Stage::queued, "queued"}, {T::Stage::running, "running"}, {T::Stage::done, "done"}};
};

// The texts are capitalised while the enumerators are not, which shows that only the declared text
// counts: "Local" reads and "local" is an unknown variant.
template <>
struct kelvra::json::Describe<T::Side> {
  static constexpr std::string_view name = "Side";
  static constexpr EnumText<T::Side> texts[] = {{T::Side::local, "Local"}, {T::Side::remote, "Remote"}};
};

template <>
struct kelvra::json::Describe<T::Only> {
  static constexpr std::string_view name = "Only";
  static constexpr EnumText<T::Only> texts[] = {{T::Only::one, "one"}};
};

// Neither field has a default, so both forms must give both: an object without y lacks a field,
// and an array of one element has an invalid length.
template <>
struct kelvra::json::Describe<T::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{
      json::required("x", &T::Point::x),
      json::required("y", &T::Point::y),
  };
};

template <>
struct kelvra::json::Describe<T::Task> {
  static constexpr std::string_view name = "Task";
  // The order of this tuple is the order in which members are written and the position each takes
  // in the array form. All 15 entries count there, the read-only one too. The first, second and
  // fourth are the ones an object cannot leave out.
  static constexpr auto fields = std::tuple{
      json::required("id", &T::Task::id),
      json::required("stage", &T::Task::stage),
      json::optional("note", &T::Task::note),
      json::required("progress", &T::Task::progress),
      json::defaulted("keep", &T::Task::keep),
      json::defaulted("layers", &T::Task::layers, 99),
      json::defaulted("title", &T::Task::title).omit_when_absent(),
      json::defaulted("finished", &T::Task::finished).alias("done_before"),
      json::defaulted("legacy", &T::Task::legacy).read_only(),
      json::defaulted("words", &T::Task::words),
      json::defaulted("per_model", &T::Task::per_model),
      json::defaulted("extra", &T::Task::extra),
      json::defaulted("at", &T::Task::at),
      json::defaulted("count", &T::Task::count).check([](const std::int32_t& n) { return n >= 1; }, "a count of at least 1"),
      json::defaulted("age", &T::Task::age).via<T::SecondsForm>(),
  };
};

template <>
struct kelvra::json::Describe<T::OddKeys> {
  static constexpr std::string_view name = "OddKeys";
  // Covers a quote, a backslash, a tab, a character beyond ASCII and the byte 0x7F. The writers
  // escape the first three and write the last two unchanged; when reading, a key is compared with
  // these unescaped names.
  static constexpr auto fields = std::tuple{
      json::required("say \"hi\"", &T::OddKeys::quote),
      json::required("plain", &T::OddKeys::plain),
      json::required("a\\b", &T::OddKeys::backslash),
      json::required("caf\u00e9", &T::OddKeys::accent),
      json::required("tab\there\x7f", &T::OddKeys::control),
  };
};

template <>
struct kelvra::json::Describe<T::AlikeKeys> {
  static constexpr std::string_view name = "AlikeKeys";
  // The ten short names differ only in their second byte. The alias a5yy differs from its own
  // field only in the last byte, so neither a partial comparison nor a hash alone could tell these
  // keys apart.
  static constexpr auto fields = std::tuple{
      json::required("a0yz", &T::AlikeKeys::k0), json::required("a1yz", &T::AlikeKeys::k1),
      json::required("a2yz", &T::AlikeKeys::k2), json::required("a3yz", &T::AlikeKeys::k3),
      json::required("a4yz", &T::AlikeKeys::k4), json::required("a5yz", &T::AlikeKeys::k5).alias("a5yy"),
      json::required("a6yz", &T::AlikeKeys::k6), json::required("a7yz", &T::AlikeKeys::k7),
      json::required("a8yz", &T::AlikeKeys::k8), json::required("a9yz", &T::AlikeKeys::k9),
      json::defaulted("a_longer_name_beyond_sixteen_bytes", &T::AlikeKeys::longer),
  };
};

template <>
struct kelvra::json::Describe<T::LongKeys> {
  static constexpr std::string_view name = "LongKeys";
  // Both are required so that a near-miss cannot go unnoticed: a key that fails to match is
  // skipped as unknown, and its field is then reported as missing.
  static constexpr auto fields = std::tuple{
      json::required("twenty_characters_ab", &T::LongKeys::twenty),
      json::required("a_name_of_forty_characters_for_the_test", &T::LongKeys::forty),
  };
};

namespace kelvra::json {
namespace {

using testing::Point;
using testing::Side;
using testing::Stage;
using testing::Task;

// Holds just the three required fields and is 40 bytes long, which the columns in many expected
// errors build on.
constexpr std::string_view kMinimal = R"({"id":"a","stage":"queued","progress":5})";
// What the minimal task looks like once read and written: note is null because it is optional,
// layers is 99 from its declared default, and title and legacy do not appear, the one omitted
// while absent, the other never written.
constexpr std::string_view kMinimalWritten =
    R"({"id":"a","stage":"queued","note":null,"progress":5,"keep":true,"layers":99,"finished":false,"words":[],)"
    R"("per_model":{},"extra":null,"at":null,"count":1,"age":0})";

// Searches from the end, so the same words inside a quoted text earlier in the message would stay.
// A string without a position comes back unchanged, which lets callers pass successful results
// through it too.
std::string strip_position(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

// Writes the record back at once, so success and failure both become one string that a table can
// hold. The prefix keeps an error from being taken for output.
template <class X>
std::string read_text(std::string_view text) {
  auto r = from_text<X>(text);
  return r ? to_compact(*r) : "error: " + r.error();
}

// Goes through the generic value in two steps and marks them apart: "unparsed: " means the text
// never became a value, "error: " that the value did not fit the type.
template <class X>
std::string read_value(std::string_view text) {
  auto v = parse(text);
  if (!v) return "unparsed: " + v.error();
  auto r = from_value<X>(*v);
  return r ? to_compact(*r) : "error: " + r.error();
}

// `with` replaces the closing brace of the minimal task.
std::string task_with(std::string_view members) {
  // The closing brace at column 40 gives way to the comma, so the added members start at column
  // 41. In `"keep":null` the null then ends at column 51, where its type error is reported.
  return std::string(kMinimal.substr(0, kMinimal.size() - 1)) + "," + std::string(members) + "}";
}

// The text to replace must occur in the minimal output: otherwise find returns npos and replace
// throws std::out_of_range. Only the first occurrence changes. Replacing `"finished"` with
// `"title":"T","finished"` inserts a member that the minimal output leaves out.
std::string minimal_written_with(std::string_view from, std::string_view to) {
  std::string s(kMinimalWritten);
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(Record, ObjectFormReadsTheSameFromTextAndFromAValue) {
  struct Case {
    std::string text;
    std::string expected;  // compact form of the record read, or "error: " and the text reader's error
    // Needed where the two ways fail at different stages. The number 1e999 under an unknown key is
    // skipped by the text reader, but the generic parse has to convert it and stops as out of
    // range.
    std::optional<std::string> from_value = std::nullopt;  // when not the same without the position
  };
  // The columns follow a pattern. A scalar of the wrong type or range is reported at its last
  // byte, and a wrong list or object at the byte before its bracket: the `[` given for per_model
  // stands at 53 and is reported at 52. A failed check or decode comes after the value has been
  // read and points one byte past it: the 0 for count is at 49, its error at 50. A missing field
  // is reported at the closing brace.
  const std::vector<Case> cases = {
      // Absent fields: the member initialiser, a declared default, absent for optionals.
      {std::string(kMinimal), std::string(kMinimalWritten)},
      // Keys in any order; unknown keys skipped with whatever well-formed value they hold,
      // even a number beyond range or a text that would not decode.
      {R"({"zz":{"deep":[1,{"x":[]}],"n":1e999,"s":"\ud800"},"progress":5,"stage":"done","id":"a","note":null})",
       minimal_written_with(R"("stage":"queued")", R"("stage":"done")"), "unparsed: number out of range at line 1 column 36"},
      {task_with(R"("unknown":[1,})"), "error: expected value at line 1 column 54",
       "unparsed: expected value at line 1 column 54"},
      {R"({"id":"a","stage":"queued"})", "error: missing field `progress` at line 1 column 27"},
      {R"({"stage":"queued","progress":5})", "error: missing field `id` at line 1 column 31"},
      {task_with(R"("note":"n")"), minimal_written_with(R"("note":null)", R"("note":"n")")},
      // A key is its text: written with an escape it is still the field; one that begins
      // with a field's name is another key; one cut by the end is an unfinished text.
      {R"({"i\u0064":"a","st\u0061ge":"queued","progress":5})", std::string(kMinimalWritten)},
      {R"({"ids":"x","id":"a","stages":"?","stage":"queued","progress":5})", std::string(kMinimalWritten)},
      {R"({"id)", "error: EOF while parsing a string at line 1 column 4", "unparsed: EOF while parsing a string at line 1 column 4"},
      {R"({"id":"a","stage)", "error: EOF while parsing a string at line 1 column 16",
       "unparsed: EOF while parsing a string at line 1 column 16"},
      {"{ \"id\" : \"a\" ,\n \"stage\":\"queued\", \"progress\"\t:5 }", std::string(kMinimalWritten)},
      // null is not absent: a type error where the field is not optional.
      {task_with(R"("keep":null)"), "error: invalid type: null, expected a boolean at line 1 column 51"},
      {R"({"id":null,"stage":"queued","progress":5})", "error: invalid type: null, expected a string at line 1 column 10"},
      {task_with(R"("at":null)"), std::string(kMinimalWritten)},
      // Field options.
      {task_with(R"("done_before":true)"), minimal_written_with(R"("finished":false)", R"("finished":true)")},
      {task_with(R"("legacy":5)"), std::string(kMinimalWritten)},
      {task_with(R"("title":"T")"), minimal_written_with(R"("finished")", R"("title":"T","finished")")},
      {task_with(R"("count":0)"), "error: invalid value: integer `0`, expected a count of at least 1 at line 1 column 50"},
      {task_with(R"("age":120)"), minimal_written_with(R"("age":0)", R"("age":120)")},
      {task_with(R"("age":-5)"),
       "error: invalid value: integer `-5`, expected a non-negative number of seconds at line 1 column 49"},
      {task_with(R"("extra":{"k":[1.5,"x",null]})"), minimal_written_with(R"("extra":null)", R"("extra":{"k":[1.5,"x",null]})")},
      // Nested records, lists of pairs, maps.
      {task_with(R"("at":{"x":2,"y":0.5,"z":{"w":[]}})"), minimal_written_with(R"("at":null)", R"("at":{"x":2.0,"y":0.5})")},
      {task_with(R"("at":{"x":1})"), "error: missing field `y` at line 1 column 52"},
      {task_with(R"("at":"p")"), "error: invalid type: string \"p\", expected struct Point at line 1 column 48"},
      {task_with(R"("words":[["hi",0.5],["yo",2]])"),
       minimal_written_with(R"("words":[])", R"("words":[["hi",0.5],["yo",2.0]])")},
      {task_with(R"("words":[["hi"]])"), "error: invalid length 1, expected a tuple of size 2 at line 1 column 55"},
      {task_with(R"("words":[["hi",1,2]])"), "error: trailing characters at line 1 column 58",
       "error: invalid length 3, expected fewer elements in array"},
      {task_with(R"("words":null)"), "error: invalid type: null, expected a sequence at line 1 column 52"},
      {task_with(R"("words":[[1,2]])"), "error: invalid type: integer `1`, expected a string at line 1 column 51"},
      {task_with(R"("per_model":{"m":10,"n":1,"m":20})"), minimal_written_with(R"("per_model":{})", R"("per_model":{"m":20,"n":1})")},
      {task_with(R"("per_model":[])"), "error: invalid type: sequence, expected a map at line 1 column 52"},
      // Kinds found and expected.
      {R"({"id":true,"stage":"queued","progress":5})", "error: invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":5,"stage":"queued","progress":5})", "error: invalid type: integer `5`, expected a string at line 1 column 7"},
      {task_with(R"("keep":"abc")"), "error: invalid type: string \"abc\", expected a boolean at line 1 column 52"},
      {task_with(R"("words":{})"), "error: invalid type: map, expected a sequence at line 1 column 48"},
      {task_with(R"("layers":-1.5)"), "error: invalid type: floating point `-1.5`, expected u32 at line 1 column 53"},
      {task_with(R"("count":3000000000)"), "error: invalid value: integer `3000000000`, expected i32 at line 1 column 58"},
      {R"({"id":"a","stage":"queued","progress":50.0})", "error: invalid type: floating point `50.0`, expected u8 at line 1 column 42"},
      {R"({"id":"a","stage":"queued","progress":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 41"},
      {R"({"id":"a","stage":"queued","progress":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 40"},
      {task_with(R"("at":{"x":1e39,"y":0})"),
       "error: invalid value: floating point `1e39`, expected f32 at line 1 column 54"},
      {task_with(R"("at":{"x":-3.4028235e38,"y":1e300})"),
       minimal_written_with(R"("at":null)", R"("at":{"x":-3.4028235e38,"y":1e300})")},
      {R"("x")", "error: invalid type: string \"x\", expected struct Task at line 1 column 3"},
      {R"({"id":"a","stage":"queued","progress":5} x)", "error: trailing characters at line 1 column 42",
       "unparsed: trailing characters at line 1 column 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text<Task>(c.text), c.expected);
    // The value reader follows the same rules; its errors have no position.
    EXPECT_EQ(read_value<Task>(c.text), c.from_value.value_or(strip_position(c.expected)));
  }
}

TEST(Record, AnIntegerBeyond64BitsIsOutOfRangeForAnIntegerField) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The message repeats the digits as written, not a rounded float, and names the type that is
  // read first. That is why age says i64: its form takes a 64-bit count, and decode is not
  // reached.
  const std::vector<Case> cases = {
      {task_with(R"("layers":18446744073709551616)"),
       "error: invalid value: integer `18446744073709551616`, expected u32 at line 1 column 69"},
      {R"({"id":"a","stage":"queued","progress":123456789012345678901234567890})",
       "error: invalid value: integer `123456789012345678901234567890`, expected u8 at line 1 column 68"},
      {task_with(R"("count":-9223372036854775809)"),
       "error: invalid value: integer `-9223372036854775809`, expected i32 at line 1 column 68"},
      {task_with(R"("age":99999999999999999999)"),
       "error: invalid value: integer `99999999999999999999`, expected i64 at line 1 column 66"},
      // With a fraction or an exponent it is a float, whatever its size.
      {task_with(R"("layers":18446744073709551616.0)"),
       "error: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 71"},
      {task_with(R"("count":-1e19)"), "error: invalid type: floating point `-1e19`, expected i32 at line 1 column 53"},
      // A float field takes it as the float nearest to it.
      {task_with(R"("at":{"x":18446744073709551616,"y":-99999999999999999999})"),
       minimal_written_with(R"("at":null)", R"("at":{"x":1.8446744e19,"y":-1e20})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the text reader is tried on these. The generic parse turns an integer beyond 64 bits
    // into a float, so its digits are gone before a record is read from the value.
    EXPECT_EQ(read_text<Task>(c.text), c.expected);
  }
  // An integer map key the same way.
  using BySpeaker = std::map<std::uint64_t, std::string>;
  EXPECT_EQ(read_text<BySpeaker>(R"({"18446744073709551616":"x"})"),
            "error: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 22");
  // Here the value reader can still quote all the digits, since a generic object keeps its keys as
  // text.
  EXPECT_EQ(read_value<BySpeaker>(R"({"18446744073709551616":"x"})"),
            "error: invalid value: integer `18446744073709551616`, expected u64");
}

TEST(Record, RepeatedKeysFailInATextAndTheLaterWinsInAValue) {
  const std::string twice = R"({"id":"a","id":"b","stage":"queued","progress":5})";
  // Reported at the end of the second key, before its value is read: the first member and its
  // comma take columns 2 to 10, and the repeated key takes 11 to 14.
  EXPECT_EQ(read_text<Task>(twice), "error: duplicate field `id` at line 1 column 14");
  // The generic parse has already dropped the first of the two, so the value reader meets only one
  // id.
  EXPECT_EQ(read_value<Task>(twice), minimal_written_with(R"("id":"a")", R"("id":"b")"));
  // An alias and its field's key count as one key, also in a value.
  const std::string both = task_with(R"("finished":false,"done_before":true)");
  EXPECT_EQ(read_text<Task>(both), "error: duplicate field `finished` at line 1 column 70");
  // To the generic parse these are two different keys, so both survive and the clash appears only
  // when they are matched to one field. The error gives the field's own key, not the alias.
  EXPECT_EQ(read_value<Task>(both), "error: duplicate field `finished`");
}

TEST(Record, ArrayFormTakesTheFieldsInOrder) {
  struct Case {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // One element for each of the 15 described fields. The 4 in ninth place belongs to the read-only
  // field: it has to be there to keep the later elements in place, but is missing from the written
  // form below.
  const std::string full =
      R"(["a","running","n",7,false,3,"T",true,4,[["w",1.5]],{"m":1},[true],{"x":1,"y":2},2,60])";
  const std::string full_written =
      R"({"id":"a","stage":"running","note":"n","progress":7,"keep":false,"layers":3,"title":"T","finished":true,)"
      R"("words":[["w",1.5]],"per_model":{"m":1},"extra":[true],"at":{"x":1.0,"y":2.0},"count":2,"age":60})";
  // Four elements are the least that will do, since progress, the fourth, is the last field
  // without a default. With one element too many, the text reader stops at the extra one, the 0 at
  // column 87, while the value reader knows the whole length and reports 16.
  const std::vector<Case> cases = {
      {full, full_written, full_written},
      // Missing trailing values take their defaults...
      {R"(["a","queued",null,5])", std::string(kMinimalWritten), std::string(kMinimalWritten)},
      // ...but an optional field that is not defaulted must be reached.
      {R"(["a","queued"])", "error: invalid length 2, expected struct Task with 15 elements at line 1 column 14",
       "error: invalid length 2, expected struct Task with 15 elements"},
      {R"([])", "error: invalid length 0, expected struct Task with 15 elements at line 1 column 2",
       "error: invalid length 0, expected struct Task with 15 elements"},
      {full.substr(0, full.size() - 1) + ",0]", "error: trailing characters at line 1 column 87",
       "error: invalid length 16, expected fewer elements in array"},
      {R"(["a","queued",null,5,])", "error: trailing comma at line 1 column 22", "unparsed: trailing comma at line 1 column 22"},
      {R"(["a","queued",null,5,"x"])", "error: invalid type: string \"x\", expected a boolean at line 1 column 24",
       "error: invalid type: string \"x\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text<Task>(c.text), c.from_text);
    EXPECT_EQ(read_value<Task>(c.text), c.from_value);
  }
  // Too short an array is noticed at its closing bracket, here column 5.
  EXPECT_EQ(read_text<Point>("[1.5]"), "error: invalid length 1, expected struct Point with 2 elements at line 1 column 5");
}

TEST(Record, EnumerationsReadFromTheirTextOrAUnitObject) {
  struct Case {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // The two readers word some errors differently because the value reader can count the keys
  // first, while the text reader takes one key, then null, and expects the end. An unknown text
  // used as a key is refused before its value is looked at, at column 8 for "later". The array is
  // refused at column 0 because nothing has been consumed yet.
  const std::vector<Case> cases = {
      {R"("running")", R"("running")", R"("running")"},
      {R"({"done":null})", R"("done")", R"("done")"},
      {R"( { "done" : null } )", R"("done")", R"("done")"},
      {R"("Running")", "error: unknown variant `Running`, expected one of `queued`, `running`, `done` at line 1 column 9",
       "error: unknown variant `Running`, expected one of `queued`, `running`, `done`"},
      {R"({"later":null})", "error: unknown variant `later`, expected one of `queued`, `running`, `done` at line 1 column 8",
       "error: unknown variant `later`, expected one of `queued`, `running`, `done`"},
      {R"({"done":1})", "error: invalid type: integer `1`, expected unit at line 1 column 9",
       "error: invalid type: integer `1`, expected unit"},
      {R"({"done":null,"queued":null})", "error: expected value at line 1 column 12",
       "error: invalid value: map, expected map with a single key"},
      {R"({})", "error: expected value at line 1 column 2", "error: invalid value: map, expected map with a single key"},
      {R"(5)", "error: invalid type: integer `5`, expected enum Stage at line 1 column 1",
       "error: invalid type: integer `5`, expected enum Stage"},
      {R"(null)", "error: invalid type: null, expected enum Stage at line 1 column 4",
       "error: invalid type: null, expected enum Stage"},
      {R"(["done"])", "error: invalid type: sequence, expected enum Stage at line 1 column 0",
       "error: invalid type: sequence, expected enum Stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text<Stage>(c.text), c.from_text);
    EXPECT_EQ(read_value<Stage>(c.text), c.from_value);
  }
  // The enumerator's own spelling is no substitute for its declared text.
  EXPECT_EQ(read_text<Side>(R"("local")"), "error: unknown variant `local`, expected `Local` or `Remote` at line 1 column 7");
  EXPECT_EQ(read_text<testing::Only>(R"("two")"), "error: unknown variant `two`, expected `one` at line 1 column 5");
  EXPECT_EQ(to_compact(std::vector{Side::remote, Side::local}), R"(["Remote","Local"])");
}

// Every member differs from what an absent key would give, so a field lost in writing or reading
// changes the result. The quote in id and the line break in note also need escaping.
Task full_task() {
  Task t;
  t.id = "j\"1";
  t.stage = Stage::running;
  t.note = "line\nbreak";
  t.progress = 100;
  t.keep = false;
  t.layers = 7;
  t.title = "T";
  t.finished = true;
  t.legacy = 3;
  t.words = {{"hi", 0.5}, {"yo", 1.0}};
  t.per_model = {{"m", 20}};
  // A list of pairs that each begin with a string becomes an object. Its keys are given as z, a to
  // show that they come out sorted, even where the record around them keeps field order.
  t.extra = {{"z", 1}, {"a", nlohmann::json::array()}};
  // Widened to a double, 1.1f would print as about 1.100000024, so x shows whether the float's own
  // shortest text is used.
  t.at = Point{1.1f, 1.1};
  t.count = 2;
  t.age = std::chrono::seconds(90);
  return t;
}

TEST(Record, WritersKeepFieldOrderAndTheValueFormSortsKeys) {
  const Task t = full_task();
  // Empty lists stay on one line even in the indented form, and legacy, set to 3, has no line
  // between finished and words.
  EXPECT_EQ(to_pretty(t),
            "{\n"
            "  \"id\": \"j\\\"1\",\n"
            "  \"stage\": \"running\",\n"
            "  \"note\": \"line\\nbreak\",\n"
            "  \"progress\": 100,\n"
            "  \"keep\": false,\n"
            "  \"layers\": 7,\n"
            "  \"title\": \"T\",\n"
            "  \"finished\": true,\n"
            "  \"words\": [\n"
            "    [\n"
            "      \"hi\",\n"
            "      0.5\n"
            "    ],\n"
            "    [\n"
            "      \"yo\",\n"
            "      1.0\n"
            "    ]\n"
            "  ],\n"
            "  \"per_model\": {\n"
            "    \"m\": 20\n"
            "  },\n"
            "  \"extra\": {\n"
            "    \"a\": [],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"at\": {\n"
            "    \"x\": 1.1,\n"
            "    \"y\": 1.1\n"
            "  },\n"
            "  \"count\": 2,\n"
            "  \"age\": 90\n"
            "}");
  // The value form: keys sorted by bytes, the read-only key left out, the 32-bit 1.1 kept as 1.1.
  EXPECT_EQ(write_compact(to_value(t)),
            R"({"age":90,"at":{"x":1.1,"y":1.1},"count":2,"extra":{"a":[],"z":1},"finished":true,"id":"j\"1",)"
            R"("keep":false,"layers":7,"note":"line\nbreak","per_model":{"m":20},"progress":100,"stage":"running",)"
            R"("title":"T","words":[["hi",0.5],["yo",1.0]]})");
  // Both forms read back to the same record (the read-only key aside).
  Task expected = t;
  expected.legacy = 0;
  // The third text has its keys sorted, so it also tests reading members out of field order. The
  // records are compared through their compact text, as Task defines no comparison.
  for (const auto& text : {to_pretty(t), to_compact(t), write_pretty(to_value(t))}) {
    const auto back = from_text<Task>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(to_compact(*back), to_compact(expected));
  }
  // The same round trip without any text in between.
  const auto back = from_value<Task>(to_value(t));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(to_compact(*back), to_compact(expected));
}

TEST(Record, KeysAreEscapedAsTextsInBothWriters) {
  const testing::OddKeys k;
  const std::string compact = "{\"say \\\"hi\\\"\":1,\"plain\":2,\"a\\\\b\":3,\"caf\u00e9\":4,\"tab\\there\x7f\":5}";
  EXPECT_EQ(to_compact(k), compact);
  EXPECT_EQ(to_pretty(k),
            "{\n  \"say \\\"hi\\\"\": 1,\n  \"plain\": 2,\n  \"a\\\\b\": 3,\n  \"caf\u00e9\": 4,\n"
            "  \"tab\\there\x7f\": 5\n}");
  // Each escaped key in the text must find its field by its unescaped name; a key that did not
  // match would end as a missing field, because all five are required.
  const auto back = from_text<testing::OddKeys>(compact);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(to_compact(*back), compact);
}

TEST(Record, NotANumberIsWrittenAsNullAndDoesNotReadBack) {
  // JSON can express neither of these values, so both writers put null in their place.
  const Point p{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  EXPECT_EQ(to_compact(p), R"({"x":null,"y":null})");
  EXPECT_EQ(write_compact(to_value(p)), R"({"x":null,"y":null})");
  // Stops at the first field: the null for x ends at column 9, and a plain float does not accept
  // null.
  EXPECT_EQ(read_text<Point>(to_compact(p)), "error: invalid type: null, expected f32 at line 1 column 9");
}

TEST(Record, ListsAndMapsOfRecords) {
  EXPECT_EQ(read_text<std::vector<Task>>("[]"), "[]");
  EXPECT_EQ(to_pretty(std::vector<Task>{}), "[]");
  EXPECT_EQ(to_pretty(std::map<std::string, Point>{}), "{}");
  // One bad element fails the whole list.
  const std::string list = "[\n  " + std::string(kMinimal) + ",\n  {\"id\":\"b\"}\n]";
  EXPECT_EQ(read_text<std::vector<Task>>(list), "error: missing field `stage` at line 3 column 12");
  using PointMap = std::map<std::string, Point>;
  // Unlike the fields of a record, a repeated key in a map is no error even when read from text:
  // the later entry replaces the earlier. The values may use the array or the object form.
  EXPECT_EQ(read_text<PointMap>(R"({"k":[1,2],"j":{"x":3,"y":4},"k":{"x":5,"y":6}})"),
            R"({"j":{"x":3.0,"y":4.0},"k":{"x":5.0,"y":6.0}})");
  const std::map<std::string, Point> one{{"k", Point{1, 2}}};
  EXPECT_EQ(to_pretty(one),
            "{\n"
            "  \"k\": {\n"
            "    \"x\": 1.0,\n"
            "    \"y\": 2.0\n"
            "  }\n"
            "}");
  // Integer keys are decimal digits in quotes.
  using BySpeaker = std::map<std::uint64_t, std::string>;
  struct KeyCase {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // The text reader reads the number in place and then expects the closing quote, so `12x` fails
  // at the x in column 5. The value reader has the whole key at hand and calls it no number. A key
  // that is a number of the wrong sign or kind gets the same error as a value would.
  const KeyCase keys[] = {
      {R"({"99":"me","0":"you","99":"again"})", R"({"0":"you","99":"again"})", R"({"0":"you","99":"again"})"},
      {R"({"SPEAKER_1":"x"})", "error: invalid value: expected key to be a number in quotes at line 1 column 2",
       "error: invalid value: expected key to be a number in quotes"},
      {R"({" 1":"x"})", "error: invalid value: expected key to be a number in quotes at line 1 column 2",
       "error: invalid value: expected key to be a number in quotes"},
      {R"({"12x":"x"})", "error: expected `\"` at line 1 column 5", "error: invalid value: expected key to be a number in quotes"},
      {R"({"-1":"x"})", "error: invalid value: integer `-1`, expected u64 at line 1 column 4",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"1.5":"x"})", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 5",
       "error: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text<BySpeaker>(c.text), c.from_text);
    EXPECT_EQ(read_value<BySpeaker>(c.text), c.from_value);
  }
  EXPECT_EQ(write_compact(to_value(BySpeaker{{99, "me"}, {7, "x"}})), R"({"7":"x","99":"me"})");

  using Triple = std::array<std::uint16_t, 3>;
  using Pair = std::tuple<std::string, bool>;
  // Fixed arrays and tuples share their length rules: too few elements name the size expected, too
  // many only ask for fewer.
  EXPECT_EQ(read_text<Triple>("[1,2]"), "error: invalid length 2, expected a tuple of size 3 at line 1 column 5");
  EXPECT_EQ(read_value<Pair>(R"(["a",true,1])"), "error: invalid length 3, expected fewer elements in array");
}

// Keys are compared whole, whatever their length and wherever the text ends: one that
// differs in its last byte is another key.
TEST(Record, LongKeysMatchOnlyWhole) {
  const std::string twenty = R"("twenty_characters_ab")", forty = R"("a_name_of_forty_characters_for_the_test")";
  const std::string written = R"({"twenty_characters_ab":1,"a_name_of_forty_characters_for_the_test":2})";
  EXPECT_EQ(read_text<T::LongKeys>(written), written);
  // The blanks put more than 32 bytes behind the second key. In the case before, the text ends
  // three bytes after that key, so it is matched both near the end of the text and far from it.
  EXPECT_EQ(read_text<T::LongKeys>("{" + twenty + ":1," + forty + ":2" + std::string(40, ' ') + "}"), written);
  // The near-miss comes first and must be skipped as unknown. Had it matched, the real key after
  // it would be reported as a duplicate.
  EXPECT_EQ(read_text<T::LongKeys>(R"({"twenty_characters_aX":0,"twenty_characters_ab":1,)" + forty + ":2}"), written);
  EXPECT_EQ(read_text<T::LongKeys>("{" + twenty + ":1," + R"("a_name_of_forty_characters_for_the_tesX":2})"),
            "error: missing field `a_name_of_forty_characters_for_the_test` at line 1 column 70");
  // A key that is only the beginning of a name, one byte short, does not match either.
  EXPECT_EQ(read_text<T::LongKeys>(R"({"twenty_characters_a":1,)" + forty + ":2}"),
            "error: missing field `twenty_characters_ab` at line 1 column 69");
}

// Members in field order are read by comparing each key with the name of the field expected
// next; from a member out of order, unknown or repeated on, the general way takes over from
// where that stopped. Every arrangement reads as it would in field order.
TEST(Record, MembersReadTheSameInAnyArrangement) {
  // Written exactly as the writer writes them and in field order, so that reading and writing
  // gives back the same text. Legacy is left out because it would not be written.
  const std::vector<std::string> members = {
      R"("id":"a")",        R"("stage":"running")",  R"("note":"n")",       R"("progress":7)",
      R"("keep":false)",    R"("layers":3)",         R"("title":"T")",      R"("finished":true)",
      R"("words":[["w",0.5]])", R"("per_model":{"m":2})", R"("extra":[1])", R"("at":{"x":1.0,"y":2.0})",
      R"("count":4)",       R"("age":9)"};
  const auto object = [](const std::vector<std::string>& m) {
    std::string s = "{";
    for (std::size_t i = 0; i < m.size(); ++i) s += (i == 0 ? "" : ",") + m[i];
    return s + "}";
  };
  const std::string written = object(members);
  ASSERT_EQ(read_text<Task>(written), written);
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i]);
    auto moved = members;
    // Moves member i to the end and shifts the later ones forward by one, so the order breaks at
    // place i. For the last member nothing changes.
    std::rotate(moved.begin() + static_cast<std::ptrdiff_t>(i), moved.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                moved.end());
    EXPECT_EQ(read_text<Task>(object(moved)), written);
    auto unknown = members;
    // The skipped object holds an id of its own, which must not be taken for the record's.
    unknown.insert(unknown.begin() + static_cast<std::ptrdiff_t>(i), R"("zz":{"id":"b"})");
    EXPECT_EQ(read_text<Task>(object(unknown)), written);
    auto repeated = members;
    repeated.push_back(members[i]);
    // Takes the key between its quotes: for `"id":"a"` the second quote is at index 3, which
    // leaves two characters from index 1.
    const std::string name = members[i].substr(1, members[i].find('"', 1) - 1);
    EXPECT_EQ(strip_position(read_text<Task>(object(repeated))), "error: duplicate field `" + name + "`");
    auto absent = members;
    absent.erase(absent.begin() + static_cast<std::ptrdiff_t>(i));
    // The two readers are compared with each other, so no expected text is needed: leaving out id,
    // stage or progress must give the same error, any other member the same default.
    EXPECT_EQ(strip_position(read_text<Task>(object(absent))), read_value<Task>(object(absent)));
  }
  // A field that is never written, given at its place, is read there; left out, the walk
  // goes on past it.
  auto with_legacy = members;
  // Index 8 lies between finished and words, the place legacy has in the description.
  with_legacy.insert(with_legacy.begin() + 8, R"("legacy":7)");
  const auto legacy = from_text<Task>(object(with_legacy));
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  // Looks at the member directly, since the written form could not show that it was read.
  EXPECT_EQ(legacy->legacy, 7U);
  EXPECT_EQ(to_compact(*legacy), written);
  // The indented form: blanks and line breaks between the members.
  const auto record = from_text<Task>(written);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(read_text<Task>(to_pretty(*record)), written);
}

// Keys out of field order are looked up by a hash of a few of their bytes: keys alike in
// those bytes, near-misses of a name (one byte more or less, another byte where the hash
// does not look), an alias, a name beyond the inline scan's block and a key written with an
// escape are all told apart, in field order, in reverse and in the value form.
TEST(Record, KeysAlikeInTheirHashAreToldApart) {
  using T::AlikeKeys;
  std::vector<std::string> members;
  // The values run from 1 to 10 in field order, so any two keys mixed up would swap numbers in the
  // output.
  for (int i = 0; i < 10; ++i) members.push_back("\"a" + std::to_string(i) + "yz\":" + std::to_string(i + 1));
  members.push_back(R"("a_longer_name_beyond_sixteen_bytes":11)");
  const auto object = [](const std::vector<std::string>& m) {
    std::string s = "{";
    for (std::size_t i = 0; i < m.size(); ++i) s += (i == 0 ? "" : ",") + m[i];
    return s + "}";
  };
  const std::string written = object(members);
  ASSERT_EQ(read_text<AlikeKeys>(written), written);
  auto reversed = members;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(read_text<AlikeKeys>(object(reversed)), written);
  EXPECT_EQ(read_value<AlikeKeys>(object(reversed)), written);
  // A near-miss is skipped as an unknown key, which leaves a5yz without a value, so a wrong match
  // would show as success instead of a missing field.
  const struct {
    std::string name;
    std::string member;  // put first, in place of a5yz's own
    std::string expected;
  } cases[] = {
      {"the alias", R"("a5yy":6)", written},
      {"escaped", R"("a5yz":6)", written},
      {"one byte more", R"("a5yzz":6)", "error: missing field `a5yz`"},
      {"one byte less", R"("a5y":6)", "error: missing field `a5yz`"},
      {"another second byte", R"("aXyz":6)", "error: missing field `a5yz`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = reversed;
    // In the reversed list the long name is at index 0 and a9yz at 1, which puts a5yz at 5.
    moved.erase(moved.begin() + 5);  // a5yz, counted from the end
    moved.insert(moved.begin(), c.member);
    EXPECT_EQ(strip_position(read_text<AlikeKeys>(object(moved))), c.expected);
    EXPECT_EQ(read_value<AlikeKeys>(object(moved)), c.expected);
  }
  auto twice = reversed;
  // The field has already been read under its own key, so its alias counts as a repeat and the
  // error names a5yz.
  twice.push_back(R"("a5yy":6)");
  EXPECT_EQ(strip_position(read_text<AlikeKeys>(object(twice))), "error: duplicate field `a5yz`");
}

TEST(Record, SkippedValuesKeepTheNestingBudget) {
  const auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // The record itself is the first level.
  EXPECT_EQ(read_text<Point>(R"({"x":1,"y":2,"z":)" + nested(126) + "}"), R"({"x":1.0,"y":2.0})");
  // With the record as one level, 126 arrays make 127 and pass, while 127 make 128 and fail. The
  // text before the arrays takes 17 bytes, so the bracket that goes too deep is at column 17 + 127
  // = 144. Skipping a value does not avoid the limit.
  EXPECT_EQ(read_text<Point>(R"({"x":1,"y":2,"z":)" + nested(127) + "}"),
            "error: recursion limit exceeded at line 1 column 144");
}

}  // namespace
}  // namespace kelvra::json
