// The asynchronous setters, the softphone check and the performance profile.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/llm.hpp"
#include "json/command.hpp"
#include "json/reader.hpp"
#include "llm/llm_catalogue.hpp"
#include "paths/app_paths.hpp"
#include "settings_commands_fixture.hpp"
#include "support/idle_llm_engine.hpp"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Recognisable enough to be searched for in every log record, which is how the tests show that the
// key is not written there.
constexpr const char* kKey = "sk-cloud-SECRET";

// The speech-model selection, answering as told and noting what it was asked for.
class FakeReselect {
 public:
  core::Task<std::expected<void, std::string>> select(std::string id) {
    asked.push_back(std::move(id));
    co_return answer;
  }
  SpeechModelReselect as_function() {
    // The returned function keeps a pointer to this object, so the fake has to outlive every call
    // made through it.
    return [this](std::string id) { return select(std::move(id)); };
  }
  std::vector<std::string> asked;
  std::expected<void, std::string> answer;
};

// The accessors are public because the table of setters below is built from free lambdas, which
// reach the fixture only through a reference.
class AsyncSettersTest : public SettingsCommandsTest {
 public:
  // The slot names are more than labels: a poisoned slot reports its name in the error text, and a
  // test below expects "llm_engine" there.
  AsyncSettersTest()
      : engine_{core::make_shared_slot<std::shared_ptr<llm::LlmEngine>>("llm_engine"),
                core::make_shared_slot<std::optional<std::string>>("llm_loaded_model_id")} {}

  const SettingsState& st() const { return st_; }
  const LlmEngineSlots& engine() const { return engine_; }
  // Runs the coroutine to its end on the spot, so capturing by reference is fine here. value()
  // throws if the task itself failed, which keeps that case apart from an error returned by the
  // setter.
  core::TextResult<> locale(const std::string& value) {
    return core::spawn([&]() { return set_apple_locale(st_, value, reselect_.as_function()); }).wait().value();
  }

 protected:
  // Gives each table row a fresh start. The preferences are rebuilt instead of edited, which also
  // replaces sections poisoned by the previous row, and st_ needs the new handle as well or the
  // setters would go on using the old one. The credential store, the engine slots and the current
  // model are left alone.
  void reset() {
    prefs_ = state::make_preferences(state::preferences_from_defaults());
    st_.prefs = prefs_;
    log_.sink().clear();
    std::error_code ec;
    fs::remove_all(paths::app_data_dir(), ec);
  }
  // Takes the section by the name that appears in the lock error, so one string in a row both
  // picks the slot to poison and forms the expected message. A name not listed here poisons
  // nothing.
  void poison_section(const std::string& section) {
    if (section == "prefs.audio") poison(prefs_.audio);
    if (section == "prefs.models") poison(prefs_.models);
    if (section == "prefs.general") poison(prefs_.general);
  }
  // A file that cannot be parsed is recorded as a failure and yields a null value, so a later at()
  // on it throws instead of comparing against nothing.
  Json saved() const {
    auto parsed = json::parse(testing::read_file(settings_file()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : Json();
  }
  std::vector<std::string> info_lines() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records())
      if (r.target == kSettingsTarget && r.level == core::LogLevel::Info) out.push_back(r.message);
    return out;
  }

  LlmEngineSlots engine_;
  FakeReselect reselect_;
};

// One setter with everything it should leave behind. The section is the first one it locks, and
// the log list is compared as a whole, so an empty list means that the setter must write no info
// line.
struct AsyncRow {
  const char* command;
  const char* section;
  std::function<core::TextResult<>(AsyncSettersTest&)> call;
  // The settings-file keys and their values after the call.
  std::vector<std::pair<const char*, Json>> stored;
  std::vector<std::string> log;
};

// Wraps a call so that it runs only when the row is used. Commas in the expression have to stay
// inside its parentheses, or the preprocessor would take them for further macro arguments.
#define CALL(expr) [](AsyncSettersTest & t) -> core::TextResult<> { return expr; }

