#pragma once
// The language model's prompts per task: three built into the program, and the user's own
// versions in ai_prompts.json in the data folder, which holds only what the user saved. Loading
// lays the file over the built-in prompts; saving and resetting rewrite the whole file.
//
// A file that cannot be read or parsed is never written over: loading falls back to the
// built-in prompts and leaves it alone, and the next save moves it aside (quarantine) before
// writing a fresh one, so that the user's earlier prompts can still be recovered from it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "records/saved_prompt.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kAiPromptsTarget = "nuvrel_kelvra::commands::ai_prompts";

// <data folder>/ai_prompts.json.
std::filesystem::path ai_prompts_path();

// core-summarize, core-action-items and core-key-points.
records::SavedPrompts builtin_ai_prompts();

// The built-in prompts with the file's entries laid over them (an entry with a built-in id
// replaces that prompt). A file that cannot be read or parsed is logged and gives the
// built-in prompts alone. Never fails.
records::SavedPrompts load_ai_prompts();

// Stores the task's prompt in the file, replacing an earlier one of that task. Fails with
// "Failed to create directory: ...", "Failed to write prompts file: ...", or, when a damaged
// file cannot be moved aside, "Failed to move aside the unreadable prompts file: ...".
core::TextResult<> save_ai_prompt(std::string_view task_id, std::string system_prompt,
                                                std::string user_prompt_template);

// Removes the task's entry from the file, so that the built-in prompt applies again. Without
// a file, a readable one, or an entry for the task, nothing is written and it succeeds.
// Fails with "Failed to write prompts file: ...".
core::TextResult<> reset_ai_prompt(std::string_view task_id);

}  // namespace kelvra::commands
