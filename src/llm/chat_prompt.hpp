#pragma once
// The chat layouts of the local models: a system text and a user text laid out as one flat
// prompt that ends where the model's answer begins. Each catalogue entry names its layout
// (llm/llm_catalogue.hpp); the generation stops on the closing markers of these layouts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::llm {

enum class ChatFormat : std::uint8_t {
  ChatML = 0,
  Alpaca = 1,
  Llama2 = 2,
  Vicuna = 3,
  Gemma = 4,
  Gemma4 = 5,
  Raw = 6,
};

// The layout's name as log lines write it: "ChatML", "Alpaca", "Llama2", "Vicuna", "Gemma",
// "Gemma4", "Raw".
std::string_view chat_format_name(ChatFormat format);

// The system text the raw layout leaves out, since a model without a chat template reads it
// as part of the task.
inline constexpr std::string_view kDefaultSystemPrompt = "You are a helpful assistant.";

// The first `count` words of a prompt (split at white space) joined by single blanks: how the
// log lines preview a prompt.
std::string prompt_preview(std::string_view prompt, std::size_t count);

// The prompt for the two texts in the layout. Pure; never fails.
std::string build_chat_prompt(std::string_view system, std::string_view user, ChatFormat format);

}  // namespace kelvra::llm
