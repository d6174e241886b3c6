/*
 * Runs a table of settings setters through three scenarios: a healthy section, a poisoned section
 * lock and a settings folder that refuses writes. A row carries its own call and its own way to
 * read the stored field back as text, so the loops compare plain strings and know nothing of the
 * single setting. The rows share one test object, so reset() puts fresh defaults, an empty log and
 * no settings folder in place before each of them. Separate tests cover what the table has no room
 * for: a busy or empty transcriber slot, refused values, the getters, the quoting of logged lists
 * and the URL opener.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "settings_commands_fixture.hpp"

namespace kelvra::commands {
namespace {

// Both poison() and lock_name() switch over this, so a new section needs a case in each.
enum class Section { Vad, Audio, Models, General };

// The table fills this by position, so a field added in the middle shifts the values of the
// existing rows.
struct Row {
  // Used only to label failures. The setting that is really changed is named inside the call, so
  // the two have to be kept in step by hand.
  const char* command;
  // Must be the section the setter writes and the field reader locks, because the poisoning test
  // breaks this one and expects its lock name in the message.
  Section section;
  // Chooses which half of the assertions applies: true when the setter hands its failure back,
  // false when the failure can be seen only in the log.
  bool strict;
  // The call; a strict setter's error text, or nothing.
  std::function<std::optional<std::string>(const SettingsState&)> call;
  // The field(s) written, as text, read leniently.
  std::function<std::string(const state::Preferences&)> field;
  // Has to differ from the default value, or the first table test fails the row.
  std::string expected;
  std::string log;           // the info record written first ("" for none)
  std::string live;          // what reaches the running recogniser ("" for nothing)
  std::string failure_name;  // lenient: the name in "[SETTINGS] Failed to save <name>: ..."
};

// Turns a result round: success becomes nothing and a failure becomes its text, so a test can
// compare it with one string.
std::optional<std::string> strict(core::TextResult<> r) { return r ? std::nullopt : std::optional<std::string>(r.error()); }
// Drops whatever the call produced and reports no error, which gives lenient setters the same
// signature as strict ones in the table.
template <class F>
std::optional<std::string> lenient(F&& f) {
  f();
  return std::nullopt;
}

// The expression is written in terms of v, the guard declared inside the lambda, so a function
// could not take its place. The result is copied into a string while the lock is still held.
// Reading through lock_or_recover also works on a poisoned section, which the poisoning test
// relies on. A comma in the expression must sit inside parentheses, as it does in the fmt::join
// call.
#define VAD(expr) [](const state::Preferences& p) { auto v = core::lock_or_recover(p.vad); return std::string(expr); }
#define AUDIO(expr) [](const state::Preferences& p) { auto a = core::lock_or_recover(p.audio); return std::string(expr); }
#define MODELS(expr) [](const state::Preferences& p) { auto m = core::lock_or_recover(p.models); return std::string(expr); }
#define GENERAL(expr) [](const state::Preferences& p) { auto g = core::lock_or_recover(p.general); return std::string(expr); }

// Spelled out because std::to_string would turn a bool into "1" or "0".
std::string b(bool v) { return v ? "true" : "false"; }
// Takes 64 bits so that the largest 32-bit setting, 4294967295, passes through unchanged.
std::string n(std::uint64_t v) { return std::to_string(v); }

// Built on the first call and then shared by the table tests, so a row must keep no state between
// calls. Several values are chosen for what must survive or vanish: the list "en,de,en" keeps its
// duplicate, the path " /m/x.onnx " keeps its outer spaces, a padding of 0 is accepted, and the
// unknown key "x" of a custom prompt is gone when the prompts are serialised again.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"set_shortcuts", Section::General, true, [](auto& st) { return strict(set_setting(st, "set_shortcuts", "[x]")); },
       GENERAL(g->shortcuts), "[x]", "[MAIN] set_shortcuts: [x]", "", ""},
      {"set_wake_words", Section::General, true, [](auto& st) { return strict(set_setting(st, "set_wake_words", "[w]")); },
       GENERAL(g->wake_words), "[w]", "[MAIN] set_wake_words: [w]", "", ""},
      {"set_voice_commands", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_voice_commands", R"({"insertDate":false})")); },
       GENERAL(g->voice_commands), R"({"insertDate":false})", R"([MAIN] set_voice_commands: {"insertDate":false})", "", ""},
      {"set_vad_enabled", Section::Vad, true, [](auto& st) { return strict(set_setting(st, "set_vad_enabled", true)); },
       VAD(b(v->vad_enabled)), "true", "[MAIN] set_vad_enabled: Setting VAD enabled to true",
       "set_vad_endpointing true", ""},
      {"set_snr_settings", Section::Vad, true, [](auto& st) { return strict(set_snr_settings(st, true, -40.5F)); },
       VAD(b(v->snr_enabled) + " " + display_f32(v->snr_threshold_db)), "true -40.5",
       "DEBUG: set_snr_settings command received. Enabled: true, Threshold: -40.5", "", ""},
      {"set_vad_threshold", Section::Vad, true, [](auto& st) { return strict(set_setting(st, "set_vad_threshold", 800U)); },
       VAD(n(v->vad_threshold_ms)), "800", "[MAIN] set_vad_threshold: 800 ms", "set_silence_threshold_ms 800", ""},
      {"set_vad_sensitivity", Section::Vad, true, [](auto& st) { return strict(set_setting(st, "set_vad_sensitivity", -0.75F)); },
       VAD(display_f32(v->vad_sensitivity)), "-0.75", "[MAIN] set_vad_sensitivity: -0.75", "", ""},
      {"set_vad_min_speech_duration", Section::Vad, true,
       [](auto& st) { return strict(set_setting(st, "set_vad_min_speech_duration", 0.5F)); }, VAD(display_f32(v->vad_min_speech_duration)),
       "0.5", "[MAIN] set_vad_min_speech_duration: 0.5", "set_min_speech_duration 0.5", ""},
      {"set_vad_silence_padding", Section::Vad, true, [](auto& st) { return strict(set_setting(st, "set_vad_silence_padding", 0U)); },
       VAD(n(v->vad_silence_padding_ms)), "0", "[MAIN] set_vad_silence_padding: 0ms", "set_silence_padding_ms 0", ""},
      {"set_turn_detection_enabled", Section::Models, true,
       [](auto& st) { return strict(set_setting(st, "set_turn_detection_enabled", true)); }, MODELS(b(m->turn_detection_enabled)),
       "true", "[MAIN] set_turn_detection_enabled: true", "set_turn_detection true", ""},
      {"set_force_endpoint_reset", Section::Models, true,
       [](auto& st) { return strict(set_setting(st, "set_force_endpoint_reset", true)); }, MODELS(b(m->force_endpoint_reset)), "true",
       "[MAIN] set_force_endpoint_reset: true", "set_forced_reset true", ""},
      {"set_inference_batch_size_ms", Section::Models, true,
       [](auto& st) { return strict(set_setting(st, "set_inference_batch_size_ms", 4294967295U)); },
       MODELS(n(m->inference_batch_size_ms)), "4294967295", "[MAIN] set_inference_batch_size_ms: 4294967295", "", ""},
      {"set_asr_idle_timeout_minutes", Section::Models, true,
       [](auto& st) { return strict(set_setting(st, "set_asr_idle_timeout_minutes", 15U)); }, MODELS(n(m->asr_idle_timeout_minutes)),
       "15", "[MAIN] set_asr_idle_timeout_minutes: 15", "", ""},
      {"set_llm_idle_timeout_minutes", Section::Models, true,
       [](auto& st) { return strict(set_setting(st, "set_llm_idle_timeout_minutes", 30U)); }, MODELS(n(m->llm_idle_timeout_minutes)),
       "30", "[MAIN] set_llm_idle_timeout_minutes: 30", "", ""},
      {"set_unload_vad_on_idle", Section::Models, true, [](auto& st) { return strict(set_setting(st, "set_unload_vad_on_idle", false)); },
       MODELS(b(m->unload_vad_on_idle)), "false", "[MAIN] set_unload_vad_on_idle: false", "", ""},
      {"set_lazy_onnx_loading", Section::Models, true, [](auto& st) { return strict(set_setting(st, "set_lazy_onnx_loading", false)); },
       MODELS(b(m->lazy_onnx_loading)), "false", "[MAIN] set_lazy_onnx_loading: false (requires restart)", "", ""},
      {"set_recording_format", Section::Audio, true, [](auto& st) { return strict(set_setting(st, "set_recording_format", "mono")); },
       AUDIO(a->recording_format), "mono", "[MAIN] set_recording_format: mono", "", ""},
      {"set_first_run_completed", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_first_run_completed", true)); }, GENERAL(b(g->first_run_completed)), "true",
       "[MAIN] set_first_run_completed: true", "", ""},
      {"set_supported_languages", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_supported_languages", std::vector<std::string>{"en", "de", "en"})); },
       GENERAL(fmt::format("{}", fmt::join(g->supported_languages, ","))), "en,de,en",
       R"([MAIN] set_supported_languages: ["en", "de", "en"])", "", ""},
      {"set_translation_languages", Section::General, true,
       [](auto& st) { return strict(set_translation_languages(st, "en", "de")); },
       GENERAL(g->translation_source_language + ">" + g->translation_target_language), "en>de",
       "[MAIN] set_translation_languages: source=en, target=de", "", ""},
      {"set_nuvrel_integration", Section::General, true,
       [](auto& st) { return strict(set_nuvrel_integration(st, "disabled")); }, GENERAL(g->nuvrel_integration),
       "disabled", "[Nuvrel] Setting nuvrel_integration = disabled", "", ""},
      {"set_dictation_finals_only", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_dictation_finals_only", true)); }, GENERAL(b(g->dictation_finals_only)),
       "true", "[SETTINGS] set_dictation_finals_only: true", "", ""},
      {"set_use_offline_model_for_file_upload", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_use_offline_model_for_file_upload", true)); },
       GENERAL(b(g->use_offline_model_for_file_upload)), "true",
       "[SETTINGS] set_use_offline_model_for_file_upload: true", "", ""},
      {"set_use_offline_model_for_watch_folders", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_use_offline_model_for_watch_folders", true)); },
       GENERAL(b(g->use_offline_model_for_watch_folders)), "true",
       "[SETTINGS] set_use_offline_model_for_watch_folders: true", "", ""},
      {"set_use_offline_model_for_meetings", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_use_offline_model_for_meetings", true)); },
       GENERAL(b(g->use_offline_model_for_meetings)), "true", "[SETTINGS] set_use_offline_model_for_meetings: true",
       "", ""},
      {"set_offline_model_path_override", Section::General, true,
       [](auto& st) { return strict(set_setting(st, "set_offline_model_path_override", " /m/x.onnx ")); },
       GENERAL(g->offline_model_path_override), " /m/x.onnx ", "[SETTINGS] set_offline_model_path_override:  /m/x.onnx ",
       "", ""},
      {"set_custom_prompts", Section::General, true,
       [](auto& st) { return strict(set_custom_prompts(st, R"([{"id":"a","name":"A","template":"t {{text}}","x":1}])")); },
       GENERAL(records::serialize_custom_prompts(g->custom_prompts)), R"([{"id":"a","name":"A","template":"t {{text}}"}])",
       "", "", ""},
      {"set_convert_numbers_enabled", Section::Models, false,
       [](auto& st) { return lenient([&] { (void)set_setting(st, "set_convert_numbers_enabled", true); }); },
       MODELS(b(m->convert_numbers_enabled)), "true", "[MAIN] set_convert_numbers_enabled: true", "",
       "convert_numbers_enabled"},
      {"set_enable_audio_recording", Section::Audio, false,
       [](auto& st) { return lenient([&] { (void)set_setting(st, "set_enable_audio_recording", false); }); },
       AUDIO(b(a->enable_audio_recording)), "false", "[MAIN] set_enable_audio_recording: false", "", "audio_recording"},
      {"set_enable_voice_io_dictation", Section::Audio, false,
       [](auto& st) { return lenient([&] { (void)set_setting(st, "set_enable_voice_io_dictation", false); }); },
       AUDIO(b(a->enable_voice_io_dictation)), "false", "[MAIN] set_enable_voice_io_dictation: false", "",
       "voice_io_dictation"},
      {"set_enable_voice_io_meetings", Section::Audio, false,
       [](auto& st) { return lenient([&] { (void)set_setting(st, "set_enable_voice_io_meetings", false); }); },
       AUDIO(b(a->enable_voice_io_meetings)), "false",
       "[MAIN] set_enable_voice_io_meetings: false (DEPRECATED - VoiceIO hardcoded OFF for UTS)", "",
       "voice_io_meetings"},
      {"set_enable_software_aec_dictation", Section::Audio, false,
       [](auto& st) { return lenient([&] { (void)set_setting(st, "set_enable_software_aec_dictation", true); }); },
       AUDIO(b(a->enable_software_aec_dictation)), "true", "[MAIN] set_enable_software_aec_dictation: true", "",
       "software_aec_dictation"},
      {"set_enable_software_aec_meetings", Section::Audio, false,
       [](auto& st) { return lenient([&] { (void)set_setting(st, "set_enable_software_aec_meetings", false); }); },
       AUDIO(b(a->enable_software_aec_meetings)), "false", "[MAIN] set_enable_software_aec_meetings: false", "",
       "software_aec_meetings"},
      {"set_linux_audio_capture_method", Section::Audio, false,
       [](auto& st) { return lenient([&] { (void)set_setting(st, "set_linux_audio_capture_method", "pipewire"); }); },
       AUDIO(a->linux_audio_capture_method), "pipewire", "[MAIN] set_linux_audio_capture_method: pipewire", "",
       "linux_audio_capture_method"},
      {"set_sherpa_params", Section::Models, false,
       [](auto& st) {
         // Only two fields are changed, so the remaining values in the expected log record are the
         // defaults of this type. The field reader joins the two changed ones without a separator:
         // 8 and a "b" give 8a "b".
         records::StreamingParams p;
         p.max_active_paths = 8;
         // The quotes test the escaping: the log record must show them as \" while the stored text
         // keeps them plain.
         p.hotwords_list = "a \"b\"";
         return lenient([&] { set_sherpa_params(st, p); });
       },
       MODELS(n(static_cast<std::uint64_t>(m->max_active_paths)) + m->hotwords_list), "8a \"b\"",
       R"([MAIN] set_sherpa_params: StreamingParams { decoding_method: "modified_beam_search", enable_endpoint: true, )"
       R"(rule1_min_trailing_silence: 2.4, rule2_min_trailing_silence: 1.2, rule3_min_utterance_length: 20.0, )"
       R"(max_active_paths: 8, hotwords_score: 1.5, hotwords_enabled: false, hotwords_list: "a \"b\"", )"
       R"(hotwords_mode: "cjkchar", hotwords_bpe_model_path: "" })",
       "", "Sherpa params"},
  };
  return table;
}

class SettersTest : public SettingsCommandsTest {
 protected:
  // Hides the base class template of the same name, hence the qualified calls; an unqualified one
  // would find only this overload and not compile. The next row gets unpoisoned slots because
  // reset() builds new preferences.
  void poison(Section s) {
    switch (s) {
      case Section::Vad: SettingsCommandsTest::poison(prefs_.vad); break;
      case Section::Audio: SettingsCommandsTest::poison(prefs_.audio); break;
      case Section::Models: SettingsCommandsTest::poison(prefs_.models); break;
      case Section::General: SettingsCommandsTest::poison(prefs_.general); break;
    }
  }
  // The name by which the setters and getters report the lock, as in "Internal state lock
  // poisoned: prefs.vad".
  static std::string lock_name(Section s) {
    switch (s) {
      case Section::Vad: return "prefs.vad";
      case Section::Audio: return "prefs.audio";
      case Section::Models: return "prefs.models";
      case Section::General: return "prefs.general";
    }
    // No named section gets here; the line gives the function a value on every path.
    return {};
  }
  // Without this, a stored value, a poisoned lock, a recorded call or a saved file from one row
  // would decide the outcome of the next.
  void reset() {
    // New slots are made instead of writing defaults into the old ones, which may be poisoned.
    prefs_ = state::make_preferences(state::preferences_from_defaults());
    // Keeps both on the same slots: the setters go through st_, while the field readers and the
    // expected file go through prefs_.
    st_.prefs = prefs_;
    probe_.recognizer.calls.clear();
    log_.sink().clear();
    // With an error code the removal reports a failure there instead of throwing. A folder that
    // does not exist yet is no error, so the first row passes too.
    std::error_code ec;
    std::filesystem::remove_all(settings_file().parent_path(), ec);
  }
};

// Each setter stores its value, logs its record first, passes the value to a loaded
// recogniser where it has a live effect, and saves the whole record.
TEST_F(SettersTest, EachSetterStoresLogsAppliesAndSaves) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.command);
    reset();
    const std::string before = row.field(prefs_);
    // Guards the table itself: if the default already equalled the expected text, a setter that
    // stored nothing would still pass.
    EXPECT_NE(before, row.expected);
    EXPECT_EQ(row.call(st_), std::nullopt);
    EXPECT_EQ(row.field(prefs_), row.expected);
    const auto records = log_.records();
    // The custom prompts row is the one with an empty log text. Only info records under the
    // settings target are ruled out for it; other levels and targets may appear.
    if (row.log.empty()) {
      for (const auto& r : records) EXPECT_FALSE(r.target == kSettingsTarget && r.level == core::LogLevel::Info) << r.message;
    } else {
      // Stops the test here, since front() on an empty list is undefined.
      ASSERT_FALSE(records.empty());
      // Later records are allowed, but the setter's own must come before them.
      EXPECT_EQ(records.front().message, row.log);
      EXPECT_EQ(records.front().target, kSettingsTarget);
      EXPECT_EQ(records.front().level, core::LogLevel::Info);
    }
    // The whole list is compared, so a second call fails as much as a missing one. For
    // set_vad_threshold it must be exactly one entry, "set_silence_threshold_ms 800"; for a row
    // with no live effect it must be empty.
    EXPECT_EQ(probe_.recognizer.calls, row.live.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.live});
    // Compares the complete file with the current sections, so a save that wrote only the changed
    // field would fail.
    EXPECT_EQ(testing::read_file(settings_file()), expected_file());
  }
}

// A strict setter refuses a poisoned section and changes and saves nothing; a lenient one
// logs the poisoned lock and goes on.
TEST_F(SettersTest, PoisonedSection) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.command);
    reset();
    // Has to follow reset(), which would otherwise replace the poisoned slot with a new one.
    poison(row.section);
    const std::string before = row.field(prefs_);
    log_.sink().clear();
    const auto result = row.call(st_);
    if (row.strict) {
      EXPECT_EQ(result, "Internal state lock poisoned: " + lock_name(row.section));
      EXPECT_EQ(row.field(prefs_), before);
      // reset() removed the whole folder, so a file found here could only come from this call.
      EXPECT_FALSE(std::filesystem::exists(settings_file()));
      EXPECT_TRUE(probe_.recognizer.calls.empty());
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_EQ(row.field(prefs_), row.expected);
      EXPECT_FALSE(log_.matching("[WARN] Mutex '" + lock_name(row.section) + "' was poisoned").empty());
    }
  }
}

// With a settings folder that cannot be written, a strict setter replies with the save's
// error text and a lenient one logs it under its own name; both keep the new value.
TEST_F(SettersTest, SaveFailsOnAReadOnlyFolder) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.command);
    reset();
    // Lives for one pass of the loop: its destructor makes the folder writable again before the
    // next reset() tries to remove it.
    ReadOnlyFolder folder(settings_file().parent_path());
    // The skip leaves the whole test, not just this row. It happens for root where the immutable
    // flag can't be set.
    if (!folder.active()) GTEST_SKIP() << "no way to make a folder read-only here";
    // A trial save fetches the error text, whose end depends on the system, so that the setter's
    // text can be compared in full instead of by its prefix.
    const auto save_error = state::persist_preferences(prefs_);
    // Calling error() on a result that holds a value is undefined, so the test must stop if the
    // save succeeded.
    ASSERT_FALSE(save_error);
    EXPECT_TRUE(save_error.error().starts_with("Failed to write settings file: ")) << save_error.error();
    // Drops what the trial save may have logged; the count of one below then belongs to the setter
    // alone.
    log_.sink().clear();

    const auto result = row.call(st_);
    EXPECT_EQ(row.field(prefs_), row.expected);
    if (row.strict) {
      EXPECT_EQ(result, save_error.error());
    } else {
      EXPECT_EQ(result, std::nullopt);
      // The name differs from the command: set_enable_audio_recording logs "[SETTINGS] Failed to
      // save audio_recording: " and then the reason.
      const auto lines = log_.matching("[SETTINGS] Failed to save " + row.failure_name + ": ");
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(lines[0].message, "[SETTINGS] Failed to save " + row.failure_name + ": " + save_error.error());
      EXPECT_EQ(lines[0].level, core::LogLevel::Error);
    }
  }
}

// The first setter meets a held slot and the second a free but empty one. Both must still succeed,
// because reaching the recogniser is optional while storing and saving are not.
TEST_F(SettersTest, LiveEffectsNeedAFreeSlotWithATranscriber) {
  probe_.busy = true;
  ASSERT_TRUE(set_setting(st_, "set_vad_threshold", 800U));
  probe_.busy = false;
  probe_.loaded = false;
  ASSERT_TRUE(set_setting(st_, "set_vad_enabled", true));
  EXPECT_TRUE(probe_.recognizer.calls.empty());
  EXPECT_EQ(core::lock_or_recover(prefs_.vad)->vad_threshold_ms, 800U);
  // The last save came from set_vad_enabled, yet the threshold of 800 must still be in the file,
  // since the whole record is written each time.
  EXPECT_NE(testing::read_file(settings_file()).find("\"vad_threshold_ms\": 800"), std::string::npos);
}

TEST_F(SettersTest, RefusedValuesChangeNothing) {
  // The capital letter is the point: "enabled" is accepted, and the match is case-sensitive.
  auto r = set_nuvrel_integration(st_, "Enabled");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid nuvrel_integration value: 'Enabled'. Must be unknown, enabled, or disabled.");
  EXPECT_EQ(core::lock_or_recover(prefs_.general)->nuvrel_integration, "unknown");
  // An empty log shows that the value is checked before the info record is written.
  EXPECT_TRUE(log_.records().empty());

  const auto prompts_before = *get_custom_prompts(st_);
  // Three ways to fail: valid JSON that is not an array, text that is not JSON, and a prompt
  // without its template.
  for (const char* bad : {"{}", "not json", R"([{"id":"a","name":"A"}])"}) {
    SCOPED_TRACE(bad);
    r = set_custom_prompts(st_, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to parse prompts JSON: ")) << r.error();
    // Something must follow the prefix, so the reason for the failure is not lost.
    EXPECT_GT(r.error().size(), std::string_view("Failed to parse prompts JSON: ").size());
  }
  EXPECT_EQ(*get_custom_prompts(st_), prompts_before);
  // Covers the refused integration value above as well as the three prompt texts.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // An empty array is a valid list of no prompts, unlike the empty object refused above.
  ASSERT_TRUE(set_custom_prompts(st_, "[]"));
  EXPECT_EQ(*get_custom_prompts(st_), "[]");
}

TEST_F(SettersTest, GettersAndAddingALanguage) {
  EXPECT_EQ(*get_shortcuts(st_), "[]");
  EXPECT_EQ(*get_wake_words(st_), records::kDefaultWakeWords);
  auto gpu = get_llm_gpu_settings(st_);
  ASSERT_TRUE(gpu);
  EXPECT_FALSE(gpu->enabled);
  EXPECT_TRUE(gpu->layers_per_model.empty());

  ASSERT_TRUE(set_setting(st_, "set_supported_languages", std::vector<std::string>{"en", "de"}));
  log_.sink().clear();
  // A language already in the list is skipped without a log record. set_supported_languages makes
  // no such check and stores a duplicate as given.
  add_supported_language(prefs_, "de");
  EXPECT_TRUE(log_.records().empty());
  // A new language goes to the end, so the existing order is kept: en, de, then fr.
  add_supported_language(prefs_, "fr");
  EXPECT_EQ(core::lock_or_recover(prefs_.general)->supported_languages, (std::vector<std::string>{"en", "de", "fr"}));
  EXPECT_EQ(log_.records().at(0).message, "[SETTINGS] Adding fr to supported languages");

  // The getters are strict like most setters: they return the lock error and do not recover the
  // value. Three of them read the general section and the GPU settings come from the models
  // section, so the two are poisoned in turn.
  poison(Section::General);
  EXPECT_EQ(get_shortcuts(st_).error(), "Internal state lock poisoned: prefs.general");
  EXPECT_EQ(get_wake_words(st_).error(), "Internal state lock poisoned: prefs.general");
  EXPECT_EQ(get_custom_prompts(st_).error(), "Internal state lock poisoned: prefs.general");
  poison(Section::Models);
  EXPECT_EQ(get_llm_gpu_settings(st_).error(), "Internal state lock poisoned: prefs.models");
}

// The language codes are logged in the one quoted form of every log line: NUL as \0, DEL and
// the C1 controls escaped, a broken byte as the replacement character.
TEST_F(SettersTest, LoggedListsQuoteTheirTextsAsEveryLogLineDoes) {
  reset();
  // The explicit length 3 keeps the text from ending at its NUL. The bytes C2 85 are the UTF-8
  // form of the control U+0085, and FF can't occur in valid UTF-8.
  ASSERT_TRUE(set_setting(st_, "set_supported_languages",
                          std::vector<std::string>{std::string("e\0n", 3), "d\x7f\xC2\x85", "x\xFF"}));
  ASSERT_FALSE(log_.records().empty());
  // The bytes EF BF BD are the replacement character U+FFFD in UTF-8, standing where FF was.
  EXPECT_EQ(log_.records().front().message,
            "[MAIN] set_supported_languages: [\"e\\0n\", \"d\\u{7f}\\u{85}\", \"x\xEF\xBF\xBD\"]");
}

// Only web and mail addresses reach the desktop's handler; anything else could start a
// program or open a local file.
TEST(OpenUrl, OnlyWebAndMailAddressesAreOpened) {
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.com/help", true}, {"HTTP://example.com", true},  {"mailto:help@example.com", true},
      {"file:///etc/passwd", false},      {"/usr/bin/xterm", false},     {"javascript:alert(1)", false},
      {"", false},                        {"ssh://host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> asked;
    // Takes the place of the desktop's handler and notes what it was asked to open, so nothing is
    // launched.
    const UrlOpen open = [&](std::string_view u) -> std::expected<void, std::string> {
      asked.emplace_back(u);
      return {};
    };
    const auto done = open_url(open, c.url);
    EXPECT_EQ(done.has_value(), c.opened);
    // An error alone is not enough: a refused address must never reach the handler.
    EXPECT_EQ(asked.size(), c.opened ? 1U : 0U);
    if (!c.opened) {
      EXPECT_TRUE(done.error().starts_with("Failed to open URL: ")) << done.error();
    }
  }
  // A failure in the handler gets the same prefix as a refusal, followed by the handler's own
  // reason.
  const UrlOpen failing = [](std::string_view) -> std::expected<void, std::string> { return std::unexpected("no handler"); };
  EXPECT_EQ(open_url(failing, "https://example.com").error(), "Failed to open URL: no handler");
}

}  // namespace
}  // namespace kelvra::commands
