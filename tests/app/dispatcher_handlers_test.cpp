// Every settings, history, transcript and AI-panel command through the dispatcher, once with a
// valid payload and once on each failure path, against a fresh data root; and the settings
// commands that do more than store a value (onboarding, the global shortcut, open_folder).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "automation/pipeline_store.hpp"
#include "dispatcher_fixture.hpp"
#include "records/pipeline.hpp"
#include "support/poisoned_slot.hpp"
#include "support/unavailable_job_runner.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "transcript_fixture.hpp"
#include "window-shell/shortcut.hpp"

namespace kelvra::app {
namespace {

namespace fs = std::filesystem;

// Calls commands by name with their arguments as JSON text, then checks the JSON answer and what
// the call left behind: settings.json, files, history entries, events, opened folders and
// registered shortcuts. Most tests hand a table of these rows to run, which plays them in order
// against one application state, so a later row can read what an earlier one stored. Failures are
// provoked from outside the commands, by a file placed where a folder is needed, by poisoned slots
// or by arguments that must be refused. Strict commands answer such a failure with an error, while
// lenient ones log it and carry on.
struct Row {
  std::string command;
  std::string args;
  bool ok;
  // The exact answer; empty: any answer of the right kind (its content is the bodies' tests').
  std::string answer;
};

// Adds to the base fixture what the tables need: a row player, paths in the recordings folder,
// JSON quoting, a ready history entry and a way to poison a slot.
class DispatcherHandlers : public DispatcherFixture {
 protected:
  // Uses non-fatal checks, so one wrong row does not hide the results of those after it. It does
  // not undo anything between rows: moving a row can change the answers of others.
  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      auto r = call(row.command, row.args);
      EXPECT_EQ(r.ok, row.ok) << row.command << " " << row.args << " -> " << r.json;
      if (!row.answer.empty()) {
        EXPECT_EQ(r.json, row.answer) << row.command << " " << row.args;
      }
    }
  }
  fs::path recordings() const { return paths::app_paths().recordings_dir; }
  std::string rec(const std::string& name) const { return (recordings() / name).string(); }
  // Turns text into a JSON string literal, quotes and escapes included. It serves to put a path
  // into an argument object, and to expect an answer that is itself a string holding JSON: [] is
  // answered as "[]" with its quotes.
  static std::string quoted(const std::string& s) { return json::write_compact(nlohmann::json(s)); }

  // An entry with a recording and, when asked, its diarized transcript and word timings.
  void seed(const std::string& id, bool diarized) {
    // The recording has the same name for every id, so all entries seeded in a test share one
    // file, and the transcript files next to it share the stem "talk".
    testing::write_file(rec("talk.ogg"), "opus");
    records::HistoryItem item;
    item.id = id;
    item.timestamp = "2025-01-02T03:04:05Z";
    item.text = "Hello there.";
    item.preview = "Hello there....";
    item.type = "meeting";
    item.audio_paths = std::vector<std::string>{rec("talk.ogg")};
    // Without this part the entry has audio but no transcript, which is the case the speaker
    // commands must refuse. The word timings are written beside the transcript but not listed in
    // the entry's artifact paths.
    if (diarized) {
      testing::write_file(rec("talk.diarized.json"), commands::fixture::kDiarized);
      testing::write_file(rec("talk.word-timestamps.json"), commands::fixture::kWordTimestamps);
      item.artifact_paths = std::vector<std::string>{rec("talk.diarized.json")};
    }
    // Goes straight to the store rather than through the dispatcher. A failure here leaves only
    // this helper, and the calling test runs on.
    ASSERT_TRUE(state::history_add_item(*state_->history_store->acquire(), item));
  }

  // A template because the settings sections and the history store keep different types in their
  // slots.
  template <class T>
  static void poison(const core::SharedSlot<T>& slot) { testing::poison(slot); }
};

