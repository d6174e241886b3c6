/*
 * Each function passes its argument unchanged to the json layer, which gives compact or indented
 * text; the keys of a prompt come from its Describe, not from here.
 */
#include "records/saved_prompt.hpp"

namespace kelvra::records {

std::string serialize_saved_prompt(const SavedPrompt& prompt) { return json::to_compact(prompt); }

std::string serialize_saved_prompt_pretty(const SavedPrompt& prompt) { return json::to_pretty(prompt); }

std::string serialize_saved_prompts(const SavedPrompts& prompts) { return json::to_compact(prompts); }

std::string serialize_saved_prompts_pretty(const SavedPrompts& prompts) { return json::to_pretty(prompts); }

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::SavedPrompt)
