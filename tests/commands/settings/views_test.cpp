/*
 * Checks the views that read the preferences back out: the JSON map of all settings, the flat
 * string map for debugging, the recogniser parameter block and the report of the settings
 * self-test. The tests change sections of prefs_ in place under their locks, then read through a
 * SettingsState, which ties the preferences, the current model slot and a transcriber probe
 * together. Of these readers, the JSON map is the one shown to fail on a poisoned section. A lock
 * on prefs_ is held for one statement or one small block, so it is free again before a command
 * needs the same section.
 */
#include <cmath>
#include <fstream>
#include <latch>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "recognizers/transcriber.hpp"
#include "settings_commands_fixture.hpp"

namespace kelvra::commands {
namespace {

// Binary mode keeps the bytes as stored, since the comparison is exact. A file that cannot be
// opened yields an empty string, so the failure shows up in the comparison and not here.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(KELVRA_SETTINGS_GOLDEN) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SettingsCommandsTest, AllSettingsOfTheDefaultPreferences) {
  auto all = get_all_settings(st_);
  ASSERT_TRUE(all) << all.error();
  // The compact writer ends without a newline and the golden file has one, hence the added "\n".
  EXPECT_EQ(json::write_compact(*all) + "\n", golden("all_settings_default.json"));
  EXPECT_EQ(all->size(), 65U);
  // Each float with its shortest 32-bit text, as in the settings file.
  EXPECT_EQ(json::write_compact((*all)["rule1MinTrailingSilence"]), "2.4");
  EXPECT_EQ(json::write_compact((*all)["rule2MinTrailingSilence"]), "1.2");
  // 0.4 has no exact 32-bit form and widens to about 0.40000000596 as a double, so printing the
  // double would show that tail. The settings are fetched again because the first result was built
  // before this change.
  core::lock_or_recover(prefs_.vad)->vad_sensitivity = 0.4F;
  EXPECT_EQ(json::write_compact((*get_all_settings(st_))["vadSensitivity"]), "0.4") << "a value typed comes back as typed";
  EXPECT_EQ(json::write_compact((*all)["snrThreshold"]), "-65.0");
  EXPECT_EQ(json::write_compact((*all)["silenceThreshold"]), "100");
  EXPECT_EQ((*all)["defaultMeetingPipelineId"], nullptr);
  EXPECT_EQ((*all)["microphone"], "");
  EXPECT_EQ((*all)["model"], "");
}

TEST_F(SettingsCommandsTest, AllSettingsShowWhetherAKeyIsStoredButNeverTheKey) {
  {
    auto g = core::lock_or_recover(prefs_.general);
    g->cloud_api_key = "sk-secret-77";
    g->custom_prompts.clear();
  }
  {
    auto v = core::lock_or_recover(prefs_.vad);
    // NaN has no JSON form. The JSON view therefore gives null for it, while the debug view, made
    // of strings, can spell it out.
    v->snr_threshold_db = std::numeric_limits<float>::quiet_NaN();
    v->vad_sensitivity = 0.3F;
  }
  auto all = get_all_settings(st_);
  ASSERT_TRUE(all);
  const std::string text = json::write_compact(*all);
  EXPECT_EQ((*all)["hasCloudApiKey"], true);
  // The search runs over the whole text, so the key may not turn up under some other name either.
  EXPECT_EQ(text.find("sk-secret-77"), std::string::npos);
  EXPECT_EQ((*all)["snrThreshold"], nullptr);
  EXPECT_EQ(json::write_compact((*all)["vadSensitivity"]), "0.3");
  EXPECT_EQ((*all)["customPrompts"], "[]");
  EXPECT_EQ(debug_get_settings(st_).at("snr_threshold_db"), "NaN");
}

TEST_F(SettingsCommandsTest, APoisonedSectionFailsTheStrictReadOnly) {
  // Poisons one section only. The strict view gives up and names that section, while the debug
  // view still returns its 19 entries and the parameter block still reads the values inside the
  // poisoned section.
  poison(prefs_.models);
  auto all = get_all_settings(st_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Internal state lock poisoned: prefs.models");
  EXPECT_EQ(debug_get_settings(st_).size(), 19U);
  EXPECT_EQ(get_sherpa_params(st_).decoding_method, "modified_beam_search");
}

TEST_F(SettingsCommandsTest, RuntimeViewOfTheDefaultPreferences) {
  probe_.loaded = false;
  const std::map<std::string, std::string> expected = {
      {"vad_enabled", "false"},
      {"turn_detection_enabled", "false"},
      {"force_endpoint_reset", "false"},
      {"vad_threshold_ms", "100"},
      {"vad_sensitivity", "0.5"},
      {"vad_min_speech_duration", "0.25"},
      {"snr_enabled", "false"},
      {"snr_threshold_db", "-65"},
      {"current_model", "None"},
      {"apple_locale", "en-US"},
      {"enable_voice_io_dictation", "true"},
      {"enable_voice_io_meetings", "true"},
      {"enable_software_aec_dictation", "false"},
      {"enable_software_aec_meetings", "true"},
      {"current_shortcut", "Ctrl+Shift+Space"},
      {"selected_microphone", "None"},
      {"shortcuts", "[]"},
      {"voice_commands", std::string(records::kDefaultVoiceCommands)},
      {"transcriber_active", "false"},
  };
  // Comparing whole maps also catches a missing or an extra entry. Numbers are plainer here than
  // in the JSON view: the same threshold is "-65" here and "-65.0" there.
  EXPECT_EQ(debug_get_settings(st_), expected);

  // The view draws on three sources: the probe for transcriber_active, the model slot for
  // current_model and the preferences for the rest. Each is changed once to show that its entry
  // follows.
  probe_.loaded = true;
  *current_model_.acquire() = "en-small";
  core::lock_or_recover(prefs_.audio)->selected_microphone = "USB Mic";
  core::lock_or_recover(prefs_.vad)->snr_threshold_db = 3.0F;
  const auto view = debug_get_settings(st_);
  EXPECT_EQ(view.at("current_model"), "en-small");
  EXPECT_EQ(view.at("selected_microphone"), "USB Mic");
  EXPECT_EQ(view.at("snr_threshold_db"), "3");
  EXPECT_EQ(view.at("transcriber_active"), "true");
}

// The probe over the real slot: a transcriber that another thread holds counts as not active
// and gets no live change, and nobody waits for it.
TEST_F(SettingsCommandsTest, TheTranscriberSlotIsOnlyTried) {
  auto slot = core::make_shared_slot<std::shared_ptr<recognizers::Transcriber>>("transcriber");
  auto recognizer = std::make_shared<FakeRecognizer>();
  SlotTranscriberProbe probe(slot);
  SettingsState st{prefs_, current_model_, probe};

  EXPECT_EQ(debug_get_settings(st).at("transcriber_active"), "false");  // none loaded
  *slot->acquire() = std::make_shared<recognizers::Transcriber>(recognizers::ModelInfo{}, recognizer);
  // The probe looks into the slot on each call, so a transcriber put there after the probe was
  // built is seen at once.
  EXPECT_EQ(debug_get_settings(st).at("transcriber_active"), "true");
  ASSERT_TRUE(set_setting(st, "set_vad_threshold", 800U));
  // One setting reaches the recogniser under another name: set_vad_threshold 800 arrives as
  // set_silence_threshold_ms 800. This is the single live call, and the later counts of 1 refer to
  // it.
  EXPECT_EQ(recognizer->calls, std::vector<std::string>{"set_silence_threshold_ms 800"});

  // The first latch tells the test that the slot is really taken, the second tells the holder to
  // let go. Without the wait on held, the probe could run before the thread has the lock and find
  // the slot free.
  std::latch held(1), done(1);
  std::thread holder([&] {
    auto guard = slot->acquire();
    held.count_down();
    done.wait();
  });
  held.wait();
  // A transcriber is loaded, yet the answer is false because the slot is busy. Had this call or
  // the next waited for the slot, the test would hang, since done is counted down only after both.
  EXPECT_EQ(debug_get_settings(st).at("transcriber_active"), "false");
  ASSERT_TRUE(set_setting(st, "set_vad_threshold", 900U));
  done.count_down();
  holder.join();
  EXPECT_EQ(recognizer->calls.size(), 1U);
  // The preference is stored even though the live change was skipped, so success of set_setting
  // does not mean that the recogniser has the value.
  EXPECT_EQ(core::lock_or_recover(prefs_.vad)->vad_threshold_ms, 900U);

  // A poisoned slot is treated like a busy one: not active, no live call, and the setting still
  // succeeds.
  SettingsCommandsTest::poison(slot);
  EXPECT_EQ(debug_get_settings(st).at("transcriber_active"), "false");
  ASSERT_TRUE(set_setting(st, "set_vad_threshold", 1000U));
  EXPECT_EQ(recognizer->calls.size(), 1U);
}

TEST_F(SettingsCommandsTest, RecogniserParametersAsABlock) {
  records::StreamingParams p;
  p.decoding_method = "greedy_search";
  p.rule1_min_trailing_silence = 2.0F;
  p.hotwords_enabled = true;
  p.hotwords_bpe_model_path = "/m/bpe.model";
  set_sherpa_params(st_, p);
  // Comparing the JSON text covers every field that is written out, not just the four set above.
  EXPECT_EQ(json::to_compact(get_sherpa_params(st_)), json::to_compact(p));
  // Setting the block also saves the file at once, with no separate save call. The space after the
  // colon is that of the indented file format.
  EXPECT_NE(testing::read_file(settings_file()).find(R"("decoding_method": "greedy_search")"), std::string::npos);

  // A folder that cannot be written: the new values stay in memory, the failure is logged.
  ReadOnlyFolder folder(settings_file().parent_path());
  // The skip ends the test here, but the checks above have already run and still count.
  if (!folder.active()) GTEST_SKIP() << "no way to make a folder read-only here";
  p.max_active_paths = 12;
  set_sherpa_params(st_, p);
  EXPECT_EQ(get_sherpa_params(st_).max_active_paths, 12);
  // The caller's result is not looked at here, so the log is where the failed save shows. The
  // count is taken before save_preferences fails on the same folder.
  EXPECT_EQ(log_.matching("[SETTINGS] Failed to save Sherpa params: Failed to write settings file: ").size(), 1U);
  EXPECT_FALSE(save_preferences(st_));
}

TEST_F(SettingsCommandsTest, SelfTestPassesAndLeavesTheLiveSettingsAlone) {
  {
    auto v = core::lock_or_recover(prefs_.vad);
    // The default is false, so a self-test that reset the live section or left its toggle behind
    // would be noticed.
    v->vad_enabled = true;
  }
  // This short, one-line content differs from what a save writes, so any rewrite of the file would
  // change its bytes.
  testing::write_file(settings_file(), "{\"vad_enabled\": true}");
  const auto before = expected_file();

  const auto report = run_settings_tests(st_);

  EXPECT_EQ(report.total, 20U);
  EXPECT_EQ(report.passed, 20U);
  EXPECT_EQ(report.failed, 0U);
  // The order matters as well as the texts, since results are compared by index. Values appear
  // without trailing zeros, such as "3s" and "-40dB".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"VAD Enabled Toggle", "Successfully toggled VAD state"},
      {"VAD Threshold", "Set to 150ms"},
      {"VAD Sensitivity", "Set to 0.75"},
      {"Turn Detection Toggle", "Successfully toggled"},
      {"Force Endpoint Reset", "Successfully toggled"},
      {"Decoding Method", "Set to modified_beam_search"},
      {"Enable Endpoint", "Successfully toggled"},
      {"Rule 1 Trailing Silence", "Set to 3s"},
      {"Max Active Paths", "Set to 8"},
      {"SNR Enabled Toggle", "Successfully toggled"},
      {"SNR Threshold", "Set to -40dB"},
      {"VoiceIO Dictation Toggle", "Successfully toggled"},
      {"Convert Numbers Toggle", "Successfully toggled"},
      {"Hotwords Enabled Toggle", "Successfully toggled"},
      {"Hotwords Score", "Set to 2.5"},
      {"Shortcuts JSON", "Stored JSON correctly"},
      {"Voice Commands JSON", "Stored JSON correctly"},
      {"Selected Microphone", "Set device name correctly"},
      {"Linux Audio Method", "Set to pipewire"},
      {"Persistence Round-Trip", "Save and load successful"},
  };
  // Stops the test on a wrong size, because the loop below would otherwise index past the end of
  // the results.
  ASSERT_EQ(report.results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.results[i].name, expected[i].first);
    EXPECT_EQ(report.results[i].message, expected[i].second) << expected[i].first;
    EXPECT_TRUE(report.results[i].passed) << expected[i].first;
  }
  EXPECT_EQ(log_.matching("[Settings Tests] Completed: ").at(0).message,
            "[Settings Tests] Completed: 20/20 passed, 0 failed");
  // The first 40 characters reach just into the results key, which pins the order of the counts
  // without repeating all the results.
  EXPECT_EQ(json::to_compact(report).substr(0, 40), R"({"total":20,"passed":20,"failed":0,"resu)");