// Shared by three tests: success, a poisoned section and a failed save. A row added here is
// therefore checked in all of them. The values sit at the edges on purpose, such as quotes inside
// an id, an empty level, the largest 32-bit unsigned delay, and 4096 layers that are stored as
// 200.
const std::vector<AsyncRow>& async_rows() {
  static const std::vector<AsyncRow> table = {
      {"set_default_meeting_pipeline", "prefs.general", CALL(set_default_meeting_pipeline(t.st(), "pipe \"1\"")),
       {{"default_meeting_pipeline_id", "pipe \"1\""}},
       {R"([SETTINGS] set_default_meeting_pipeline: Some("pipe \"1\""))"}},
      // The levels are stored as given, without validation.
      {"set_aec_tuning", "prefs.audio", CALL(set_aec_tuning(t.st(), "anything", "", true, true)),
       {{"aec_noise_suppression", "anything"},
        {"aec_echo_suppression", ""},
        {"aec_transient_suppressor", true},
        {"aec_high_pass_filter", true}},
       {"[SETTINGS] set_aec_tuning: ns=anything, es=, ts=true, hp=true"}},
      {"set_mixed_mode_enabled", "prefs.models", CALL(set_setting(t.st(), "set_mixed_mode_enabled", false)),
       {{"mixed_mode_enabled", false}}, {}},
      {"set_performance_setup_complete", "prefs.general", CALL(set_performance_setup_complete(t.st())),
       {{"has_completed_performance_setup", true}}, {"[SETTINGS] set_performance_setup_complete: true"}},
      // The key goes to the credential store, never into the file or the log; nor the host.
      {"set_cloud_config", "prefs.general", CALL(set_cloud_config(t.st(), "custom", kKey, "https://u:p@h/", "m-1")),
       {{"cloud_provider", "custom"}, {"cloud_api_key", ""}, {"cloud_hostname", "https://u:p@h/"}, {"cloud_model_id", "m-1"}},
       {"[SETTINGS] set_cloud_config: provider=custom, model=m-1"}},
      {"set_aec_mic_delay_ms", "prefs.audio", CALL(set_setting(t.st(), "set_aec_mic_delay_ms", 4294967295U)),
       {{"aec_mic_delay_ms", 4294967295U}}, {}},
      {"set_apple_locale", "prefs.models", CALL(t.locale("de-CH")), {{"apple_locale", "de-CH"}},
       {"[SETTINGS] set_apple_locale: de-CH"}},
      {"set_show_conference_window", "prefs.general", CALL(set_setting(t.st(), "set_show_conference_window", true)),
       {{"show_conference_window", true}}, {"[SETTINGS] set_show_conference_window: true"}},
      // The layer count is capped; the log shows it as received.
      {"set_llm_gpu_settings", "prefs.models", CALL(set_llm_gpu_settings(t.st(), t.engine(), true, 4096, "qwen3-4b")),
       {{"llm_gpu_offload", true}, {"llm_gpu_layers_per_model", Json{{"qwen3-4b", 200}}}},
       {"[SETTINGS] set_llm_gpu_settings: model_id=qwen3-4b, enabled=true, layers=4096"}},
  };
  return table;
}

TEST_F(AsyncSettersTest, EachSetterStoresLogsAndSaves) {
  for (const AsyncRow& row : async_rows()) {
    SCOPED_TRACE(row.command);
    reset();
    ASSERT_TRUE(row.call(*this));
    const Json file = saved();
    for (const auto& [key, value] : row.stored) EXPECT_EQ(file.at(key), value) << key;
    EXPECT_EQ(info_lines(), row.log);
    // Compared as a string_view so that the text counts and not the pointer. The file holds an
    // empty key for this row, so the store is the place where the real one has to turn up.
    if (std::string_view(row.command) == "set_cloud_config") {
      EXPECT_EQ(store_->read(state::kCloudApiKeyCredential).value(), std::optional<std::string>(kKey));
    }
    // Goes through every record, not just the info lines of the settings target, so the key would
    // be noticed at any level.
    for (const auto& r : log_.records()) EXPECT_EQ(r.message.find(kKey), std::string::npos) << r.message;
  }
}

