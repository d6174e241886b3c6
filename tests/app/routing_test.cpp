// The routing table against the list of every command the program answers: a name dropped
// from its area's table, left without a body, routed twice or of the wrong kind would make a
// page's call answer "not found", or run on the wrong thread, for something the program is
// meant to do. A command added to a table is added to the list below in the same change.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"

namespace {

using kelvra::commands::CommandKind;
using kelvra::commands::Route;
// Short names for the kinds keep the long list below to one readable row per command.
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;
constexpr CommandKind Dispatcher = CommandKind::Dispatcher;

// One expected entry of the list. The name is a view of a string literal, so it stays valid for
// the whole run and can serve as a key in the maps and sets below.
struct Command {
  std::string_view name;
  CommandKind kind;
};

// Every command the program answers, with the way it is answered.
constexpr Command kCommands[] = {
    {"abort_llm_inference", Async},
    {"add_watcher", Sync},
    {"apply_model_update", Async},
    {"apply_toolbar_shape", Sync},
    {"cancel_download", Sync},
    {"cancel_llm_download", Sync},
    {"check_experimental_password", Sync},
    {"check_file_channels", Async},
    {"check_first_run", Sync},
    {"check_model_updates", Async},
    {"check_nuvrel_installation", Sync},
    {"check_permissions", Sync},
    {"check_pipeline_model_requirements", Sync},
    {"check_pipeline_readiness", Sync},
    {"check_startup_queue", Sync},
    {"clear_ai_panel", Sync},
    {"clear_history", Sync},
    {"clear_startup_queue", Sync},
    {"complete_onboarding", Sync},
    {"debug_get_settings", Sync},
    {"debug_log", Dispatcher},
    {"delete_diarization_model", Async},
    {"delete_history_item", Sync},
    {"delete_job", Sync},
    {"delete_llm_model", Async},
    {"delete_model", Sync},
    {"delete_pipeline", Sync},
    {"destroy_window", Sync},
    {"download_diarization_model", Async},
    {"download_llm_model", Async},
    {"download_offline_model", Async},
    {"enqueue_artifact_generation", Sync},
    {"enqueue_llm_diarization", Sync},
    {"enqueue_post_hoc_diarization", Sync},
    {"ensure_window_exists", Async},
    {"exit_app", Async},
    {"fetch_cloud_models", Async},
    {"fetch_tolva_languages", Async},
    {"fetch_tolva_models", Async},
    {"format_transcript_paragraphs", Sync},
    {"get_all_settings", Sync},
    {"get_always_on_state", Sync},
    {"get_apple_locales", Sync},
    {"get_available_llms", Async},
    {"get_available_meeting_pipelines", Dispatcher},
    {"get_cache_dir", Sync},
    {"get_current_shortcut", Sync},
    {"get_custom_prompts", Sync},
    {"get_default_prompts", Sync},
    {"get_diarization_model_status", Async},
    {"get_dictation_state", Sync},
    {"get_history", Sync},
    {"get_input_devices", Sync},
    {"get_jobs", Sync},
    {"get_llm_gpu_settings", Sync},
    {"get_llm_model_status", Async},
    {"get_llm_usage_info", Sync},
    {"get_meeting_transcripts", Sync},
    {"get_models", Sync},
    {"get_pending_jobs", Sync},
    {"get_pipelines", Sync},
    {"get_sherpa_params", Sync},
    {"get_shortcuts", Sync},
    {"get_speaker_samples", Sync},
    {"get_speaker_suggestions", Sync},
    {"get_storage_paths", Sync},
    {"get_subtitles_info", Sync},
    {"get_system_info", Sync},
    {"get_transcript_data", Sync},
    {"get_voice_commands", Sync},
    {"get_wake_words", Sync},
    {"get_watchers", Sync},
    {"get_word_timestamps", Sync},
    {"hide_tooltip", Async},
    {"init_turn_detector", Async},
    {"install_diarization_model", Async},
    {"install_llm_model", Async},
    {"is_meeting_mode_active", Sync},
    {"is_model_ready", Sync},
    {"is_subtitles_active", Sync},
    {"is_system_audio_supported", Sync},
    {"load_ai_panel", Sync},
    {"load_ai_prompts", Sync},
    {"load_offline_model", Async},
    {"log_model_operation", Sync},
    {"log_to_terminal", Sync},
    {"oauth_get_access_token", Async},
    {"oauth_get_status", Sync},
    {"oauth_load_session", Async},
    {"oauth_login", Async},
    {"oauth_logout", Async},
    {"open_folder", Sync},
    {"open_url", Async},
    {"pick_audio_file", Async},
    {"pick_model_file", Async},
    {"pick_silero_file", Async},
    {"pick_watch_folder", Async},
    {"pick_wav_file", Async},
    {"prepare_meeting_mode", Async},
    {"probe_offline_models_in_downloads", Async},
    {"process_audio_chunk", Sync},
    {"reload_main_transcriber", Async},
    {"remove_watcher", Sync},
    {"replay_meeting_audio", Async},
    {"reprocess_artifacts", Async},
    {"request_permission", Async},
    {"reset_ai_prompt", Async},
    {"reset_typer", Sync},
    {"retry_job", Sync},
    {"run_settings_tests", Sync},
    {"save_ai_panel", Sync},
    {"save_ai_prompt", Async},
    {"save_history_item", Sync},
    {"save_pipeline", Sync},
    {"save_preferences", Sync},
    {"save_transcript_artifact", Sync},
    {"select_llm_model", Async},
    {"select_model", Async},
    {"select_tolva_model", Async},
    {"set_aec_mic_delay_ms", Async},
    {"set_aec_tuning", Async},
    {"set_apple_locale", Async},
    {"set_asr_idle_timeout_minutes", Sync},
    {"set_cloud_config", Async},
    {"set_convert_numbers_enabled", Sync},
    {"set_custom_prompts", Sync},
    {"set_default_meeting_pipeline", Async},
    {"set_diarization_model_repository", Sync},
    {"set_dictation_finals_only", Sync},
    {"set_enable_audio_recording", Sync},
    {"set_enable_software_aec_dictation", Sync},
    {"set_enable_software_aec_meetings", Sync},
    {"set_enable_voice_io_dictation", Sync},
    {"set_enable_voice_io_meetings", Sync},
    {"set_first_run_completed", Sync},
    {"set_force_endpoint_reset", Sync},
    {"set_global_shortcut", Sync},
    {"set_inference_batch_size_ms", Sync},
    {"set_input_device", Sync},
    {"set_lazy_onnx_loading", Sync},
    {"set_linux_audio_capture_method", Sync},
    {"set_llm_gpu_settings", Async},
    {"set_llm_idle_timeout_minutes", Sync},
    {"set_mixed_mode_enabled", Async},
    {"set_nuvrel_integration", Sync},
    {"set_offline_model_path_override", Sync},
    {"set_onnx_runtime_release_host", Sync},
    {"set_performance_profile", Async},
    {"set_performance_setup_complete", Async},
    {"set_recording_format", Sync},
    {"set_sherpa_params", Sync},
    {"set_shortcuts", Dispatcher},
    {"set_show_conference_window", Async},
    {"set_snr_settings", Sync},
    {"set_supported_languages", Sync},
    {"set_translation_languages", Dispatcher},
    {"set_translation_model_repository", Sync},
    {"set_turn_detection_enabled", Sync},
    {"set_unload_vad_on_idle", Sync},
    {"set_use_offline_model_for_file_upload", Dispatcher},
    {"set_use_offline_model_for_meetings", Dispatcher},
    {"set_use_offline_model_for_watch_folders", Dispatcher},
    {"set_vad_enabled", Sync},
    {"set_vad_min_speech_duration", Sync},
    {"set_vad_sensitivity", Sync},
    {"set_vad_silence_padding", Sync},
    {"set_vad_threshold", Sync},
    {"set_voice_commands", Sync},
    {"set_wake_words", Sync},
    {"show_main_at", Async},
    {"show_save_dialog", Async},
    {"show_tooltip", Async},
    {"start_device_watcher", Sync},
    {"start_llm_inference", Async},
    {"start_meeting_recording", Async},
    {"start_queue_processing", Sync},
    {"start_recording", Async},
    {"start_subtitles", Async},
    {"stop_device_watcher", Sync},
    {"stop_meeting_recording", Async},
    {"stop_recording", Async},
    {"stop_subtitles", Async},
    {"submit_job", Sync},
    {"system_log", Sync},
    {"toggle_always_on_dictation", Async},
    {"toggle_dictation", Async},
    {"toggle_meeting_recording", Async},
    {"toggle_subtitles", Async},
    {"transcribe_file", Async},
    {"transcribe_wav_offline", Async},
    {"trigger_nuvrel_detection", Async},
    {"unload_meeting_mode", Sync},
    {"update_history_audio", Sync},
    {"update_history_title", Sync},
    {"update_speaker_names", Sync},
    {"update_typed_text", Sync},
    {"update_watcher", Sync},
    {"write_text_file_at_path", Sync},
};

// Gives the kind as a word for the failure messages. The switch has no default, so a compiler that
// warns about unhandled enumerators can point here when a kind is added.
std::string_view kind_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::Sync: return "Sync";
    case CommandKind::Async: return "Async";
    case CommandKind::Dispatcher: return "Dispatcher";
  }
  // Reached when the value matches none of the cases, so a message can still be built from it.
  return "an unknown kind";
}