TEST_F(DispatcherHandlers, SettingsCommandsAnswerAValidCall) {
  const std::string sherpa =
      R"({"params": {"decoding_method": "greedy_search", "enable_endpoint": true, "rule1_min_trailing_silence": 2,
          "rule2_min_trailing_silence": 1, "rule3_min_utterance_length": 20, "max_active_paths": 4,
          "hotwords_score": 1.5, "hotwords_enabled": false, "hotwords_list": "", "hotwords_mode": "cjkchar",
          "hotwords_bpe_model_path": ""}})";
  // The order of the rows matters where a getter follows its setter. check_first_run answers true
  // at the top and false once set_first_run_completed has run; the wake words and prompts come
  // back as the same text that was stored, wrapped in a JSON string. A setter that succeeds
  // answers null.
  run({
      {"check_first_run", "{}", true, "true"},
      {"get_all_settings", "{}", true, ""},
      {"debug_get_settings", "{}", true, ""},
      {"get_sherpa_params", "{}", true, ""},
      {"get_llm_gpu_settings", "{}", true, R"({"enabled":false,"layers_per_model":{}})"},
      {"get_shortcuts", "{}", true, ""},
      {"get_wake_words", "{}", true, ""},
      {"run_settings_tests", "{}", true, ""},
      {"save_preferences", "{}", true, "null"},
      {"set_vad_enabled", R"({"enabled": true})", true, "null"},
      {"set_vad_threshold", R"({"thresholdMs": 0})", true, "null"},
      {"set_vad_sensitivity", R"({"sensitivity": 0.75})", true, "null"},
      {"set_vad_min_speech_duration", R"({"duration": 0.25})", true, "null"},
      {"set_vad_silence_padding", R"({"paddingMs": 300})", true, "null"},
      {"set_snr_settings", R"({"enabled": true, "threshold": 12.5})", true, "null"},
      {"set_turn_detection_enabled", R"({"enabled": true})", true, "null"},
      {"set_force_endpoint_reset", R"({"enabled": true})", true, "null"},
      {"set_inference_batch_size_ms", R"({"sizeMs": 250})", true, "null"},
      {"set_asr_idle_timeout_minutes", R"({"minutes": 7})", true, "null"},
      {"set_llm_idle_timeout_minutes", R"({"minutes": 8})", true, "null"},
      {"set_unload_vad_on_idle", R"({"enabled": true})", true, "null"},
      {"set_lazy_onnx_loading", R"({"enabled": true})", true, "null"},
      {"set_recording_format", R"({"format": "wav"})", true, "null"},
      {"set_wake_words", R"({"wakeWords": "[{\"trigger\":\"hey\",\"action\":\"go\"}]"})", true, "null"},
      {"get_wake_words", "{}", true, quoted(R"([{"trigger":"hey","action":"go"}])")},
      {"set_first_run_completed", R"({"completed": true})", true, "null"},
      {"check_first_run", "{}", true, "false"},
      {"set_supported_languages", R"({"languages": ["en", "de"]})", true, "null"},
      {"set_custom_prompts", R"({"prompts": "[]"})", true, "null"},
      {"get_custom_prompts", "{}", true, quoted("[]")},
      {"set_dictation_finals_only", R"({"enabled": true})", true, "null"},
      {"set_offline_model_path_override", R"({"path": "/models/x"})", true, "null"},
      {"set_nuvrel_integration", R"({"value": "enabled"})", true, "null"},
      {"set_global_shortcut", R"({"shortcut": "Ctrl+Alt+D"})", true, "null"},
      {"complete_onboarding", "{}", true, "null"},
      {"set_sherpa_params", sherpa, true, "null"},
      {"set_convert_numbers_enabled", R"({"enabled": true})", true, "null"},
      {"set_enable_audio_recording", R"({"enabled": true})", true, "null"},
      {"set_enable_voice_io_dictation", R"({"enabled": true})", true, "null"},
      {"set_enable_voice_io_meetings", R"({"enabled": true})", true, "null"},
      {"set_enable_software_aec_dictation", R"({"enabled": true})", true, "null"},
      {"set_enable_software_aec_meetings", R"({"enabled": true})", true, "null"},
      {"set_linux_audio_capture_method", R"({"method": "pipewire"})", true, "null"},
      {"log_model_operation", R"({"level": "info", "message": "from the page"})", true, "null"},
      {"get_storage_paths", "{}", true,
       R"({"recordings_dir":)" + quoted(recordings().string()) + R"(,"cache_dir":)" +
           quoted((data() / "cache").string()) + R"(,"models_dir":)" + quoted((data() / "models").string()) + "}"},
      {"get_cache_dir", "{}", true, quoted((data() / "cache" / "waveform").string())},
      {"open_folder", R"({"path": )" + quoted((data() / "models" / "asr").string()) + "}", true, "null"},
  });
  // Asking for the cache folder also creates it, so the path in the answer can be used at once.
  EXPECT_TRUE(fs::is_directory(data() / "cache" / "waveform"));
  // The shell was asked to open one folder, with the path as the caller gave it.
  EXPECT_EQ(shell_->opened(), std::vector<std::string>{(data() / "models" / "asr").string()});

  // Every setter above reached settings.json.
  const auto settings = json::parse(settings_json()).value();
  // Zero is a value like any other: it must be saved as 0 and not be taken for "not set".
  EXPECT_EQ(settings["vad_threshold_ms"], 0);
  EXPECT_EQ(settings["vad_silence_padding_ms"], 300);
  EXPECT_EQ(settings["recording_format"], "wav");
  EXPECT_EQ(settings["current_shortcut"], "Ctrl+Alt+D");
  // The sherpa values arrive nested under "params" but are saved at the top level of the file.
  EXPECT_EQ(settings["decoding_method"], "greedy_search");
  EXPECT_EQ(settings["linux_audio_capture_method"], "pipewire");
  EXPECT_EQ(settings["nuvrel_integration"], "enabled");
  // The all-settings answer tells whether a key is stored, never the key.
  const auto all = json::parse(call("get_all_settings").json).value();
  EXPECT_TRUE(all.contains("hasCloudApiKey"));
  EXPECT_FALSE(all.contains("cloudApiKey"));
  // The page sees the threshold under another name than the file: vad_threshold_ms there,
  // silenceThreshold here, both 0 from the same call.
  EXPECT_EQ(all["silenceThreshold"], 0);
}