// A store that refuses the key: the call that set the key says so; the setters after it
// answer their own outcome, their changes written.
TEST_F(AsyncSettersTest, TheKeysRefusalIsReportedByTheCallThatSetIt) {
  reset();
  store_->reachable = false;
  auto set = set_cloud_config(st_, "openai", kKey, "", "gpt");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Failed to store the cloud API key: " + testing::FakeCredentialStore::kUnreachable +
                             ". The key is kept for this run only.");
  // The store is still unreachable during these three calls. They succeed because the earlier
  // refusal is not reported a second time by a save that has nothing to do with the key.
  EXPECT_TRUE(set_aec_tuning(st_, "high", "low", true, true));
  EXPECT_TRUE(set_performance_setup_complete(st_));
  EXPECT_TRUE(set_setting(st_, "set_dictation_finals_only", true));
  const Json file = saved();
  EXPECT_EQ(file.at("aec_noise_suppression"), "high");
  EXPECT_EQ(file.at("dictation_finals_only"), true);
  // The refused key does not fall back into the file; it lives in memory only, as the error text
  // says.
  EXPECT_EQ(file.at("cloud_api_key"), "");
  store_->reachable = true;
}

TEST_F(AsyncSettersTest, APoisonedSectionChangesNothing) {
  for (const AsyncRow& row : async_rows()) {
    SCOPED_TRACE(row.command);
    reset();
    const std::string before = expected_file();
    poison_section(row.section);
    // The setter has to stop at the lock, before any save. With the folder removed by reset(), a
    // settings file found afterwards could only come from this call.
    EXPECT_EQ(row.call(*this).error(), std::string("Internal state lock poisoned: ") + row.section);
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(expected_file(), before);
  }
}

// A path component of settings.json is a regular file: the save fails with its text, the
// change stays in memory, and the next save that can write brings it to the file.
TEST_F(AsyncSettersTest, AFailedSaveKeepsTheChangeInMemory) {
  for (const AsyncRow& row : async_rows()) {
    SCOPED_TRACE(row.command);
    reset();
    // reset() has just removed the data folder, so its path is free for a plain file, and creating
    // the folder then fails. Once the file is gone, save_preferences writes what the setter left
    // in memory.
    testing::write_file(paths::app_data_dir(), "not a folder");
    const auto result = row.call(*this);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to create settings directory: ")) << result.error();
    fs::remove(paths::app_data_dir());
    ASSERT_TRUE(save_preferences(st_));
    const Json file = saved();
    for (const auto& [key, value] : row.stored) EXPECT_EQ(file.at(key), value) << key;
  }
}

TEST_F(AsyncSettersTest, ClearingTheDefaultMeetingPipeline) {
  ASSERT_TRUE(set_default_meeting_pipeline(st_, "p"));
  log_.sink().clear();
  ASSERT_TRUE(set_default_meeting_pipeline(st_, std::nullopt));
  // A cleared pipeline is written as JSON null, so the key stays in the file.
  EXPECT_EQ(saved().at("default_meeting_pipeline_id"), nullptr);
  EXPECT_EQ(info_lines(), std::vector<std::string>{"[SETTINGS] set_default_meeting_pipeline: None"});
}

