/*
 * Checks the two ends of a command call: command_result and error_result turn a value or a failure
 * into JSON text, while arg and optional_arg read one argument by key from a parsed payload. Two
 * small records with Describe specialisations feed them, one plain and one whose encoder throws.
 * The specialisations stand between the two namespace blocks because they must be seen before a
 * test uses the records. Error texts are compared whole, so a change of wording fails here.
 */
#include "json/command.hpp"

#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvra::json::testing {

// One required and one optional field: enough to see an empty optional written and a bad number
// refused inside a record.
struct Limits {
  std::uint32_t max = 0;
  std::optional<std::string> label;
};

// A field whose writer runs out of memory.
struct ExhaustingForm {
  using repr = std::string;
  // Decoding is here only to complete the form; the tests use the encoder, which throws on each
  // call.
  static std::expected<int, std::string> decode(std::string) { return 0; }
  static std::string encode(const int&) { throw std::bad_alloc(); }
};

struct Exhausting {
  int n = 0;
};

}  // namespace kelvra::json::testing

// Reads and writes Limits by its field list; the order of the fields is also the order of the keys
// in the text.
template <>
struct kelvra::json::Describe<kelvra::json::testing::Limits> {
  using L = kelvra::json::testing::Limits;
  static constexpr std::string_view name = "Limits";
  static constexpr auto fields = std::tuple{json::required("max", &L::max), json::optional("label", &L::label)};
};

template <>
struct kelvra::json::Describe<kelvra::json::testing::Exhausting> {
  using E = kelvra::json::testing::Exhausting;
  static constexpr std::string_view name = "Exhausting";
  // via sends n through ExhaustingForm, so writing the record runs into the encoder's exception.
  static constexpr auto fields = std::tuple{json::required("n", &E::n).via<kelvra::json::testing::ExhaustingForm>()};
};

namespace kelvra::json {
namespace {

using testing::Limits;

TEST(CommandResult, IsTheCompactTextOrTheWriterError) {
  // An empty optional is written as null, not left out.
  EXPECT_EQ(command_result(Limits{3, std::nullopt}).value(), R"({"max":3,"label":null})");
  EXPECT_EQ(command_result(std::vector<Limits>{}).value(), "[]");
  EXPECT_EQ(command_result(std::map<std::string, std::string>{}).value(), "{}");
  EXPECT_EQ(command_result(std::vector<std::string>{"a", "b"}).value(), R"(["a","b"])");
  // The exception must not leave command_result: it comes back as an error with a prefix and the
  // exception's own text.
  const auto failed = command_result(testing::Exhausting{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "JSON error: std::bad_alloc");
}

TEST(CommandResult, AFailureAnswersItsTextAsAJsonString) {
  EXPECT_EQ(error_result("No model loaded"), R"("No model loaded")");
  // The quotes and the line break are escaped, so the answer stays one valid JSON string.
  EXPECT_EQ(error_result("bad \"x\"\n"), R"("bad \"x\"\n")");
  EXPECT_EQ(error_result(""), R"("")");
}

TEST(CommandArgs, ReadByTheirKeyWithTheCommandsErrorText) {
  // Each key serves one reading below: a good value, a number given as text, a record with a
  // number out of range, a good record and a null.
  const auto payload = parse(R"({"modelId":"m1","count":"7","limits":{"max":-1},"ok":{"max":2},"none":null})").value();
  EXPECT_EQ(arg<std::string>(payload, "modelId", "load_model").value(), "m1");
  EXPECT_EQ(arg<Limits>(payload, "ok", "set_limits").value().max, 2u);

  struct Case {
    std::expected<std::uint32_t, std::string> got;
    std::string error;
  };
  // Keys are case-sensitive, so modelid misses modelId. The text "7" is not turned into a number,
  // and null is a wrong type, not a missing key. An array payload counts as lacking the key, while
  // bytes get a message of their own.
  const Case cases[] = {
      {arg<std::uint32_t>(payload, "modelid", "load_model"),
       "invalid args `modelid` for command `load_model`: command load_model missing required key modelid"},
      {arg<std::uint32_t>(payload, "count", "set_count"),
       "invalid args `count` for command `set_count`: invalid type: string \"7\", expected u32"},
      {arg<std::uint32_t>(payload, "none", "set_count"),
       "invalid args `none` for command `set_count`: invalid type: null, expected u32"},
      {arg<std::uint32_t>(nlohmann::json::array({1}), "count", "set_count"),
       "invalid args `count` for command `set_count`: command set_count missing required key count"},
      {arg<std::uint32_t>(nlohmann::json::binary({1, 2}), "count", "set_count"),
       "invalid args `count` for command `set_count`: command set_count expected a value for key count but the IPC "
       "call used a bytes payload"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error(), c.error);
  }
  const auto record = arg<Limits>(payload, "limits", "set_limits");
  ASSERT_FALSE(record.has_value());
  // -1 is an integer but below the range of u32, so the text says invalid value where a wrong type
  // says invalid type.
  EXPECT_EQ(record.error(), "invalid args `limits` for command `set_limits`: invalid value: integer `-1`, expected u32");
}

TEST(CommandArgs, OptionalArgumentsMayBeAbsentOrNull) {
  const auto payload = parse(R"({"hostname":"h","none":null,"port":"x"})").value();
  EXPECT_EQ(optional_arg<std::string>(payload, "hostname", "fetch").value(), std::optional<std::string>("h"));
  // Absent and null both give an empty optional, not an error.
  EXPECT_EQ(optional_arg<std::string>(payload, "missing", "fetch").value(), std::nullopt);
  EXPECT_EQ(optional_arg<std::string>(payload, "none", "fetch").value(), std::nullopt);
  // Optional covers absence only: a value that is there must still have the right type, and a
  // bytes payload is refused too.
  EXPECT_EQ(optional_arg<std::uint16_t>(payload, "port", "fetch").error(),
            "invalid args `port` for command `fetch`: invalid type: string \"x\", expected u16");
  EXPECT_EQ(optional_arg<std::string>(nlohmann::json::binary({1}), "hostname", "fetch").error(),
            "invalid args `hostname` for command `fetch`: command fetch expected a value for key hostname but the IPC "
            "call used a bytes payload");
}

}  // namespace
}  // namespace kelvra::json