TEST_F(DispatcherHandlers, SettingsCommandsAnswerTheirFailures) {
  // With a plain file at this path, no folder can be created below it. That makes both
  // get_cache_dir and open_folder fail, though their arguments are valid.
  testing::write_file(data() / "cache", "a file where the cache folder goes");
  // "Enabled" differs from an accepted value only in its capital letter, so the comparison is
  // case-sensitive. Rows with an empty answer check only that the call fails; their texts are
  // compared below.
  run({
      {"set_custom_prompts", R"({"prompts": "not json"})", false, ""},
      {"set_nuvrel_integration", R"({"value": "Enabled"})", false,
       error_text("Invalid nuvrel_integration value: 'Enabled'. Must be unknown, enabled, or disabled.")},
      {"get_cache_dir", "{}", false, ""},
      {"open_folder", R"({"path": )" + quoted((data() / "cache" / "inside").string()) + "}", false, ""},
  });
  // Only the start of these messages is fixed, because the rest depends on the cause that is
  // reported. The calls are simply made again, as a refused one changes nothing.
  EXPECT_TRUE(call("set_custom_prompts", R"({"prompts": "not json"})").json.starts_with("\"Failed to parse prompts JSON: "));
  EXPECT_TRUE(call("get_cache_dir").json.starts_with("\"Failed to create cache directory: "));
  EXPECT_TRUE(call("open_folder", R"({"path": )" + quoted((data() / "cache" / "inside").string()) + "}")
                  .json.starts_with("\"Failed to create directory: "));
  EXPECT_FALSE(fs::exists(data() / "settings.json")) << "a refused setter saves nothing";
  // The folder could not be created, so the shell must not have been asked to open it.
  EXPECT_TRUE(shell_->opened().empty());
}

TEST_F(DispatcherHandlers, AFailedSaveIsAnsweredByStrictSettersAndOnlyLoggedByLenientOnes) {
  // A file where the data folder goes: settings.json cannot be written.
  fs::create_directories(data().parent_path());
  testing::write_file(data(), "not a folder");
  // These commands pass the save error on to the page. The wording is not checked, only that the
  // call fails with something other than null.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"save_preferences", "{}"},
           {"set_vad_threshold", R"({"thresholdMs": 150})"},
           {"set_shortcuts", R"({"shortcuts": "[]"})"},
           {"complete_onboarding", R"({"initialLanguage": "de"})"}}) {
    auto r = call(command, args);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_NE(r.json, "null") << command;
  }
  // The same failed save, but here the caller gets a normal answer and the log holds the only
  // trace of it, exactly once.
  EXPECT_EQ(call("set_enable_audio_recording", R"({"enabled": true})").json, "null");
  EXPECT_EQ(log_.matching("[SETTINGS] Failed to save audio_recording: ").size(), 1u);
  // The changes stay in effect in memory.
  const auto all = json::parse(call("get_all_settings").json).value();
  // The setter changes the value in memory first and does not take it back when the save fails:
  // 150 came from the call that was answered with an error.
  EXPECT_EQ(all["silenceThreshold"], 150);
  // complete_onboarding failed to save as well, yet for this session the first run counts as done.
  EXPECT_EQ(call("check_first_run").json, "false");
}

