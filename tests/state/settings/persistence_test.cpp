#include "state/persistence.hpp"

#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "platform/time_limited_credential_store.hpp"
#include "state/preferences.hpp"
#include "settings_fixture.hpp"

namespace kelvra::state {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::entry_names;
using kelvra::testing::read_file;
using kelvra::testing::write_file;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(KELVRA_SETTINGS_GOLDEN) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has_quarantined(const fs::path& folder) {
  for (const auto& name : entry_names(folder))
    if (name.starts_with("settings.json.corrupted.")) return true;
  return false;
}

TEST_F(SettingsTest, PathIsInTheDataFolder) {
  EXPECT_EQ(path(), root_.local_app_data() / "com.nuvrel.kelvra" / "settings.json");
}

// What each kind of file gives at start-up: its record, or the defaults with the file moved
// aside, or the defaults with nothing there to move.
TEST_F(SettingsTest, LoadOutcomes) {
  enum class Outcome { Record, DefaultsQuarantined, DefaultsNothingMoved };
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nothing: no file; "<dir>": a folder of that name
    Outcome outcome;
    std::string log;  // the start of the record's line, after the path where the line has one
    bool vad_enabled = false;
  };
  const std::string utf16("\xFF\xFE{\0}\0", 6);
  const Case cases[] = {
      {"no file", std::nullopt, Outcome::DefaultsNothingMoved, "[Persistence] No settings file at "},
      {"one key", R"({"vad_enabled": true})", Outcome::Record, "[Persistence] Loaded settings from ", true},
      {"no keys", "{}", Outcome::Record, "[Persistence] Loaded settings from "},
      {"wrong type", R"({"vad_enabled": "yes"})", Outcome::DefaultsQuarantined,
       "[Persistence] Failed to parse settings (22 bytes): "},
      {"a second value", R"({"vad_enabled": true} {})", Outcome::DefaultsQuarantined,
       "[Persistence] Failed to parse settings (24 bytes): "},
      {"duplicate key", R"({"vad_enabled": true, "vad_enabled": false})", Outcome::DefaultsQuarantined,
       "[Persistence] Failed to parse settings ("},
      {"a string", R"("settings")", Outcome::DefaultsQuarantined, "[Persistence] Failed to parse settings ("},
      {"a number", "42", Outcome::DefaultsQuarantined, "[Persistence] Failed to parse settings ("},
      {"an array", "[true, true]", Outcome::DefaultsQuarantined, "[Persistence] Failed to parse settings (12 bytes): "},
      {"empty file", "", Outcome::DefaultsQuarantined, "[Persistence] Failed to parse settings (0 bytes): "},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF{}", Outcome::DefaultsQuarantined,
       "[Persistence] Failed to parse settings (5 bytes): "},
      // Not read at all, but not absent either: kept aside, never overwritten by a save.
      {"UTF-16", utf16, Outcome::DefaultsQuarantined, "[Persistence] Failed to read settings file at "},
      {"a folder", "<dir>", Outcome::DefaultsQuarantined, "[Persistence] Failed to read settings file at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.sink().clear();
    std::error_code ec;
    fs::remove_all(path().parent_path(), ec);
    if (c.bytes && *c.bytes == "<dir>") {
      fs::create_directories(path());
    } else if (c.bytes) {
      write_file(path(), *c.bytes);
    }

    const auto s = load_settings(path());

    EXPECT_EQ(s.vad_enabled, c.vad_enabled);
    // A file without the key turns end-of-turn detection on; the default record has it off.
    EXPECT_EQ(s.turn_detection_enabled, c.outcome == Outcome::Record);
    EXPECT_FALSE(s.has_completed_performance_setup);
    EXPECT_EQ(has_quarantined(path().parent_path()), c.outcome == Outcome::DefaultsQuarantined);
    if (c.outcome == Outcome::DefaultsQuarantined) {
      EXPECT_FALSE(fs::exists(path()));
      EXPECT_EQ(log_.matching("[State] Quarantined corrupted ").size(), 1U);
    }
    if (!c.bytes) {
      EXPECT_FALSE(fs::exists(path().parent_path()));  // nothing created
    }
    const auto lines = log_.matching(c.log);
    ASSERT_EQ(lines.size(), 1U);
    if (c.log.ends_with(" at ") || c.log.ends_with(" from ")) {
      EXPECT_EQ(lines[0].message.substr(c.log.size(), path().string().size()), path().string());
    }
    EXPECT_EQ(lines[0].target, kPersistenceTarget);
    EXPECT_EQ(lines[0].level, c.outcome == Outcome::DefaultsQuarantined ? core::LogLevel::Error : core::LogLevel::Info);
  }
  // The exact lines of the two plain outcomes.
  log_.sink().clear();
  write_file(path(), R"({"vad_enabled": true})");
  (void)load_settings(path());
  EXPECT_EQ(log_.matching("[Persistence]")[0].message,
            "[Persistence] Loaded settings from " + path().string() + " (21 bytes)");
  fs::remove(path());
  log_.sink().clear();
  (void)load_settings(path());
  EXPECT_EQ(log_.matching("[Persistence]")[0].message,
            "[Persistence] No settings file at " + path().string() + ". Using defaults.");
}

