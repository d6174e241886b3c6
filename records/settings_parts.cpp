#include "records/settings_parts.hpp"

namespace kelvra::records {

std::string serialize_custom_prompts(const std::vector<CustomPrompt>& prompts) { return json::to_compact(prompts); }

}  // namespace kelvra::records