TEST_F(DispatcherHandlers, PoisonedSectionsStopStrictCommandsAndNotLenientOnes) {
  // All four sections are poisoned before the first call, so each strict command below meets at
  // least one of them.
  poison(state_->prefs_vad);
  poison(state_->prefs_audio);
  poison(state_->prefs_models);
  poison(state_->prefs_general);
  // Builds the full expected answer from a section name, so that a row also checks which section
  // the command stumbled over.
  const auto poisoned = [](const char* name) { return error_text(std::string("Internal state lock poisoned: ") + name); };
  // The arguments are valid throughout, which leaves the poisoned section as the only reason to
  // fail. get_all_settings names prefs.vad although all four are poisoned: the answer carries one
  // section, not a list.
  run({
      {"get_all_settings", "{}", false, poisoned("prefs.vad")},
      {"get_llm_gpu_settings", "{}", false, poisoned("prefs.models")},
      {"get_shortcuts", "{}", false, poisoned("prefs.general")},
      {"get_wake_words", "{}", false, poisoned("prefs.general")},
      {"get_custom_prompts", "{}", false, poisoned("prefs.general")},
      {"set_vad_enabled", R"({"enabled": true})", false, poisoned("prefs.vad")},
      {"set_vad_threshold", R"({"thresholdMs": 1})", false, poisoned("prefs.vad")},
      {"set_vad_sensitivity", R"({"sensitivity": 1})", false, poisoned("prefs.vad")},
      {"set_vad_min_speech_duration", R"({"duration": 1})", false, poisoned("prefs.vad")},
      {"set_vad_silence_padding", R"({"paddingMs": 1})", false, poisoned("prefs.vad")},
      {"set_snr_settings", R"({"enabled": true, "threshold": 1})", false, poisoned("prefs.vad")},
      {"set_turn_detection_enabled", R"({"enabled": true})", false, poisoned("prefs.models")},
      {"set_force_endpoint_reset", R"({"enabled": true})", false, poisoned("prefs.models")},
      {"set_inference_batch_size_ms", R"({"sizeMs": 1})", false, poisoned("prefs.models")},
      {"set_asr_idle_timeout_minutes", R"({"minutes": 1})", false, poisoned("prefs.models")},
      {"set_llm_idle_timeout_minutes", R"({"minutes": 1})", false, poisoned("prefs.models")},
      {"set_unload_vad_on_idle", R"({"enabled": true})", false, poisoned("prefs.models")},
      {"set_lazy_onnx_loading", R"({"enabled": true})", false, poisoned("prefs.models")},
      {"set_recording_format", R"({"format": "wav"})", false, poisoned("prefs.audio")},
      {"set_wake_words", R"({"wakeWords": "[]"})", false, poisoned("prefs.general")},
      {"set_first_run_completed", R"({"completed": true})", false, poisoned("prefs.general")},
      {"set_supported_languages", R"({"languages": []})", false, poisoned("prefs.general")},
      {"set_custom_prompts", R"({"prompts": "[]"})", false, poisoned("prefs.general")},
      {"set_dictation_finals_only", R"({"enabled": true})", false, poisoned("prefs.general")},
      {"set_offline_model_path_override", R"({"path": ""})", false, poisoned("prefs.general")},
      {"set_nuvrel_integration", R"({"value": "disabled"})", false, poisoned("prefs.general")},
      {"set_global_shortcut", R"({"shortcut": "Ctrl+Alt+D"})", false, poisoned("prefs.general")},
      {"complete_onboarding", "{}", false, poisoned("prefs.general")},
      {"set_shortcuts", R"({"shortcuts": "[]"})", false, poisoned("prefs.general")},
      {"set_translation_languages", R"({"source": "en", "target": "de"})", false, poisoned("prefs.general")},
      {"set_use_offline_model_for_meetings", R"({"enabled": true})", false, poisoned("prefs.general")},
      {"set_use_offline_model_for_file_upload", R"({"enabled": true})", false, poisoned("prefs.general")},
      {"set_use_offline_model_for_watch_folders", R"({"enabled": true})", false, poisoned("prefs.general")},
      // Lenient: the poisoning is logged and the value used.
      {"check_first_run", "{}", true, "true"},
      {"get_sherpa_params", "{}", true, ""},
      {"debug_get_settings", "{}", true, ""},
      {"set_convert_numbers_enabled", R"({"enabled": true})", true, "null"},
      {"set_enable_audio_recording", R"({"enabled": true})", true, "null"},
      {"set_linux_audio_capture_method", R"({"method": "pulse"})", true, "null"},
  });
  const auto settings = json::parse(settings_json()).value();
  // The lenient setters did more than answer null: their values went through the poisoned section
  // and into the file.
  EXPECT_EQ(settings["enable_audio_recording"], true);
  EXPECT_EQ(settings["linux_audio_capture_method"], "pulse");
  // The refused shortcut must leave no trace in either place, neither saved here nor registered
  // with the shell below. Otherwise a key could work that the settings do not know about.
  EXPECT_NE(settings["current_shortcut"], "Ctrl+Alt+D");
  EXPECT_FALSE(shell_->shortcuts().is_registered(*shell::parse_shortcut("Ctrl+Alt+D")));
}

