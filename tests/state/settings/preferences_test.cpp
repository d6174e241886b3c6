/*
 * Checks how settings JSON becomes preference sections, how those sections become a settings
 * record or a saved file again, and what counts in the hash of the streaming parameters. The
 * migration tests send text through read and preferences_from_settings, then look at the sections
 * and the captured log. The save and round-trip tests go on through make_preferences, whose
 * lockable sections persist_preferences and build_persistent_settings read. Tests on SettingsTest
 * rely on its log capture and data folder; the hash and echo-default tests use neither.
 */
#include "state/preferences.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "settings_fixture.hpp"

namespace kelvra::state {
namespace {

// A parse failure is recorded without stopping the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value. Default settings are returned then, so the empty result
// is never dereferenced.
records::PersistentSettings read(const std::string& text) {
  auto s = records::parse_settings(text);
  EXPECT_TRUE(s) << s.error();
  return s ? *s : records::PersistentSettings{};
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char a byte such as 0xff would be negative and the
  // shift would give an index outside kHex. As written, 0xff gives 15 and 15, so "ff".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

TEST_F(SettingsTest, PerformanceProfilesAreRenamedExactly) {
  // Pairs with equal sides must pass through unchanged and unlogged. "Balanced" beside "balanced"
  // shows that the match is case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"low", "light"},      {"balanced", "light"}, {"medium", "standard"}, {"high", "advanced"},
      {"power", "advanced"}, {"ultra", "maximum"},  {"none", "off"},        {"Balanced", "Balanced"},
      {"", ""},              {"standard", "standard"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from);
    // The capture lasts for the whole test, so without this clear the count below would include
    // the lines of earlier cases.
    log_.sink().clear();
    const auto p = preferences_from_settings(read(std::string(R"({"performance_profile": ")") + from + "\"}"));
    EXPECT_EQ(p.general.performance_profile, to);
    const auto lines = log_.matching("[Preferences] Migrating performance_profile: ");
    if (std::string(from) == to) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Has to be an ASSERT: lines[0] below may only be read once the size is known.
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(lines[0].message, std::string("[Preferences] Migrating performance_profile: ") + from + " \u2192 " + to);
      EXPECT_EQ(lines[0].target, kPreferencesTarget);
    }
  }
}

TEST_F(SettingsTest, OlderValuesAreMigratedWhenTheSectionsAreBuilt) {
  // A language code where a model id belongs stays, and is logged.
  auto p = preferences_from_settings(read(R"({"active_model_id": "en"})"));
  EXPECT_EQ(p.models.active_model_id, "en");
  EXPECT_EQ(log_.matching("[Preferences] WARNING: active_model_id appears to be a legacy language code 'en', not a "
                          "valid model ID. Will attempt migration at startup.")
                .size(),
            1U);
  EXPECT_FALSE(preferences_from_settings(read(R"({"active_model_id": ""})")).models.active_model_id);
  EXPECT_EQ(preferences_from_settings(read(R"({"active_model_id": "en-small-2"})")).models.active_model_id,
            "en-small-2");

  // The single older layer count.
  using Layers = std::map<std::string, std::uint32_t>;
  // One old count is spread over three fixed model ids, each getting the same 20.
  EXPECT_EQ(preferences_from_settings(read(R"({"llm_gpu_layers": 20})")).models.llm_gpu_layers_per_model,
            (Layers{{"qwen3-4b", 20}, {"lfm2-2.6b-transcript", 20}, {"translategemma-4b-it-q4", 20}}));
  // The value 99 is not carried over: no model gets an entry.
  EXPECT_TRUE(preferences_from_settings(read(R"({"llm_gpu_layers": 99})")).models.llm_gpu_layers_per_model.empty());
  // When both keys are present the per-model map wins whole; the old 20 is not merged in beside
  // "m".
  EXPECT_EQ(preferences_from_settings(read(R"({"llm_gpu_layers": 20, "llm_gpu_layers_per_model": {"m": 5}})"))
                .models.llm_gpu_layers_per_model,
            (Layers{{"m", 5}}));

  // The older softphone switch.
  EXPECT_EQ(preferences_from_settings(read(R"({"check_for_nuvrel": false})")).general.nuvrel_integration, "disabled");
  // Only an old false carries information. An old true gives the same "unknown" as a record with
  // neither key, and the newer key, when present, overrides the old switch.
  EXPECT_EQ(preferences_from_settings(read(R"({"check_for_nuvrel": true})")).general.nuvrel_integration, "unknown");
  EXPECT_EQ(preferences_from_settings(read("{}")).general.nuvrel_integration, "unknown");
  EXPECT_EQ(preferences_from_settings(read(R"({"nuvrel_integration": "enabled", "check_for_nuvrel": false})"))
                .general.nuvrel_integration,
            "enabled");

  // The cached echo delay counts only when marked valid.
  EXPECT_FALSE(preferences_from_settings(read(R"({"aec_cached_delay_samples": 480})")).audio.aec_cached_stats);
  const auto cached = preferences_from_settings(
      read(R"({"aec_cached_delay_samples": 480, "aec_cached_correlation_peak": 0.5, "aec_cached_delay_initialized": true})"));
  ASSERT_TRUE(cached.audio.aec_cached_stats);
  EXPECT_EQ(cached.audio.aec_cached_stats->delay_samples, 480U);
  // Exact float comparison works here because 0.5 has an exact binary form.
  EXPECT_EQ(cached.audio.aec_cached_stats->correlation_peak, 0.5F);
}

TEST_F(SettingsTest, TheNextSaveWritesMigratedAndRepairedValues) {
  const auto prefs = make_preferences(preferences_from_settings(read(
      R"({"performance_profile": "balanced", "active_model_id": "", "custom_prompts": "not json",)"
      R"( "aec_cached_delay_samples": 480, "llm_gpu_layers": 20, "_model_cache_dir": "x", "theme": {"a": [1, 2]},)"
      R"( "has_seen_conference_tutorial": true})")));
  // Custom prompts that do not parse become an empty list instead of failing the load, and the
  // save below then writes them as "[]".
  EXPECT_TRUE(core::lock_or_recover(prefs.general)->custom_prompts.empty());
  ASSERT_TRUE(persist_preferences(prefs));
  const auto text = testing::read_file(path());
  // The 480 in the input had no valid mark, so the cached delay is written as 0. The setup flag is
  // absent from the input and still comes out true. The search strings include the space after the
  // colon, so they depend on the writer's layout too.
  for (const char* present : {R"("performance_profile": "light")", R"("active_model_id": null)",
                              R"("custom_prompts": "[]")", R"("aec_cached_delay_samples": 0)",
                              R"("has_completed_performance_setup": true)", R"("qwen3-4b": 20)"}) {
    EXPECT_NE(text.find(present), std::string::npos) << present;
  }
  // The closing quote in the first entry is needed: the bare name is also the start of
  // llm_gpu_layers_per_model, which the file does contain.
  for (const char* absent : {"llm_gpu_layers\"", "_model_cache_dir", "theme", "has_seen_conference_tutorial",
                             "check_for_nuvrel"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST_F(SettingsTest, SectionsRoundTripThroughTheRecord) {
  // The delay of 7 survives only because the initialized flag is set with it; without the flag it
  // would be written back as 0 and the comparison would fail.
  auto s = read(R"({"vad_threshold_ms": 800, "selected_microphone": "", "supported_languages": ["en", "de"],)"
                R"( "aec_cached_delay_samples": 7, "aec_cached_delay_initialized": true, "snr_threshold_db": -40.5})");
  const auto prefs = make_preferences(preferences_from_settings(s));
  const auto back = build_persistent_settings(prefs);
  // Every key that is written comes back as read (the custom prompts in compact form).
  s.custom_prompts = records::serialize_custom_prompts(*json::from_text<std::vector<records::CustomPrompt>>(s.custom_prompts));
  // Comparing the serialized texts covers each written key at once, without needing an equality
  // operator on the record.
  EXPECT_EQ(*records::serialize_settings(back), *records::serialize_settings(s));
  EXPECT_EQ(back.selected_microphone, "");
}

TEST_F(SettingsTest, LenientBuildReadsAPoisonedSection) {
  const auto prefs = make_preferences(preferences_from_defaults());
  // The exception leaves the block while the guard g is still alive, so the guard is destroyed
  // during unwinding and the section becomes poisoned. The shortcut is assigned before the throw,
  // which is why the recovered value must be "Alt+X" and not the default.
  try {
    auto g = prefs.general->acquire();
    g->current_shortcut = "Alt+X";
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(prefs.general->poisoned());
  EXPECT_EQ(build_persistent_settings(prefs).current_shortcut, "Alt+X");
  EXPECT_EQ(log_.matching("[WARN] Mutex 'prefs.general' was poisoned, recovering inner value").size(), 1U);
}

TEST(StreamingParamsHash, DefaultParametersGiveTheKnownBytesAndHash) {
  const records::StreamingParams p;
  const std::string bytes = streaming_params_hash_input(p);
  EXPECT_EQ(bytes.size(), 39U);
  // Fixes the input byte for byte, so a change in field order, width or encoding shows up here
  // before it shows up as a different hash. The 39 bytes make 78 hex digits.
  EXPECT_EQ(hex(bytes), "6d6f6469666965645f6265616d5f736561726368ff01040000009a9919409a99993f0000a04100");
  // The text form keeps the leading zero, giving 16 digits for a 64-bit value.
  EXPECT_EQ(streaming_params_hash_text(p), "020c47dc467261bb");
  EXPECT_EQ(streaming_params_hash(p), 0x020c47dc467261bbULL);
}

TEST(StreamingParamsHash, HotWordsCountOnlyWhileOn) {
  records::StreamingParams a, b;
  b.hotwords_list = "kelvra";
  b.hotwords_score = 3.0F;
  b.hotwords_bpe_model_path = "/x/bpe.model";
  // The list, score and path all differ here, yet the hashes agree while the switch is off in
  // both.
  EXPECT_EQ(streaming_params_hash(a), streaming_params_hash(b));
  a.hotwords_enabled = b.hotwords_enabled = true;
  EXPECT_NE(streaming_params_hash(a), streaming_params_hash(b));
  // With list and score made equal again, the model path is the only difference left.
  b.hotwords_list = a.hotwords_list;
  b.hotwords_score = a.hotwords_score;
  EXPECT_EQ(streaming_params_hash(a), streaming_params_hash(b));  // the model path never counts
  records::StreamingParams c;
  // A negative path count is hashed like any other value and must not fall together with the
  // default.
  c.max_active_paths = -1;
  EXPECT_NE(streaming_params_hash(c), streaming_params_hash(records::StreamingParams{}));
  EXPECT_EQ(streaming_params_hash_text(c).size(), 16U);
}

// The two suppression levels are plain strings, so spelling and case are part of what is checked.
TEST(AecSettings, Defaults) {
  const auto a = default_aec_settings();
  EXPECT_EQ(a.noise_suppression, "off");
  EXPECT_EQ(a.echo_suppression, "high");
  EXPECT_FALSE(a.transient_suppressor);
  EXPECT_FALSE(a.high_pass_filter);
}

}  // namespace
}  // namespace kelvra::state
