#pragma once
// The user's replacements for the prompts of the language-model tasks, one per task
// identifier, kept in ai_prompts.json as one indented object and returned compactly by
// `load_ai_prompts`. Only the whole map is ever written.

#include <map>
#include <string>

#include "json/record.hpp"

namespace kelvra::records {

struct SavedPrompt {
  std::string system_prompt;
  std::string user_prompt_template;  // the task's input goes where "{{text}}" stands

  bool operator==(const SavedPrompt&) const = default;
};

// Task identifier to its prompt. Of an identifier given twice in a file, the later wins.
using SavedPrompts = std::map<std::string, SavedPrompt>;

std::string serialize_saved_prompt(const SavedPrompt& prompt);
std::string serialize_saved_prompt_pretty(const SavedPrompt& prompt);
// The command result of `load_ai_prompts`.
std::string serialize_saved_prompts(const SavedPrompts& prompts);
// The content of ai_prompts.json.
std::string serialize_saved_prompts_pretty(const SavedPrompts& prompts);

}  // namespace kelvra::records

template <>
struct kelvra::json::Describe<kelvra::records::SavedPrompt> {
  using S = kelvra::records::SavedPrompt;
  static constexpr std::string_view name = "SavedPrompt";
  static constexpr auto fields = std::tuple{
      json::required("system_prompt", &S::system_prompt),
      json::required("user_prompt_template", &S::user_prompt_template),
  };
};

KELVRA_JSON_CODEC_EXTERN(kelvra::records::SavedPrompt)