TEST_F(SettingsTest, AFloatBeyondTheRangeCostsOnlyItsOwnKey) {
  write_file(path(), R"({"vad_enabled": true, "vad_sensitivity": 1e39, "current_shortcut": "Alt+D"})");
  const auto s = load_settings(path());
  EXPECT_TRUE(s.vad_enabled);
  EXPECT_EQ(s.current_shortcut, "Alt+D");
  EXPECT_EQ(s.vad_sensitivity, 0.5F);
  EXPECT_FALSE(has_quarantined(path().parent_path()));
  const auto lines = log_.matching("[Persistence] Setting vad_sensitivity ");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, core::LogLevel::Warn);
}

TEST_F(SettingsTest, ParseFailureLineEndsWithTheQuarantineNote) {
  write_file(path(), R"({"vad_enabled": "yes"})");
  (void)load_settings(path());
  const auto line = log_.matching("[Persistence] Failed to parse settings")[0].message;
  EXPECT_TRUE(line.ends_with(". Quarantining and using defaults.")) << line;
}

TEST_F(SettingsTest, SavingTheDefaultRecordWritesTheGoldenFileAndReadsBack) {
  const fs::path nested = root_.root() / "a" / "b" / "settings.json";  // folders that do not exist yet
  ASSERT_TRUE(save_settings(records::default_persistent_settings(), nested));
  EXPECT_EQ(read_file(nested), golden("settings_default.json"));
  EXPECT_EQ(log_.matching("[Persistence] Saved settings to ")[0].message,
            "[Persistence] Saved settings to " + nested.string() + " (" + std::to_string(read_file(nested).size()) +
                " bytes)");

  const auto loaded = load_settings(nested);
  EXPECT_EQ(json::to_compact(loaded), json::to_compact(records::default_persistent_settings()));
  EXPECT_FALSE(loaded.turn_detection_enabled);
}

TEST_F(SettingsTest, SaveFailuresNameTheirStep) {
  // The data folder's place is taken by a file: neither the folder nor the file can be made.
  write_file(path().parent_path(), "not a folder");
  auto saved = save_settings(records::default_persistent_settings(), path());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create settings directory: ")) << saved.error();

  fs::remove(path().parent_path());
  fs::create_directories(path());  // a folder where the file goes
  saved = save_settings(records::default_persistent_settings(), path());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to write settings file: ")) << saved.error();
}