TEST_F(DispatcherHandlers, HistoryTranscriptAndAiPanelCommandsAnswerAValidCall) {
  const fs::path chosen = root_.root() / "exports" / "talk.txt";
  // write_text_file_at_path accepts only paths remembered from a save dialog. This stands for the
  // user's choice; without it the write row below would fail as it does in the failure test.
  dialog_paths_->remember(chosen);
  const std::string audio = "[" + quoted(rec("talk.ogg")) + "]";
  // An empty history is an empty array, not null.
  EXPECT_EQ(call("get_history").json, "[]");
  seed("h1", true);
  // These rows build on each other. h1 comes from seed with a transcript and h2 from the command,
  // both naming the same recording. The AI panel goes through a full cycle: null before anything
  // is stored, then the payload exactly as saved, then null again after clearing.
  run({
      {"get_history", "{}", true, ""},
      {"save_history_item",
       R"({"id": "h2", "timestamp": "2025-01-02T03:04:05Z", "text": "Hello there.", "preview": "Hello...",
           "itemType": "meeting", "durationSec": 14.5, "audioPaths": )" + audio +
           R"(, "keepAudio": true, "sourceApp": "it", "title": "Weekly"})",
       true, "\"h2\""},
      {"update_history_title", R"({"id": "h1", "title": "Renamed"})", true, "null"},
      {"update_history_audio", R"({"id": "h1", "paths": )" + audio + "}", true, "null"},
      {"get_transcript_data", R"({"historyId": "h1"})", true, ""},
      {"get_speaker_samples", R"({"historyId": "h1"})", true, ""},
      {"get_speaker_suggestions", R"({"historyId": "h1"})", true,
       R"({"merges":[],"speaker_map":{},"mentioned_names":[],"companies":[]})"},
      {"update_speaker_names", R"({"historyId": "h1", "changes": [{"speaker_id": 2, "new_name": "Bob"}]})", true,
       "null"},
      {"save_transcript_artifact", R"({"historyId": "h1", "artifactType": "summary", "content": "# Weekly"})", true,
       "null"},
      {"get_word_timestamps", R"({"historyId": "h1"})", true, ""},
      {"format_transcript_paragraphs", R"({"historyId": "h1"})", true, ""},
      {"write_text_file_at_path", R"({"path": )" + quoted(chosen.string()) + R"(, "content": "the text"})", true,
       "null"},
      {"load_ai_panel", R"({"historyId": "h1"})", true, "null"},
      {"save_ai_panel", R"({"historyId": "h1", "payload": "{\"notes\":1}"})", true, "null"},
      {"load_ai_panel", R"({"historyId": "h1"})", true, quoted(R"({"notes":1})")},
      {"clear_ai_panel", R"({"historyId": "h1"})", true, "null"},
      {"load_ai_panel", R"({"historyId": "h1"})", true, "null"},
  });
  const auto history = json::parse(call("get_history").json).value();
  ASSERT_EQ(history.size(), 2u);
  // The newest entry comes first. Both carry the same timestamp, so it is the order of adding that
  // decides: h1 was seeded, h2 saved after it.
  EXPECT_EQ(history[0]["id"], "h2");
  EXPECT_EQ(history[0]["keep_audio"], true);
  EXPECT_EQ(history[0]["source_app"], "it");
  EXPECT_EQ(history[1]["title"], "Renamed");
  EXPECT_EQ(testing::read_file(chosen), "the text");
  // The artifact's path is derived from the entry's files: talk.ogg with type "summary" gives
  // talk.summary.md in the same folder.
  EXPECT_EQ(testing::read_file(rec("talk.summary.md")), "# Weekly");
  const auto data = json::parse(call("get_transcript_data", R"({"historyId": "h1"})").json).value();
  EXPECT_EQ(data["has_diarization"], true);
  EXPECT_EQ(data["speakers"].size(), 3u);
  // Other events may have been sent too, so the loop looks for one of this name and does not
  // count.
  bool announced = false;
  for (const auto& e : shell_->events()) announced = announced || e.event == "history-updated";
  EXPECT_TRUE(announced);

  // The second save passes no id. The command must accept that and answer with one of its own,
  // which cannot be known here, so the answer is left open. Clearing then removes whatever is
  // still listed.
  run({
      {"delete_history_item", R"({"id": "h2"})", true, "null"},
      {"save_history_item", R"({"timestamp": "t", "text": "x", "preview": "x...", "itemType": "dictation"})", true, ""},
      {"clear_history", "{}", true, "null"},
      {"get_history", "{}", true, "[]"},
  });
  EXPECT_TRUE(fs::exists(rec("talk.ogg"))) << "kept: the entry asked to keep its audio";
}

