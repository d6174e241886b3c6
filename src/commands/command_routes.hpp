#pragma once
// The route table of each command area, kept beside the area's bodies and adapters, and the
// list of them all. The dispatcher answers the names in these tables and in the program's own
// (src/app), which it adds to the list itself: the program's layer lies above this one.

#include <span>
#include <string_view>

#include "commands/route.hpp"

namespace kelvra::commands {

std::span<const Route> settings_routes();
std::span<const Route> onboarding_routes();
std::span<const Route> history_routes();
std::span<const Route> transcript_routes();
std::span<const Route> cache_routes();
std::span<const Route> jobs_routes();
std::span<const Route> watchers_routes();
std::span<const Route> pipelines_routes();
std::span<const Route> ai_prompts_routes();
std::span<const Route> reprocessing_routes();
std::span<const Route> windows_routes();
std::span<const Route> dictation_routes();
std::span<const Route> meetings_routes();
std::span<const Route> subtitles_routes();
std::span<const Route> device_routes();
std::span<const Route> auth_routes();
std::span<const Route> file_transcription_routes();
std::span<const Route> llm_routes();
std::span<const Route> cloud_models_routes();
std::span<const Route> model_routes();

// Every command area's table, each once. An area added above is added here too, or none of its
// names is answered.
std::span<const std::span<const Route>> all_route_tables();

// The route of that name in the areas' tables above; nullptr when none has it.
const Route* find_command_route(std::string_view name);

}  // namespace kelvra::commands
