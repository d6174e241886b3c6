/*
 * Lays out a system text and a user text as one flat prompt with the markers of a chat layout, and
 * shortens a prompt to its first words for log lines. Building has two steps: the texts are
 * wrapped one after the other, system before user, and then a closing step opens the model's turn,
 * so that generation continues with the answer. Nothing is kept between calls.
 */
#include "llm/chat_prompt.hpp"

#include <utility>
#include <vector>

#include "core/utf8.hpp"
#include "llm/think_tags.hpp"

namespace kelvra::llm {
namespace {

// Holds views only, so the texts given to build_chat_prompt must live until it returns.
struct Message {
  std::string_view role;
  std::string_view content;
};

void append(std::string& out, std::initializer_list<std::string_view> parts) {
  for (const std::string_view p : parts) out.append(p);
}

}  // namespace

std::string_view chat_format_name(ChatFormat format) {
  switch (format) {
    case ChatFormat::ChatML: return "ChatML";
    case ChatFormat::Alpaca: return "Alpaca";
    case ChatFormat::Llama2: return "Llama2";
    case ChatFormat::Vicuna: return "Vicuna";
    case ChatFormat::Gemma: return "Gemma";
    case ChatFormat::Gemma4: return "Gemma4";
    case ChatFormat::Raw: return "Raw";
  }
  // Reached only by a value outside the enumeration.
  return "ChatML";
}

std::string prompt_preview(std::string_view prompt, std::size_t count) {
  std::string out;
  std::size_t words = 0;
  std::size_t start = 0;
  // Adds the word between start and end. Neighbouring white space gives an empty range, which is
  // skipped, so no double blanks appear: " fix  the bug" with count 2 gives "fix the".
  auto take = [&](std::size_t end) {
    if (end > start && words < count) {
      if (words++ > 0) out += ' ';
      out.append(prompt.substr(start, end - start));
    }
  };
  for (std::size_t i = 0; i < prompt.size() && words < count;) {
    const auto seq = core::utf8_sequence_at(prompt, i);
    if (seq.valid && is_unicode_white_space(seq.code_point)) {
      take(i);
      start = i + seq.length;
    }
    i += seq.length;
  }
  // The last word has no white space after it to trigger the take. When count is already reached,
  // this adds nothing.
  take(prompt.size());
  return out;
}

std::string build_chat_prompt(std::string_view system, std::string_view user, ChatFormat format) {
  std::vector<Message> messages;
  // Only the exact default text is dropped; any other system text stays in the raw prompt.
  if (!(format == ChatFormat::Raw && system == kDefaultSystemPrompt)) messages.push_back({"system", system});
  messages.push_back({"user", user});

  std::string out;
  // Llama2 folds the system text into the user turn.
  std::string_view held_system;
  for (const Message& m : messages) {
    const bool is_system = m.role == "system";
    switch (format) {
      case ChatFormat::ChatML: append(out, {"<|im_start|>", m.role, "\n", m.content, "<|im_end|>\n"}); break;
      case ChatFormat::Gemma4: append(out, {"<|turn>", m.role, "\n", m.content, "<turn|>\n"}); break;
      case ChatFormat::Alpaca:
        if (is_system) {
          append(out, {m.content, "\n\n"});
        } else {
          append(out, {"### Instruction:\n", m.content, "\n\n"});
        }
        break;
      case ChatFormat::Vicuna:
        if (is_system) {
          append(out, {m.content, "\n\n"});
        } else {
          append(out, {"USER: ", m.content, "\n"});
        }
        break;
      case ChatFormat::Llama2:
        if (is_system) {
          // Nothing is written yet: the user message comes next and puts this text inside its own
          // [INST] block.
          held_system = m.content;
        } else if (!held_system.empty()) {
          append(out, {"[INST] <<SYS>>\n", held_system, "\n<</SYS>>\n\n", m.content, " [/INST]"});
        } else {
          append(out, {"[INST] ", m.content, " [/INST]"});
        }
        break;
      case ChatFormat::Gemma:
        // The system text does not appear in this layout.
        if (!is_system) append(out, {"<start_of_turn>user\n", m.content, "<end_of_turn>\n"});
        break;
      case ChatFormat::Raw:
        out.append(m.content);
        // Keeps a system text and the user text on separate lines without doubling an existing
        // line end.
        if (!m.content.ends_with('\n')) out.push_back('\n');
        break;
    }
  }
  switch (format) {
    case ChatFormat::ChatML: out.append("<|im_start|>assistant\n"); break;
    case ChatFormat::Alpaca: out.append("### Response:\n"); break;
    case ChatFormat::Vicuna: out.append("ASSISTANT:"); break;
    case ChatFormat::Gemma: out.append("<start_of_turn>model\n"); break;
    case ChatFormat::Gemma4: out.append("<|turn>model\n"); break;
    // Llama2 already ended with [/INST], after which the answer follows; Raw has no turn to open.
    case ChatFormat::Llama2:
    case ChatFormat::Raw: break;
  }
  return out;
}

}  // namespace kelvra::llm