// Each name of the dispatcher's tables with every route it has there.
std::map<std::string_view, std::vector<const Route*>> routes_by_name() {
  // Holds pointers to the routes and views of their names, not copies, so the tables have to
  // outlive the map. Being an ordered map, it also lists leftovers by name.
  std::map<std::string_view, std::vector<const Route*>> found;
  // The index operator creates an empty list the first time a name is met. A second route with the
  // same name, from the same table or another, is added to that list, and this is how a double
  // routing shows up as a size of 2.
  for (std::span<const Route> table : kelvra::app::route_tables())
    for (const Route& r : table) found[r.name].push_back(&r);
  return found;
}

// What is wrong with one listed command in the tables, or nothing.
std::string problem_of(const Command& want, const std::vector<const Route*>& routes) {
  // The checks run from the most basic to the most specific and the first one that fails is
  // reported, so a command yields one message at most.
  const std::string name(want.name);
  // This has to come first, since the code below takes the front element of the list.
  if (routes.empty()) return name + " is in no route table";
  // With two routes it is unclear which one to compare, so the count is reported and the kind is
  // left unchecked.
  if (routes.size() > 1) return name + " is routed " + std::to_string(routes.size()) + " times";
  const Route& r = *routes.front();
  // For example, exit_app is listed as Async; routed as Sync it would give "exit_app is routed
  // Sync, not Async".
  if (r.kind != want.kind) {
    return name + " is routed " + std::string(kind_name(r.kind)) + ", not " + std::string(kind_name(want.kind));
  }
  // A name can stand in a table before it has a body, so being present with the right kind is not
  // enough.
  if (!r.built()) return name + " is routed without a handler";
  // The starting value is just a placeholder: it is compared only after the lookup has reported
  // success.
  CommandKind looked_up = CommandKind::Sync;
  // The tables were read directly so far. This asks the dispatcher's own lookup as well, which
  // must find the name and report the same kind.
  if (!kelvra::app::is_routed(want.name, &looked_up) || looked_up != want.kind) {
    return name + " is not found by the dispatcher's lookup as " + std::string(kind_name(want.kind));
  }
  // An empty text means that the command passed all the checks; the caller tests for exactly that.
  return {};
}

