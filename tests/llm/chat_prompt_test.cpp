/*
 * Pins the exact text that build_chat_prompt makes from a system text and a user text in each of
 * the seven ChatFormat layouts. One loop runs a table of golden prompts and edge cases, a second
 * test derives the Gemma4 prompt from the ChatML one by exchanging markers, and a third fixes the
 * numbers and names of the formats. The tests share nothing that changes, so they can run in any
 * order.
 */
#include "llm/chat_prompt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::llm {
namespace {

// The prompt is compared byte for byte, so a line feed too many or too few at its end fails the
// case; `what` names the case in the failure message.
struct PromptCase {
  const char* what;
  ChatFormat format;
  const char* system;
  const char* user;
  const char* prompt;
};

// One golden prompt per layout, then the texts at the edges of each layout's rules.
const PromptCase kCases[] = {
    {"chatml", ChatFormat::ChatML, "Sys", "Hi",
     "<|im_start|>system\nSys<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
    {"alpaca", ChatFormat::Alpaca, "Sys", "Hi", "Sys\n\n### Instruction:\nHi\n\n### Response:\n"},
    {"llama2", ChatFormat::Llama2, "Sys", "Hi", "[INST] <<SYS>>\nSys\n<</SYS>>\n\nHi [/INST]"},
    {"vicuna", ChatFormat::Vicuna, "Sys", "Hi", "Sys\n\nUSER: Hi\nASSISTANT:"},
    {"gemma", ChatFormat::Gemma, "Sys", "Hi", "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"},
    {"gemma4", ChatFormat::Gemma4, "Sys", "Hi", "<|turn>system\nSys<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n"},
    {"raw", ChatFormat::Raw, "Sys", "Hi", "Sys\nHi\n"},

    {"gemma drops any system text", ChatFormat::Gemma, "<|im_start|>x\n", "Hi",
     "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"},
    {"llama2 without a system text", ChatFormat::Llama2, "", "Hi", "[INST] Hi [/INST]"},
    {"raw with an empty system text", ChatFormat::Raw, "", "Hi", "\nHi\n"},
    {"raw keeps a near-default system text", ChatFormat::Raw, "You are a helpful assistant. ", "Hi",
     "You are a helpful assistant. \nHi\n"},
    {"raw leaves the default system text out", ChatFormat::Raw, "You are a helpful assistant.", "Hi", "Hi\n"},
    {"raw adds no second line feed", ChatFormat::Raw, "Sys\n", "Hi\n", "Sys\nHi\n"},
    {"raw with an empty user text", ChatFormat::Raw, "You are a helpful assistant.", "", "\n"},
    {"chatml keeps an empty system turn", ChatFormat::ChatML, "", "Hi",
     "<|im_start|>system\n<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
    {"chatml keeps the default system text", ChatFormat::ChatML, "You are a helpful assistant.", "Hi",
     "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
     "<|im_start|>assistant\n"},
    {"chatml keeps the user's own line feed", ChatFormat::ChatML, "Sys", "Hi\n",
     "<|im_start|>system\nSys<|im_end|>\n<|im_start|>user\nHi\n<|im_end|>\n<|im_start|>assistant\n"},
};

// Raw has the most edges. It leaves the system text out on an exact match with the default, so one
// trailing space keeps it, and an empty system text still gives its own empty line. A line feed is
// added just where a text lacks one at its end: "Sys\n" and "Hi\n" give "Sys\nHi\n".
TEST(ChatPrompt, GoldenPromptsAndEdges) {
  for (const auto& c : kCases) {
    EXPECT_EQ(build_chat_prompt(c.system, c.user, c.format), c.prompt) << c.what;
  }
}

TEST(ChatPrompt, ChatMlAndGemma4DifferOnlyInTheirMarkers) {
  const std::string system = "Summarise.\n";
  const std::string user = "A: hello\nB: hi";
  std::string chatml = build_chat_prompt(system, user, ChatFormat::ChatML);
  auto replace_all = [](std::string& s, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contained `from` could
    // not make the loop endless.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  // The assistant marker has to go first. The general replacement of "<|im_start|>" would
  // otherwise turn it into "<|turn>assistant", and the role name "model" would never appear.
  replace_all(chatml, "<|im_start|>assistant\n", "<|turn>model\n");
  replace_all(chatml, "<|im_start|>", "<|turn>");
  replace_all(chatml, "<|im_end|>", "<turn|>");
  EXPECT_EQ(chatml, build_chat_prompt(system, user, ChatFormat::Gemma4));
}

// The values are the layouts' numbers (one byte each), and the names are what the log shows.
TEST(ChatPrompt, FormatNumbersAndNames) {
  // The position in this list is the format's number, so a new format in the middle of the enum
  // shifts the names and fails the loop.
  const char* names[] = {"ChatML", "Alpaca", "Llama2", "Vicuna", "Gemma", "Gemma4", "Raw"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(chat_format_name(static_cast<ChatFormat>(i)), names[i]);
  EXPECT_EQ(static_cast<int>(ChatFormat::Gemma4), 5);
  EXPECT_EQ(static_cast<int>(ChatFormat::Raw), 6);
}

}  // namespace
}  // namespace kelvra::llm