TEST_F(DispatcherHandlers, HistoryTranscriptAndAiPanelCommandsAnswerTheirFailures) {
  // An entry with neither audio nor artifacts, so there is nothing to derive an artifact path
  // from.
  ASSERT_TRUE(call("save_history_item",
                   R"({"id": "bare", "timestamp": "t", "text": "x", "preview": "x...", "itemType": "dictation"})")
                  .ok);
  // Has a recording but no diarized transcript, which separates "no transcript" from "no such
  // entry" in the rows below.
  seed("rec", false);
  const std::string not_found = error_text("History item 'nope' not found");
  // Every row must fail without harming the entries. For the AI panel, an id that is empty, is "."
  // or contains a slash is refused by its form alone, before it matters whether such an entry
  // exists.
  run({
      {"get_transcript_data", R"({"historyId": "nope"})", false, not_found},
      {"get_speaker_samples", R"({"historyId": "nope"})", false, not_found},
      {"get_speaker_samples", R"({"historyId": "rec"})", false, error_text("No diarized transcript found for this item")},
      {"get_speaker_suggestions", R"({"historyId": "nope"})", false, not_found},
      {"update_speaker_names", R"({"historyId": "rec", "changes": []})", false,
       error_text("No diarized transcript found for this item")},
      {"save_transcript_artifact", R"({"historyId": "rec", "artifactType": "notes", "content": ""})", false,
       error_text("Unknown artifact type: notes")},
      {"save_transcript_artifact", R"({"historyId": "bare", "artifactType": "summary", "content": ""})", false,
       error_text("Cannot determine artifact path: no audio or artifact paths on history item")},
      {"get_word_timestamps", R"({"historyId": "nope"})", false, not_found},
      {"format_transcript_paragraphs", R"({"historyId": "nope"})", false, not_found},
      {"write_text_file_at_path", R"({"path": "/tmp/not-chosen.txt", "content": "x"})", false, ""},
      {"load_ai_panel", R"({"historyId": "a/b"})", false, error_text("Invalid history_id: a/b")},
      {"save_ai_panel", R"({"historyId": "", "payload": "x"})", false, error_text("Invalid history_id: ")},
      {"clear_ai_panel", R"({"historyId": "."})", false, error_text("Invalid history_id: .")},
  });
  EXPECT_TRUE(call("write_text_file_at_path", R"({"path": "/tmp/not-chosen.txt", "content": "x"})")
                  .json.starts_with("\"Write failed: "));
  // The path was never remembered from a dialog, so the refusal has to come before the file is
  // created.
  EXPECT_FALSE(fs::exists("/tmp/not-chosen.txt"));

  // Has to come last: nothing in this test heals the slot, so history commands fail from here on.
  poison(state_->history_store);
  const std::string poisoned = error_text("poisoned lock: another task failed inside");
  // The answer names no section, unlike the one for settings. update_history_title is called
  // without a title and still gets as far as the slot, so a missing title is not an argument
  // error.
  run({
      {"get_history", "{}", false, poisoned},
      {"save_history_item", R"({"timestamp": "t", "text": "x", "preview": "x", "itemType": "dictation"})", false,
       poisoned},
      {"update_history_audio", R"({"id": "bare", "paths": []})", false, poisoned},
      {"update_history_title", R"({"id": "bare"})", false, poisoned},
      {"delete_history_item", R"({"id": "bare"})", false, poisoned},
      {"clear_history", "{}", false, poisoned},
      {"get_transcript_data", R"({"historyId": "bare"})", false, poisoned},
  });
}

TEST_F(DispatcherHandlers, OnboardingPutsTheLanguageFirstAndShowsTheToolbar) {
  // Puts "de" in second place, so that the onboarding call has something to move.
  ASSERT_TRUE(call("set_supported_languages", R"({"languages": ["en", "de"]})").ok);
  // A hidden window under the label the command looks for; showing it is one of the effects
  // checked below.
  shell::WindowAttributes toolbar;
  toolbar.label = "toolbar";
  toolbar.visible = false;
  ASSERT_TRUE(shell_->create_window(toolbar));
  auto r = call("complete_onboarding", R"({"initialLanguage": "DE"})");
  ASSERT_TRUE(r.ok) << r.json;
  auto settings = json::parse(settings_json()).value();
  EXPECT_EQ(settings["first_run_completed"], true);
  // "DE" is lowered to "de" and found in the list, so it moves to the front and is not added
  // twice: en, de becomes de, en.
  EXPECT_EQ(settings["supported_languages"], nlohmann::json::parse(R"(["de", "en"])"));
  // Source and target both become the chosen language, and since no model has been selected yet,
  // the active model id does too.
  EXPECT_EQ(settings["translation_source_language"], "de");
  EXPECT_EQ(settings["translation_target_language"], "de");
  EXPECT_EQ(settings["active_model_id"], "de");
  // A window that cannot tell its state counts as hidden, so the check fails rather than passing
  // by accident.
  EXPECT_TRUE(shell_->get_window("toolbar")->is_visible().value_or(false));
  EXPECT_EQ(tray_refreshes_->load(), 1);

  // A language not yet listed goes in front, lowered with Unicode's mapping; a chosen model stays.
  r = call("complete_onboarding", R"({"initialLanguage": "ÉS"})");
  ASSERT_TRUE(r.ok) << r.json;
  settings = json::parse(settings_json()).value();
  // "és" is in neither place of de, en, so the list grows to three and the earlier order is kept
  // behind it.
  EXPECT_EQ(settings["supported_languages"], nlohmann::json::parse(R"(["és", "de", "en"])"));
  EXPECT_EQ(settings["active_model_id"], "de");
  EXPECT_EQ(log_.matching("[SETTINGS] Adding és to supported languages").size(), 1u);
  // The test does not clear the log between the two onboarding calls, so this count covers both:
  // only one of them may have logged such a line.
  EXPECT_EQ(log_.matching("during onboarding").size(), 1u);
  // The counter keeps running, so 2 means one refresh for each completed onboarding.
  EXPECT_EQ(tray_refreshes_->load(), 2);
}

