#include "commands/command_routes.hpp"

namespace kelvra::commands {

std::span<const std::span<const Route>> all_route_tables() {
  // The tables are constant arrays, filled before anything runs; only this list is made on
  // first use.
  static const std::span<const Route> tables[] = {
      settings_routes(),
      onboarding_routes(),
      history_routes(),
      transcript_routes(),
      cache_routes(),
      jobs_routes(),
      watchers_routes(),
      pipelines_routes(),
      ai_prompts_routes(),
      reprocessing_routes(),
      dictation_routes(),
      meetings_routes(),
      subtitles_routes(),
      file_transcription_routes(),
      device_routes(),
      model_routes(),
      llm_routes(),
      cloud_models_routes(),
      auth_routes(),
      windows_routes(),
  };
  return tables;
}

}  // namespace kelvra::commands