TEST_F(SettingsTest, AKeyInTheFileMovesIntoTheStoreAndLeavesTheFileAtOnce) {
  const std::string key = "sk-plain-4242";
  write_file(path(), R"({"cloud_provider": "anthropic", "cloud_api_key": ")" + key + R"("})");

  const auto s = load_settings(path());

  EXPECT_EQ(s.cloud_api_key, key);
  EXPECT_EQ(s.cloud_provider, "anthropic");
  EXPECT_EQ(store().items.at(std::string(kCloudApiKeyCredential)), key);
  const std::string text = read_file(path());
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_NE(text.find(R"("cloud_api_key": "")"), std::string::npos);
  EXPECT_NE(text.find(R"("cloud_provider": "anthropic")"), std::string::npos);
  expect_not_logged(key);

  // The next start reads it from the store.
  const auto again = load_settings(path());
  EXPECT_EQ(again.cloud_api_key, key);
  EXPECT_EQ(store().writes, 1);
}

// The rewrite that takes the key out of an older file must not cost that file's older keys:
// they reach the file in their migrated places and stay there at the next start.
TEST_F(SettingsTest, TheKeyRewriteKeepsTheMigratedOlderKeys) {
  write_file(path(), R"({"llm_gpu_layers": 20, "check_for_nuvrel": false, "performance_profile": "balanced",)"
                     R"( "cloud_api_key": "sk-older-file"})");
  (void)load_settings(path());
  const auto second = preferences_from_settings(load_settings(path()));

  EXPECT_EQ(second.models.llm_gpu_layers_per_model,
            (std::map<std::string, std::uint32_t>{
                {"qwen3-4b", 20}, {"lfm2-2.6b-transcript", 20}, {"translategemma-4b-it-q4", 20}}));
  EXPECT_EQ(second.general.nuvrel_integration, "disabled");
  EXPECT_EQ(second.general.performance_profile, "light");
  EXPECT_EQ(second.general.cloud_api_key, "sk-older-file");
  const std::string text = read_file(path());
  EXPECT_NE(text.find(R"("nuvrel_integration": "disabled")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("performance_profile": "light")"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-older-file"), std::string::npos);
  // Migrated once: the second start found nothing left to rename.
  EXPECT_EQ(log_.matching("[Preferences] Migrating performance_profile: ").size(), 1U);
}

// A damaged file is set aside, but never with a key in the clear that the store could take.
TEST_F(SettingsTest, ADamagedFileGivesItsKeyToTheStoreBeforeItIsSetAside) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"a wrong type", R"({"vad_enabled": "yes", "cloud_api_key": "sk-dam\u0061ged"})"},
      {"not JSON at all", R"({"cloud_api_key" : "sk-damaged", "vad_enabled": tru)"},
      {"the key twice", R"({"cloud_api_key": "sk-damaged", "cloud_api_key": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(path().parent_path(), ec);
    store().items.clear();
    install_credential_store(std::shared_ptr<platform::CredentialStore>(&store(), [](auto*) {}));
    write_file(path(), c.text);

    const auto s = load_settings(path());

    EXPECT_EQ(s.cloud_api_key, "sk-damaged");
    EXPECT_FALSE(s.vad_enabled);
    EXPECT_EQ(store().items.at(std::string(kCloudApiKeyCredential)), "sk-damaged");
    EXPECT_FALSE(fs::exists(path()));
    bool seen = false;
    for (const auto& name : entry_names(path().parent_path())) {
      if (!name.starts_with("settings.json.corrupted.")) continue;
      seen = true;
      const std::string kept = read_file(path().parent_path() / name);
      EXPECT_EQ(kept.find("sk-dam"), std::string::npos) << kept;
      EXPECT_NE(kept.find(R"("cloud_api_key")"), std::string::npos) << kept;
    }
    EXPECT_TRUE(seen);
  }

  // No store to take it: the copy keeps the key (there is no other), and this run has it.
  fs::remove_all(path().parent_path());
  store().reachable = false;
  write_file(path(), R"({"vad_enabled": "yes", "cloud_api_key": "sk-only-copy"})");
  EXPECT_EQ(load_settings(path()).cloud_api_key, "sk-only-copy");
  for (const auto& name : entry_names(path().parent_path())) {
    EXPECT_NE(read_file(path().parent_path() / name).find("sk-only-copy"), std::string::npos);
  }
}