// Compares in both directions: the loop over the list finds commands that are absent or routed
// differently, and what remains in the map afterwards is routed but not listed. Problems are
// collected and reported in one failure, so a change touching several commands shows all its
// differences in a single run.
TEST(Routing, TheTablesHoldEveryCommandOnceWithItsKindAndHandler) {
  // A working copy of the index, from which entries are crossed off as they are matched.
  auto found = routes_by_name();
  std::string problems;
  std::set<std::string_view> listed;
  for (const Command& want : kCommands) {
    // The insertion reports false when the name was already there. Skipping the rest matters,
    // because the first occurrence has removed the name from the map and the second would also be
    // reported as being in no route table.
    if (!listed.insert(want.name).second) {
      problems += "\n  " + std::string(want.name) + " is listed twice";
      continue;
    }
    auto it = found.find(want.name);
    // A name that was not found is passed on as an empty list, so problem_of has one place that
    // words the missing case. Both branches of the conditional need the same type, hence the
    // explicit empty vector.
    const std::string problem = problem_of(want, it == found.end() ? std::vector<const Route*>{} : it->second);
    if (!problem.empty()) problems += "\n  " + problem;
    // Removed even when a problem was found, otherwise the same command would be reported again
    // below as not being in the list. The problem text is a string of its own and does not depend
    // on the erased entry.
    if (it != found.end()) found.erase(it);
  }
  // A command that was added to a table but not to the list ends up here, so neither side can grow
  // alone. The routes themselves are not looked at, so a name routed twice is still reported once.
  for (const auto& [name, routes] : found) problems += "\n  " + std::string(name) + " is routed but not in the list";
  // Each problem begins with a line break and an indent, so the failure reads as one entry per row
  // under this heading.
  EXPECT_TRUE(problems.empty()) << "the route tables differ from the command list:" << problems;
}

}  // namespace
