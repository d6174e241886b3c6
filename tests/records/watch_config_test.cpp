/*
 * Checks how folder-watch settings are stored, read and interpreted. A stored list has to match
 * configurations built in code and be written back byte for byte. Further tests start from a
 * minimal object, change or remove one key at a time and compare the errors from the value reader
 * and the text reader. The rest cover the array form and the defaults that apply when a switch,
 * delay or name is absent, which is kept distinct from false, zero or empty.
 */
#include "records/watch_config.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

#include "support/files.hpp"
#include "records_test_helpers.hpp"

namespace kelvra::records {
namespace {

using test::error_of;
using test::golden;

// The golden directory comes from a macro that the build has to define.
const std::string kGolden = std::string(KELVRA_RECORDS_GOLDEN) + "/watch_config_file.json";

// Every field set; the tri-state switches false with empty texts; everything absent.
std::vector<WatchConfig> golden_configs() {
  // The order and values here must match the golden file, which is compared with this list as a
  // whole. A change to a record field means changing both.
  WatchConfig full;
  full.id = "inbox";
  full.name = "Inbox";
  full.path = "/home/user/Inbox";
  full.recursive = true;
  full.enabled = true;
  full.model_id = "parakeet-small";
  full.language = "de";
  // The quotes inside the text check escaping on the way out and back.
  full.prompt = "Names: \"Ada\", Bo";
  full.output_json = false;
  full.output_text = true;
  full.output_dir = "/home/user/Transcripts";
  full.llm_shortcut_id = "core-translate";
  full.pipeline_id = "builtin-translate";
  full.llm_source_lang = "de";
  full.llm_target_lang = "en";
  full.llm_summary_topics = true;
  full.llm_summary_executive = false;
  full.llm_summary_actions = true;
  // The largest 64-bit value does not survive a trip through a double, so it shows that the delay
  // stays an integer.
  full.stabilization_delay = std::numeric_limits<std::uint64_t>::max();
  full.scan_existing = true;
  full.monitor_new = true;
  full.enable_diarization = true;
  full.use_offline = true;

  WatchConfig off;
  off.id = "calls";
  off.name = "";
  off.path = "/home/user/Calls";
  off.recursive = false;
  off.prompt = "";
  off.stabilization_delay = 0;
  off.scan_existing = false;
  off.monitor_new = false;

  WatchConfig bare;
  bare.id = "bare";
  bare.path = "/srv/audio";
  bare.enabled = true;
  bare.model_id = "m";
  return {full, off, bare};
}

TEST(WatchConfigRecord, FileFormRoundTripsByteForByte) {
  const std::string file = testing::read_file(kGolden);
  // Stops at once when the golden file gave no text, before a parse error can hide the cause.
  ASSERT_FALSE(file.empty());
  const auto read = json::from_text<std::vector<WatchConfig>>(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, golden_configs());
  EXPECT_EQ(serialize_watchers_pretty(*read), file);

  // The compact form has to read back the same by both routes, directly from text and through a
  // parsed value.
  const std::string compact = json::to_compact(*read);
  EXPECT_EQ(json::from_text<std::vector<WatchConfig>>(compact).value(), golden_configs());
  EXPECT_EQ(json::from_value<std::vector<WatchConfig>>(kelvra::json::parse(compact).value()).value(), golden_configs());
  EXPECT_EQ(serialize_watchers_pretty({}), "[]");
}

// Holds just the four required keys. Other tests parse it and change one key, so that any error
// comes from that key.
constexpr std::string_view kMinimal = R"({"id":"w","path":"/in","enabled":true,"modelId":"m"})";

TEST(WatchConfigRecord, MinimalObjectKeepsEveryOptionalAbsentAndWritesAllKeys) {
  // Position 1 is just after the opening brace. The added key is unknown and has an object and an
  // array nested inside, all of which the reader must skip.
  const auto config = json::from_text<WatchConfig>(std::string(kMinimal).insert(1, R"("color":{"r":[1]},)"));
  ASSERT_TRUE(config) << config.error();
  // The one plain switch here that is true when absent; the three on the next line are false.
  EXPECT_TRUE(config->output_json);
  EXPECT_FALSE(config->output_text || config->enable_diarization || config->use_offline);
  // Absent is not false: the watching reads absent as its own default.
  EXPECT_FALSE(config->recursive.has_value() || config->scan_existing.has_value() || config->monitor_new.has_value());
  EXPECT_FALSE(config->watches_subfolders());
  EXPECT_TRUE(config->scans_existing());
  EXPECT_TRUE(config->monitors_new());
  // An absent delay means 30 seconds, though it is still written as null below.
  EXPECT_EQ(config->stabilization(), std::chrono::seconds(30));
  // All 23 keys are written in a fixed order that is not alphabetical, with null for absent
  // values.
  EXPECT_EQ(json::to_compact(*config),
            R"({"id":"w","name":null,"path":"/in","recursive":null,"enabled":true,"modelId":"m","language":null,)"
            R"("prompt":null,"outputJson":true,"outputText":false,"outputDir":null,"llmShortcutId":null,)"
            R"("pipelineId":null,"llmSourceLang":null,"llmTargetLang":null,"llmSummaryTopics":null,)"
            R"("llmSummaryExecutive":null,"llmSummaryActions":null,"stabilizationDelay":null,"scanExisting":null,)"
            R"("monitorNew":null,"enableDiarization":false,"useOffline":false})");
}

TEST(WatchConfigRecord, TriStateSwitchesActOnlyWhenSet) {
  struct Case {
    std::optional<bool> value;
    bool subfolders, scans, monitors;
  };
  // Absent has a different meaning per switch: subfolders are not watched, but existing files are
  // scanned and new ones are monitored. Once set, the value is used as it is.
  const Case cases[] = {
      {std::nullopt, false, true, true},
      {false, false, false, false},
      {true, true, true, true},
  };
  for (const auto& c : cases) {
    WatchConfig config;
    config.recursive = config.scan_existing = config.monitor_new = c.value;
    EXPECT_EQ(config.watches_subfolders(), c.subfolders);
    EXPECT_EQ(config.scans_existing(), c.scans);
    EXPECT_EQ(config.monitors_new(), c.monitors);
  }
  WatchConfig config;
  // Zero is a set delay and must not fall back to 30 seconds.
  config.stabilization_delay = 0;
  EXPECT_EQ(config.stabilization(), std::chrono::seconds(0));
  // 2^64 - 1 does not fit the signed count of seconds, so the result stops at the largest
  // duration.
  config.stabilization_delay = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(config.stabilization(), std::chrono::seconds::max());  // not wrapped to a negative wait
}

TEST(WatchConfigRecord, FieldValuesAreReadByTheirRules) {
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* error;  // empty: reads
  };
  // Null is allowed where a field may be absent by type, such as the name or delay. `outputJson`
  // may be left out but not be null, because it is a plain boolean with a default.
  const Case cases[] = {
      {"stabilizationDelay", 0, ""},
      {"stabilizationDelay", nullptr, ""},
      {"stabilizationDelay", -5, "invalid value: integer `-5`, expected u64"},
      {"stabilizationDelay", 2.5, "invalid type: floating point `2.5`, expected u64"},
      {"enabled", nullptr, "invalid type: null, expected a boolean"},
      {"modelId", nullptr, "invalid type: null, expected a string"},
      {"scanExisting", false, ""},
      {"scanExisting", "no", "invalid type: string \"no\", expected a boolean"},
      {"outputJson", nullptr, "invalid type: null, expected a boolean"},
      {"name", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto value = kelvra::json::parse(kMinimal).value();
    value[c.key] = c.value;
    const auto config = json::from_value<WatchConfig>(value);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(config) << c.key << ": " << error_of(config);
      if (config) {
        // An accepted value must be written back as it came, null included.
        EXPECT_EQ(json::to_value(*config)[c.key], c.value) << c.key;
      }
    } else {
      EXPECT_EQ(error_of(config), c.error) << c.key;
      // The text reader gives the same message plus a position. The column is not compared, since
      // it depends on the key order that dump() produces.
      EXPECT_TRUE(error_of(json::from_text<WatchConfig>(value.dump())).starts_with(std::string(c.error) + " at line 1"));
    }
  }
  for (const char* key : {"id", "path", "enabled", "modelId"}) {
    auto value = kelvra::json::parse(kMinimal).value();
    value.erase(key);
    EXPECT_EQ(error_of(json::from_value<WatchConfig>(value)), std::string("missing field `") + key + "`");
  }
  // The repeat is reported ahead of the missing `id`. This needs the text reader, because a parsed
  // value has already merged the two keys.
  EXPECT_TRUE(error_of(json::from_text<WatchConfig>(R"({"path":"a","path":"b"})")).starts_with("duplicate field `path`"));
}

TEST(WatchConfigRecord, ArrayFormNeedsTwentyOneValues) {
  // Twenty values without the closing bracket, so each check below can add its own ending. The 30
  // is the 19th value, the delay.
  const std::string first20 =
      R"(["w",null,"/in",null,true,"m",null,null,true,false,null,null,null,null,null,null,null,null,30,null)";
  // The 21st value is the new-file switch. The two that may be missing after it are diarization
  // and offline use, and both become false.
  const auto of21 = json::from_text<WatchConfig>(first20 + ",false]");
  ASSERT_TRUE(of21) << of21.error();
  EXPECT_EQ(of21->stabilization_delay, 30u);
  EXPECT_EQ(of21->monitor_new, false);
  EXPECT_FALSE(of21->enable_diarization || of21->use_offline);

  // The message names all 23 fields, although 21 values are enough.
  const std::string expected20 = "invalid length 20, expected struct WatchConfig with 23 elements";
  EXPECT_EQ(error_of(json::from_value<WatchConfig>(kelvra::json::parse(first20 + "]").value())), expected20);
  EXPECT_TRUE(error_of(json::from_text<WatchConfig>(first20 + "]")).starts_with(expected20 + " at line 1 column "));
  // Four more values make 24, one more than there are fields, and that is refused too.
  EXPECT_EQ(error_of(json::from_value<WatchConfig>(kelvra::json::parse(first20 + ",null,true,true,true]").value())),
            "invalid length 24, expected fewer elements in array");
}

TEST(WatchConfigRecord, ListedNameFallsBackToTheId) {
  WatchConfig config;
  config.id = "inbox";
  // The id stands in for the name just when the name is absent.
  EXPECT_EQ(listed_name(config), "Watcher (inbox)");
  config.name = "";
  EXPECT_EQ(listed_name(config), "");  // a name that is there, even empty, is the name
  config.name = "Calls";
  EXPECT_EQ(listed_name(config), "Calls");
}

}  // namespace
}  // namespace kelvra::records