TEST_F(DispatcherHandlers, ANewShortcutReplacesTheOldOnlyWhenItRegisters) {
  auto& keys = shell_->shortcuts();
  // Dereferences the result without a check, so it may only be given text that parses.
  const auto parsed = [](const char* text) { return *shell::parse_shortcut(text); };
  // A first shortcut has to be in place, or the next call would have nothing to replace.
  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut": "Ctrl+Shift+Space"})").ok);
  ASSERT_TRUE(keys.is_registered(parsed("Ctrl+Shift+Space")));

  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut": "Ctrl+Alt+D"})").ok);
  EXPECT_TRUE(keys.is_registered(parsed("Ctrl+Alt+D")));
  // The old combination must be released, or both would trigger.
  EXPECT_FALSE(keys.is_registered(parsed("Ctrl+Shift+Space")));

  // Text that does not parse, and a combination another program holds, leave the working one.
  auto bad = call("set_global_shortcut", R"({"shortcut": "Ctrl+Nope+D"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with("\"Failed to parse shortcut: ")) << bad.json;
  // Registers directly with the shell, past the command, so the combination is taken without being
  // the application's own. The next call then fails at registration, not at parsing.
  ASSERT_TRUE(keys.register_shortcut(parsed("Ctrl+Alt+K")));
  EXPECT_FALSE(call("set_global_shortcut", R"({"shortcut": "Ctrl+Alt+K"})").ok);
  // After both failed attempts the registered shortcut and the saved one still agree. Releasing
  // the old combination before the new one is secured would leave the user with none.
  EXPECT_TRUE(keys.is_registered(parsed("Ctrl+Alt+D")));
  EXPECT_EQ(json::parse(settings_json()).value()["current_shortcut"], "Ctrl+Alt+D");

  // The same combination written differently keeps its registration.
  ASSERT_TRUE(call("set_global_shortcut", R"({"shortcut": "ctrl+alt+d"})").ok);
  // Old and new parse to the same combination here, so a plain "register the new, release the old"
  // would end up releasing the one in use.
  EXPECT_TRUE(keys.is_registered(parsed("Ctrl+Alt+D")));
}

TEST_F(DispatcherHandlers, OpenFolderOpensOnlyFoldersInsideTheDataFolder) {
  // A second temporary folder that is no part of the data root, as the target for paths that must
  // be refused.
  testing::TempDir outside;
  fs::create_directories(data());
  testing::write_file(data() / "settings.json", "{}");
  // A link that lies inside the data folder but leads out of it. Comparing path text alone would
  // accept anything below it.
  fs::create_directory_symlink(outside.path(), data() / "link-out");
  const auto open = [&](const fs::path& p) { return call("open_folder", R"({"path": )" + quoted(p.string()) + "}"); };

  // Two levels that do not exist yet: an allowed folder is created with its parents before it is
  // opened.
  const fs::path nested = recordings() / "a" / "b";
  EXPECT_TRUE(open(nested).ok);
  EXPECT_TRUE(fs::is_directory(nested));
  // The data folder itself counts as inside.
  EXPECT_TRUE(open(data()).ok);

  // One path for each way to miss the rule: a new folder elsewhere, an existing one elsewhere, a
  // climb out with "..", a step out through the link, a file instead of a folder, and a path that
  // is not absolute.
  for (const fs::path& p : {outside.path() / "new", fs::path("/etc"), data() / ".." / "elsewhere",
                            data() / "link-out" / "made", data() / "settings.json", fs::path("relative")}) {
    auto r = open(p);
    EXPECT_FALSE(r.ok) << p;
    EXPECT_TRUE(r.json.starts_with("\"Failed to open folder: ")) << p << " " << r.json;
  }
  // A refusal must come before the folder is created. These are the places where the folders would
  // have appeared: link-out/made resolves to "made" in the outside folder, and ".." / "elsewhere"
  // to a neighbour of the data folder.
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
  EXPECT_FALSE(fs::exists(outside.path() / "made"));
  EXPECT_FALSE(fs::exists(data().parent_path() / "elsewhere"));
  // Only the two accepted calls reached the shell, in call order. The data folder is compared in
  // its canonical form.
  EXPECT_EQ(shell_->opened(), (std::vector<std::string>{nested.string(), fs::weakly_canonical(data()).string()}));
}