TEST_F(AsyncSettersTest, GpuSettingsUnloadALoadedEngine) {
  // No engine: no unloading line, and an id outside the catalogue is stored all the same.
  ASSERT_TRUE(set_llm_gpu_settings(st_, engine_, false, 12, "not-in-catalogue"));
  EXPECT_EQ(info_lines(), std::vector<std::string>{
                              "[SETTINGS] set_llm_gpu_settings: model_id=not-in-catalogue, enabled=false, layers=12"});
  EXPECT_EQ(saved().at("llm_gpu_layers_per_model"), (Json{{"not-in-catalogue", 12}}));

  log_.sink().clear();
  // A weak pointer shows whether the engine was really destroyed. The strong one is moved into the
  // slot, so nothing in this test keeps the engine alive once the setter empties it.
  std::weak_ptr<llm::LlmEngine> loaded;
  {
    auto engine = testing::make_idle_llm_engine();
    loaded = engine;
    *core::lock_or_recover(engine_.engine) = std::move(engine);
    *core::lock_or_recover(engine_.loaded_model_id) = "qwen3-4b";
  }
  ASSERT_TRUE(set_llm_gpu_settings(st_, engine_, true, 200, "qwen3-4b"));
  EXPECT_TRUE(loaded.expired());
  EXPECT_FALSE(*core::lock_or_recover(engine_.loaded_model_id));
  EXPECT_EQ(info_lines(), (std::vector<std::string>{"[SETTINGS] set_llm_gpu_settings: model_id=qwen3-4b, enabled=true, layers=200",
                                                    "[SETTINGS] Unloading LLM engine (GPU settings changed)"}));
  // The counts are kept per model, so setting one leaves the entry of the other in place.
  EXPECT_EQ(saved().at("llm_gpu_layers_per_model"), (Json{{"not-in-catalogue", 12}, {"qwen3-4b", 200}}));

  // A poisoned engine slot: the settings are changed in memory and not saved.
  fs::remove(settings_file());
  // The order inside the setter shows here: the preferences change first, then the engine slot is
  // locked, and the save comes last. A failure in the middle leaves 7 in memory and no file, which
  // was removed above so that a new one would be noticed.
  poison(engine_.engine);
  EXPECT_EQ(set_llm_gpu_settings(st_, engine_, false, 7, "qwen3-4b").error(), "Internal state lock poisoned: llm_engine");
  EXPECT_EQ(core::lock_or_recover(prefs_.models)->llm_gpu_layers_per_model.at("qwen3-4b"), 7U);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(AsyncSettersTest, TheLocaleReselectsOnlyTheLocaleDependentModel) {
  // Neither an empty selection nor a model other than the locale-dependent one calls for a new
  // selection.
  for (const std::optional<std::string>& current : {std::optional<std::string>(), std::optional<std::string>("tolva-en")}) {
    *core::lock_or_recover(current_model_) = current;
    ASSERT_TRUE(locale("fr-FR"));
    EXPECT_TRUE(reselect_.asked.empty());
  }
  *core::lock_or_recover(current_model_) = std::string(kLocaleSpeechModel);
  ASSERT_TRUE(locale("it-IT"));
  EXPECT_EQ(reselect_.asked, std::vector<std::string>{"apple-speech"});
  EXPECT_EQ(saved().at("apple_locale"), "it-IT");

  // A failed selection is the answer; the locale stays in memory, unsaved.
  reselect_.answer = std::unexpected(std::string("Model not found: apple-speech"));
  EXPECT_EQ(locale("es-ES").error(), "Model not found: apple-speech");
  EXPECT_EQ(core::lock_or_recover(prefs_.models)->apple_locale, "es-ES");
  // The save follows the selection, so a failed selection leaves the file at the previous locale
  // although memory already holds the new one.
  EXPECT_EQ(saved().at("apple_locale"), "it-IT");

  // Throwing while the guard is held is what poisons the slot; leaving the block normally would
  // just unlock it. The fake would still answer with its own error, so the lock message below
  // shows that the current model is read before any selection.
  try {
    auto guard = current_model_.acquire();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(locale("en-GB").error(), "Internal state lock poisoned: current_model");
}

TEST_F(AsyncSettersTest, SoftphoneDetectionLooksOnlyWhileUndecided) {
  const fs::path folder = root_.roaming_app_data() / "Nuvrel5";
  fs::create_directories(folder);
  // The folder exists during both rounds, so the empty answer comes from the stored decision and
  // not from a failed search.
  for (const char* decided : {"enabled", "disabled"}) {
    core::lock_or_recover(prefs_.general)->nuvrel_integration = decided;
    log_.sink().clear();
    EXPECT_EQ(*trigger_nuvrel_detection(st_), std::nullopt);
    EXPECT_EQ(info_lines(), std::vector<std::string>{"[Nuvrel] Skipping detection (state=" + std::string(decided) + ")"});
  }
  core::lock_or_recover(prefs_.general)->nuvrel_integration = "unknown";
  log_.sink().clear();
  EXPECT_EQ(*trigger_nuvrel_detection(st_), folder.string());
  EXPECT_EQ(info_lines(), (std::vector<std::string>{"[Nuvrel] Checking for Nuvrel installation (state=unknown)...",
                                                    "[Nuvrel] Found Nuvrel at: " + folder.string()}));
  fs::remove(folder);
  EXPECT_EQ(*trigger_nuvrel_detection(st_), std::nullopt);
  EXPECT_EQ(info_lines().back(), "[Nuvrel] Nuvrel not found on this system");
  // Detection only reports what it finds. The stored state remains "unknown", so a later call
  // looks again.
  EXPECT_EQ(core::lock_or_recover(prefs_.general)->nuvrel_integration, "unknown");
  poison(prefs_.general);
  EXPECT_EQ(trigger_nuvrel_detection(st_).error(), "Internal state lock poisoned: prefs.general");
}

// Every profile name, with the download it asks for; the profile is stored in each case.
TEST_F(AsyncSettersTest, PerformanceProfiles) {
  const fs::path data = paths::app_data_dir();
  // Puts the model of the "advanced" profile on disk, which makes it the one local profile here
  // that asks for no download.
  testing::write_file(llm::llm_model_path(*llm::find_llm_model("qwen3-4b"), data), "gguf");
  const std::string none = R"({"needs_download":false,"model_id":null,"model_name":null,"model_size_mb":null})";
  // Some raw strings use the delimiter j because a model name such as "(Low)" ends in a bracket
  // followed by a quote, which would close a plain raw string too early.
  const std::pair<const char*, std::string> cases[] = {
      {"off", none},
      {"light",
       R"j({"needs_download":true,"model_id":"qwen3-0.6b","model_name":"Qwen3 0.6B Instruct (Low)","model_size_mb":397})j"},
      {"standard",
       R"({"needs_download":true,"model_id":"lfm2-2.6b-transcript","model_name":"LFM2 2.6B Transcript","model_size_mb":1800})"},
      {"advanced", none},  // its file is there
      {"maximum",
       R"j({"needs_download":true,"model_id":"qwen3-8b","model_name":"Qwen3 8B Instruct (Ultra)","model_size_mb":5030})j"},
      {"gemma-e2b",
       R"j({"needs_download":true,"model_id":"gemma-4-e2b","model_name":"Gemma 4 E2B Instruct (Light)","model_size_mb":2962})j"},
      {"gemma-e4b",
       R"({"needs_download":true,"model_id":"gemma-4-e4b","model_name":"Gemma 4 E4B Instruct","model_size_mb":4746})"},
      {"cloud", none},
  };
  for (const auto& [profile, expected] : cases) {
    SCOPED_TRACE(profile);
    log_.sink().clear();
    auto result = set_performance_profile(st_, profile, data);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*json::command_result(*result), expected);
    EXPECT_EQ(saved().at("performance_profile"), profile);
    const auto lines = info_lines();
    EXPECT_EQ(lines.front(), std::string("[SETTINGS] set_performance_profile: ") + profile);
    // A missing model does not refuse the profile: it is already saved, and a second log line
    // names what has to be downloaded. Without a download there is exactly one line.
    if (result->needs_download) {
      EXPECT_EQ(lines.back(), std::string("[SETTINGS] Profile '") + profile + "' requires model '" + *result->model_id +
                                  "' which is not downloaded");
    } else {
      EXPECT_EQ(lines.size(), 1U);
    }
  }
}

TEST_F(AsyncSettersTest, RefusedProfilesChangeNothing) {
  // Stores a valid profile first, so that the checks further down can tell an untouched value from
  // a default one.
  ASSERT_TRUE(set_performance_profile(st_, "cloud", paths::app_data_dir()));
  // Names have to match exactly: a capital letter or a trailing space is enough for a refusal.
  for (const char* refused : {"Light", "balanced", "none", "", "cloud "}) {
    EXPECT_EQ(set_performance_profile(st_, refused, paths::app_data_dir()).error(),
              std::string("Invalid profile: '") + refused +
                  "'. Must be off, light, standard, advanced, maximum, gemma-e2b, gemma-e4b, gemma-12b, or cloud.");
  }
  // A profile whose model no download can bring is not stored as one that needs nothing.
  EXPECT_EQ(set_performance_profile(st_, "gemma-12b", paths::app_data_dir()).error(),
            "Profile 'gemma-12b' is not available: its model 'gemma-4-12b' is not in the model catalogue and cannot be "
            "downloaded.");
  EXPECT_EQ(core::lock_or_recover(prefs_.general)->performance_profile, "cloud");
  EXPECT_EQ(saved().at("performance_profile"), "cloud");

  fs::remove(settings_file());
  // Writing a file below settings.json turns that path into a folder, so the settings can no
  // longer be written there. The new profile stays in memory all the same.
  testing::write_file(settings_file() / "x", "");
  auto failed = set_performance_profile(st_, "light", paths::app_data_dir());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to write settings file: ")) << failed.error();
  EXPECT_EQ(core::lock_or_recover(prefs_.general)->performance_profile, "light");

  poison(prefs_.general);
  EXPECT_EQ(set_performance_profile(st_, "off", paths::app_data_dir()).error(),
            "Internal state lock poisoned: prefs.general");
}

}  // namespace
}  // namespace kelvra::commands
