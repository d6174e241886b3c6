/*
 * Writes the custom prompts as compact JSON and instantiates the codecs that the header declares
 * extern for four of its records.
 */
#include "records/settings_parts.hpp"

namespace kelvra::records {

std::string serialize_custom_prompts(const std::vector<CustomPrompt>& prompts) { return json::to_compact(prompts); }

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::CustomPrompt)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::WakeWord)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::StreamingParams)
KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::Shortcut)