TEST_F(SettingsTest, SavingKeepsTheStoreInLineWithTheRecord) {
  auto s = records::default_persistent_settings();
  s.cloud_api_key = "sk-new";
  ASSERT_TRUE(save_settings(s, path()));
  EXPECT_EQ(store().items.at(std::string(kCloudApiKeyCredential)), "sk-new");
  EXPECT_EQ(read_file(path()).find("sk-new"), std::string::npos);
  // An unchanged key is not written again; an emptied one is removed.
  ASSERT_TRUE(save_settings(s, path()));
  EXPECT_EQ(store().writes, 1);
  s.cloud_api_key.clear();
  ASSERT_TRUE(save_settings(s, path()));
  EXPECT_TRUE(store().items.empty());
  expect_not_logged("sk-new");
}

TEST_F(SettingsTest, AStoreThatDoesNotAnswerNeverCostsTheKey) {
  const std::string key = "sk-kept-in-memory";
  store().reachable = false;
  write_file(path(), R"({"cloud_api_key": ")" + key + R"("})");

  // The key stays in the record for this run, and the file is left as it was: there is no
  // other copy of the key yet.
  auto s = load_settings(path());
  EXPECT_EQ(s.cloud_api_key, key);
  EXPECT_NE(read_file(path()).find(key), std::string::npos);
  EXPECT_EQ(log_.matching("[Persistence] Failed to store the cloud API key in the credential store: " +
                          testing::FakeCredentialStore::kUnreachable)
                .size(),
            1U);

  // A save writes the file without the key and tells the caller that the key is not kept.
  auto saved = save_settings(s, path());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to store the cloud API key: " + testing::FakeCredentialStore::kUnreachable +
                               ". The key is kept for this run only.");
  EXPECT_EQ(read_file(path()).find(key), std::string::npos);
  expect_not_logged(key);

  // Once the store answers, the next save keeps it there.
  store().reachable = true;
  ASSERT_TRUE(save_settings(s, path()));
  EXPECT_EQ(store().items.at(std::string(kCloudApiKeyCredential)), key);
}

// The save that brought the key reports its refusal; the saves after it report their own
// outcome: their changes were written.
TEST_F(SettingsTest, ARefusedKeyIsReportedOnceByTheSaveThatBroughtIt) {
  store().reachable = false;
  auto s = records::default_persistent_settings();
  s.cloud_api_key = "sk-refused";
  auto first = save_settings(s, path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Failed to store the cloud API key: " + testing::FakeCredentialStore::kUnreachable +
                               ". The key is kept for this run only.");

  s.vad_enabled = true;
  auto later = save_settings(s, path());
  EXPECT_TRUE(later) << later.error();
  EXPECT_NE(read_file(path()).find(R"("vad_enabled": true)"), std::string::npos) << read_file(path());
  EXPECT_EQ(log_.matching("[Persistence] Failed to store the cloud API key in the credential store: ").size(), 1U);

  // Another key is a change of its own, reported by the save that brings it.
  s.cloud_api_key = "sk-other";
  EXPECT_FALSE(save_settings(s, path()));
  EXPECT_TRUE(save_settings(s, path()));
  // The store is still asked: once it answers, the key lands there.
  store().reachable = true;
  ASSERT_TRUE(save_settings(s, path()));
  EXPECT_EQ(store().items.at(std::string(kCloudApiKeyCredential)), "sk-other");
  expect_not_logged("sk-refused");
}

TEST_F(SettingsTest, AKeyThatCouldNotBeReadIsNotRemovedByTheNextSave) {
  store().items[std::string(kCloudApiKeyCredential)] = "sk-stored";
  store().reachable = false;
  auto s = load_settings(path());
  EXPECT_EQ(s.cloud_api_key, "");
  EXPECT_EQ(log_.matching("[Persistence] Failed to read the cloud API key from the credential store: ").size(), 1U);

  store().reachable = true;
  ASSERT_TRUE(save_settings(s, path()));
  EXPECT_EQ(store().items.at(std::string(kCloudApiKeyCredential)), "sk-stored");
  EXPECT_EQ(store().removes, 0);
}

