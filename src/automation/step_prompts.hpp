#pragma once
// The instructions of the pipeline's language-model steps: the system prompt of each built-in
// step task (the user's prompt files first, then the texts built in), and the language the
// answer must be written in, by its English name and as a one-sentence instruction in the
// language itself.

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::automation {

// The step task ids, the keys of the prompt files and of the built-in prompts.
inline constexpr std::string_view kSpeakerCorrectionTask = "core-speaker-correction";
inline constexpr std::string_view kActionItemsTask = "core-action-items";
inline constexpr std::string_view kKeyPointsTask = "core-key-points";
inline constexpr std::string_view kTopicChaptersTask = "core-topic-chapters";

// The built-in system prompt of a task id; ids without one get a general instruction.
std::string_view builtin_step_prompt(std::string_view task_id);

// The task's system prompt: the "system_prompt" string of its entry in prompts/prompts.json,
// else in ai_prompts.json (both in the data folder), else the built-in one. A file that is
// missing or not JSON, and an entry without a string prompt, pass on to the next source
// silently; an empty string is a prompt.
std::string load_step_prompts(std::string_view task_id);

// The English name of the language a code stands for ("de", " DE-at " give "German"); "the same
// language as the transcript" for codes not known here; none for no code, an empty one or "en".
std::optional<std::string> output_language_name(const std::optional<std::string>& code);

// "Antworten Sie ausschließlich auf Deutsch." for "de": the instruction to answer only in that
// language, written in it; none for "en" and codes not known here.
std::optional<std::string> language_only_instruction(const std::optional<std::string>& code);

}  // namespace kelvra::automation