TEST_F(DispatcherHandlers, JobCommandsAnswerThroughTheRegisteredQueue) {
  // Before the store is registered with the shell, a job command must answer with an error that
  // names the missing state, not crash.
  EXPECT_EQ(call("get_jobs").json,
            error_text("state not managed for field `store` on command `get_jobs`: no state of type AutomationStore has "
                       "been registered"));
  // The store is registered under its own type and also handed to the queue, so both work on the
  // same jobs.
  auto store = std::make_shared<automation::AutomationStore>(data());
  shell_->state().manage(store);
  shell_->state().manage(automation::new_job_queue(shell_, store, {}, kelvra::testing::unavailable_job_runner()));
  testing::write_file(rec("talk.ogg"), "opus");
  // The two jobs differ in nothing that matters but the file: j1 points to an existing recording
  // in the recordings folder, j2 to a file outside it.
  const std::string job = R"({"job": {"id": "j1", "sourceType": "manual", "filePath": )" + quoted(rec("talk.ogg")) +
                          R"(, "status": "queued", "progress": 0, "createdAt": 1}})";
  const std::string outside = R"({"job": {"id": "j2", "sourceType": "manual", "filePath": "/etc/hostname",)"
                              R"( "status": "queued", "progress": 0, "createdAt": 1}})";
  // The startup count shows what was really stored: 0 at first, 1 after j1, and still 1 although
  // j2 was submitted in between. Retrying an unknown id does nothing and answers null, while an id
  // that looks like a path is an error. Once j1 is deleted, nothing is pending.
  run({
      {"get_jobs", "{}", true, "[]"},
      {"check_startup_queue", "{}", true, "0"},
      {"submit_job", job, true, R"("j1")"},
      {"submit_job", outside, false, error_text("The job's file is not allowed: /etc/hostname")},
      {"check_startup_queue", "{}", true, "1"},
      {"retry_job", R"({"id": "none"})", true, "null"},
      {"retry_job", R"({"id": "../x"})", false, error_text("Invalid job id: ../x")},
      {"delete_job", R"({"id": "j1"})", true, "null"},
      {"get_pending_jobs", "{}", true, "[]"},
      {"clear_startup_queue", "{}", true, "null"},
  });
  // This counts all events of the test, so the refused submission, the retries and the deletion
  // must not send one either.
  EXPECT_EQ(shell_->events().size(), 1U) << "job-update for the accepted job only";
}

// The built-in pipelines a meeting may queue, each marked whether it can run without a
// language model while no performance profile selects one.
TEST_F(DispatcherHandlers, MeetingPipelinesAreTheBuiltInOnesWithTheirAvailability) {
  using records::PipelineStepType;
  // Every pipeline starts with the same transcribe step, so the second step and its enabled flag
  // are all that tell the cases apart.
  const auto pipeline = [](std::string id, bool builtin, PipelineStepType type, bool enabled) {
    records::Pipeline p;
    p.id = std::move(id);
    p.name = p.id;
    p.is_builtin = builtin;
    p.steps.push_back({"s1", PipelineStepType::transcribe, true, nullptr});
    p.steps.push_back({"s2", type, enabled, nullptr});
    return p;
  };
  {
    // The enclosing block releases the store before any command is called, so the command can
    // acquire it in turn.
    auto store = state_->pipeline_store->acquire();
    *store->pipelines->acquire() = {pipeline("builtin-summary", true, PipelineStepType::summarize, true),
                                    pipeline("builtin-translate", true, PipelineStepType::translate, true),
                                    pipeline("builtin-quiet", true, PipelineStepType::summarize, false),
                                    pipeline("mine", false, PipelineStepType::export_, true),
                                    pipeline("builtin-export", true, PipelineStepType::export_, true)};
  }
  // Uses EXPECT because a fatal assertion cannot be used in a lambda that returns a value.
  const auto listed = [&] {
    auto reply = call("get_available_meeting_pipelines");
    EXPECT_TRUE(reply.ok) << reply.json;
    auto value = json::parse(reply.json);
    EXPECT_TRUE(value) << reply.json;
    return *value;
  };
  auto off = listed();
  // Five are stored and three listed: "mine" is not built in, and the translate pipeline is left
  // out although it is.
  ASSERT_EQ(off.size(), 3U);
  EXPECT_EQ(off[0]["pipeline"]["id"], "builtin-summary");
  EXPECT_EQ(off[0]["available"], false);
  EXPECT_EQ(off[0]["reason"],
            "This pipeline requires an AI model. Go to Settings \u2192 AI to select a performance profile.");
  // Has the same summarize step as the first, but switched off. Only enabled steps decide whether
  // a model is needed, so this one can run.
  EXPECT_EQ(off[1]["pipeline"]["id"], "builtin-quiet");
  EXPECT_EQ(off[1]["available"], true);
  EXPECT_EQ(off[1]["reason"], nullptr);
  // Its export step is enabled but needs no model.
  EXPECT_EQ(off[2]["pipeline"]["id"], "builtin-export");
  EXPECT_EQ(off[2]["available"], true);

  // Sets the profile in memory, past the dispatcher; the section is held for this statement only,
  // so the next call can read it.
  state_->prefs_general->acquire()->performance_profile = "light";
  auto light = listed();
  ASSERT_EQ(light.size(), 3U);
  // The same pipeline that was held back above: choosing a profile is enough to make it available,
  // and the reason goes away with it.
  EXPECT_EQ(light[0]["available"], true);
  EXPECT_EQ(light[0]["reason"], nullptr);
}

}  // namespace
}  // namespace kelvra::app