  // The sections are as they were, settings.json is untouched, and no test file is left.
  EXPECT_EQ(expected_file(), before);
  EXPECT_TRUE(core::lock_or_recover(prefs_.vad)->vad_enabled);
  // The self-test does set a device name, as its "Selected Microphone" entry says, so an empty
  // value here shows that the name did not reach prefs_.
  EXPECT_FALSE(core::lock_or_recover(prefs_.audio)->selected_microphone);
  EXPECT_EQ(testing::read_file(settings_file()), "{\"vad_enabled\": true}");
  // The round-trip test saves to disk, so a leftover file of its own would show up in this
  // listing.
  EXPECT_EQ(testing::entry_names(settings_file().parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsCommandsTest, SelfTestReportsAFailedSave) {
  ReadOnlyFolder folder(settings_file().parent_path());
  if (!folder.active()) GTEST_SKIP() << "no way to make a folder read-only here";
  const auto report = run_settings_tests(st_);
  EXPECT_EQ(report.total, 20U);
  // Only the last of the 20 tests depends on writing a file. The other 19 pass in a read-only
  // folder, which gives 19 passed and 1 failed.
  EXPECT_EQ(report.passed, 19U);
  EXPECT_EQ(report.failed, 1U);
  const auto& last = report.results.back();
  EXPECT_EQ(last.name, "Persistence Round-Trip");
  EXPECT_FALSE(last.passed);
  // Only the start is compared, because the rest carries the reason of the failed write.
  EXPECT_TRUE(last.message.starts_with("Save failed: Failed to write settings file: ")) << last.message;
  EXPECT_EQ(log_.matching("[Settings Tests] Completed: ").at(0).message,
            "[Settings Tests] Completed: 19/20 passed, 1 failed");
}

}  // namespace
}  // namespace kelvra::commands