// A store that answers only when released, as the Secret Service does while it waits for the
// user to unlock the keyring.
class PromptingStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view) override {
    wait();
    return std::optional<std::string>("sk-behind-the-prompt");
  }
  std::expected<void, std::string> write(std::string_view, std::string_view) override {
    wait();
    return {};
  }
  std::expected<void, std::string> remove(std::string_view) override {
    wait();
    return {};
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    ++calls_;
    cv_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
};

// Start-up runs on the main thread: a store that waits for the user costs at most 2 s, the key
// stays unavailable for the run with a warning, and nothing is written to the file. Other
// threads wait for the answer.
TEST_F(SettingsTest, AStoreThatWaitsForTheUserHoldsUpTheMainThreadAtMostTwoSeconds) {
  auto prompting = std::make_shared<PromptingStore>();
  const auto previous = install_credential_store(prompting);
  // Without a limit the load would wait for the user. The checks below need the first call
  // still waiting, however slowly the machine runs them: the watchdog ends the wait only once
  // they are done, or after a minute should the load never come back.
  std::promise<void> checked;
  std::thread watchdog([prompting, done = checked.get_future()] {
    done.wait_for(std::chrono::minutes(1));
    prompting->release();
  });

  const auto started = std::chrono::steady_clock::now();
  auto s = load_settings(path());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(s.cloud_api_key, "");
  EXPECT_EQ(log_.matching("[Persistence] Failed to read the cloud API key from the credential store: " +
                          std::string(platform::kCredentialStoreNoAnswer) + ". Going on without it.")
                .size(),
            1U);
  EXPECT_FALSE(fs::exists(path()));

  // While the first call still waits, the next one answers at once and asks nothing.
  write_file(path(), R"({"cloud_api_key": "sk-plain"})");
  const auto again = std::chrono::steady_clock::now();
  s = load_settings(path());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(1000));
  EXPECT_EQ(s.cloud_api_key, "sk-plain") << "kept in memory for the run";
  EXPECT_EQ(read_file(path()), R"({"cloud_api_key": "sk-plain"})");
  EXPECT_EQ(prompting->calls(), 1);
  checked.set_value();

  // Off the main thread the store is waited for.
  prompting->release();
  watchdog.join();
  fs::remove(path());
  std::string key;
  std::thread([&] { key = load_settings(path()).cloud_api_key; }).join();
  EXPECT_EQ(key, "sk-behind-the-prompt");
  install_credential_store(previous);
}

// Start-up asks for the key before it builds the toolkit. The load takes that answer, waiting
// only for what is left of it, and asks the store nothing more.
TEST_F(SettingsTest, TheLoadTakesTheKeyReadAhead) {
  auto prompting = std::make_shared<PromptingStore>();
  const auto previous = install_credential_store(prompting);
  read_credential_ahead();
  std::thread answer([prompting] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    prompting->release();
  });
  EXPECT_EQ(load_settings(path()).cloud_api_key, "sk-behind-the-prompt");
  answer.join();
  EXPECT_EQ(prompting->calls(), 1);
  install_credential_store(previous);
}

// An answer read ahead is dropped by a save that changes the key: the load reads the new one.
TEST_F(SettingsTest, ASaveDropsTheKeyReadAhead) {
  store().items[std::string(kCloudApiKeyCredential)] = "sk-old";
  read_credential_ahead();
  while (store().reads_so_far() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto s = records::default_persistent_settings();
  s.cloud_api_key = "sk-new";
  ASSERT_TRUE(save_settings(s, path()));
  EXPECT_EQ(load_settings(path()).cloud_api_key, "sk-new");
  EXPECT_EQ(store().reads_so_far(), 2);
}

}  // namespace
}  // namespace kelvra::state
