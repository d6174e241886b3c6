/*
 * Shrinks text by repeated map passes over a local model. A pass counts the text's tokens, turns
 * the context budget into a byte limit, splits at white space and has map_parts summarise the
 * parts in order; the joined summaries are the next pass's input. summarize_parts returns the
 * reduced text, while summarize_long_transcript checks at each level whether the filled prompt
 * fits and then streams the answer. The activity slot is stamped after each finished part, and an
 * error in one part ends the whole run.
 */
#include "core/error.hpp"
#include "llm/summarize.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/utf8.hpp"
#include "llm/think_tags.hpp"

namespace kelvra::llm {
namespace {

// A null flag means the run cannot be cancelled.
bool summary_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

void stamp_activity(const ActivitySlot& last_activity) {
  if (last_activity) *core::lock_or_recover(last_activity) = core::clock().now();
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text; otherwise a text that itself contains the placeholder
    // would be replaced without end.
    at += to.size();
  }
}

// One pass over the parts: each summarised on its own, the summaries joined. A cancellation
// stops before the next part; what was made so far counts.
core::TextResult<std::string> map_parts(const LlmEngine& engine, const std::vector<std::string>& parts,
                                                  ChatFormat format, const CancelFlag& cancel,
                                                  const ActivitySlot& last_activity) {
  std::vector<std::string> summaries;
  const std::size_t total = parts.size();
  for (std::size_t i = 0; i < total; ++i) {
    // Before the first part this leaves the joined text empty, a case both callers test for.
    if (summary_cancelled(cancel)) break;
    const std::string prompt = build_chat_prompt(kPartSystemPrompt, part_user_prompt(i + 1, total, parts[i]), format);
    std::string output;
    // A failed part discards the summaries already made in this pass.
    if (auto done = engine.generate(prompt, output, cancel); !done) {
      return std::unexpected(fmt::format("Summarizing part {}/{} failed: {}", i + 1, total, done.error()));
    }
    summaries.emplace_back(trim_unicode(output));
    stamp_activity(last_activity);
  }
  std::string joined;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) joined += kPartSeparator;
    joined += summaries[i];
  }
  return joined;
}

}  // namespace

std::uint32_t part_budget(std::uint32_t ctx) {
  // The comparison comes before the unsigned subtraction, which would wrap for a small context. A
  // context of 8192 gives 5632; 3072 and anything below give 512.
  return ctx > kPartBudgetReserve + kMinPartBudget ? ctx - kPartBudgetReserve : kMinPartBudget;
}

std::string part_user_prompt(std::size_t number, std::size_t count, std::string_view part) {
  // The template is checked when it is formatted, not at compile time, so its placeholders must
  // keep matching these three arguments in order.
  return fmt::format(fmt::runtime(kPartUserTemplate), number, count, part);
}

// Shared by filling and detection, so a template that template_over_text leaves unchanged holds a
// placeholder that fill_prompt_template replaces.
constexpr std::string_view kTextPlaceholders[] = {"{{text}}", "{{TEXT}}", "{{txt}}", "{{TXT}}"};

std::string fill_prompt_template(std::string_view prompt_template, std::string_view text) {
  std::string out(prompt_template);
  for (std::string_view placeholder : kTextPlaceholders) replace_every(out, placeholder, text);
  return out;
}

std::string template_over_text(std::string_view prompt_template) {
  for (std::string_view placeholder : kTextPlaceholders) {
    if (prompt_template.find(placeholder) != std::string_view::npos) return std::string(prompt_template);
  }
  return std::string(prompt_template) + "\n\n{{text}}";
}

std::size_t part_max_bytes(std::size_t budget_tokens, std::size_t text_bytes, std::size_t text_tokens) {
  // Both counts are raised to at least 1, which avoids a division by zero. A budget of 5632 over
  // 40000 bytes and 10000 tokens gives 5632 × 0.85 × 4, cut to 19148 bytes.
  const double bytes = static_cast<double>(budget_tokens) * 0.85 * static_cast<double>(std::max<std::size_t>(text_bytes, 1)) /
                       static_cast<double>(std::max<std::size_t>(text_tokens, 1));
  const double at_least = std::max(bytes, static_cast<double>(kMinPartBytes));
  // 2^64 as a double: anything at or above it saturates.
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  if (at_least >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::size_t>(at_least);
}

std::vector<std::string> split_words_into_parts(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string> parts;
  std::string current;
  auto add_word = [&](std::string_view word) {
    if (word.empty()) return;
    if (current.empty()) {
      current.append(word);
    } else if (current.size() + 1 + word.size() > max_bytes) {
      parts.push_back(std::exchange(current, std::string(word)));
    } else {
      current += ' ';
      current.append(word);
    }
  };
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = core::utf8_sequence_at(text, i);
    // Ill-formed bytes are never separators; they stay inside their word unchanged.
    if (seq.valid && is_unicode_white_space(seq.code_point)) {
      add_word(text.substr(word_start, i - word_start));
      word_start = i + seq.length;
    }
    i += seq.length;
  }
  // The last word has no separator behind it. After trailing white space this is an empty view,
  // which add_word ignores.
  add_word(text.substr(word_start));
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

std::vector<std::string> split_text_by_tokens(const LlmEngine& engine, std::string_view text, std::size_t budget) {
  return split_words_into_parts(text, part_max_bytes(budget, text.size(), count_tokens(engine, text)));
}

namespace {

// The share of a prompt's tokens that its text makes: the prompt's count less that of the same
// prompt around an empty text, per copy of the text the template holds. Counted so from the
// prompt's one tokenisation rather than by tokenising the text once more; the text's own
// tokenisation when the template holds no copy of it.
class TextTokens {
 public:
  TextTokens(const LlmEngine& engine, std::string_view prompt_template, std::string_view system_prompt, ChatFormat format)
      : engine_(engine), template_(prompt_template), system_(system_prompt), format_(format) {}

  std::size_t of(std::string_view text, std::size_t prompt_tokens) {
    // Done on first use, so a transcript whose prompt fits at once costs no extra tokenisation;
    // the frame stays the same for later levels.
    if (!counted_) {
      // Each copy of "x" adds one byte, so the length difference is the number of copies: "A
      // {{text}} B {{TXT}}" gives 2.
      copies_ = fill_prompt_template(template_, "x").size() - fill_prompt_template(template_, "").size();
      frame_tokens_ = count_tokens(engine_, build_chat_prompt(system_, fill_prompt_template(template_, ""), format_));
      counted_ = true;
    }
    if (copies_ == 0 || text.empty()) return count_tokens(engine_, text);
    // With 9000 prompt tokens, a frame of 200 and 2 copies, the text counts as 4400. A frame at
    // least as large as the prompt gives 0 instead of wrapping.
    return prompt_tokens > frame_tokens_ ? (prompt_tokens - frame_tokens_) / copies_ : 0;
  }

 private:
  const LlmEngine& engine_;
  // Views only: the template and system prompt must outlive this object.
  std::string_view template_;
  std::string_view system_;
  ChatFormat format_;
  bool counted_ = false;
  std::size_t frame_tokens_ = 0;  // the prompt around an empty text
  std::size_t copies_ = 0;        // copies of the text the template holds
};

}  // namespace

core::TextResult<std::string> summarize_parts(const LlmEngine& engine, std::string_view text,
                                                        std::size_t limit, ChatFormat format, CancelFlag cancel,
                                                        const ActivitySlot& last_activity) {
  const std::uint32_t budget = part_budget(choose_context_size(engine));
  std::string current(text);
  for (int level = 0; level < kSummaryLevels; ++level) {
    const std::size_t tokens = count_tokens(engine, current);
    // A text already within the limit returns unchanged, without any generation.
    if (tokens <= limit) return current;
    auto joined = map_parts(engine, split_words_into_parts(current, part_max_bytes(budget, current.size(), tokens)),
                            format, cancel, last_activity);
    if (!joined) return std::unexpected(std::move(joined.error()));
    // Nothing was produced, for instance on a cancellation before the first part, so the text of
    // the level before is kept.
    if (joined->empty()) return current;
    // A pass that saves no tokens ends the reduction, as another would hardly help; its result is
    // returned even above the limit.
    if (count_tokens(engine, *joined) >= tokens) return std::move(*joined);
    current = std::move(*joined);
  }
  return current;
}

core::TextResult<> summarize_long_transcript(const LlmEngine& engine, std::string_view transcript,
                                                           std::string_view prompt_template,
                                                           std::string_view system_prompt, ChatFormat format,
                                                           CancelFlag cancel, const StreamingContext& stream,
                                                           const ActivitySlot& last_activity) {
  const std::uint32_t ctx = choose_context_size(engine);
  const std::uint32_t budget = part_budget(ctx);
  TextTokens text_tokens(engine, prompt_template, system_prompt, format);
  std::string current(transcript);
  for (int level = 0; level < kSummaryLevels; ++level) {
    const std::string prompt = build_chat_prompt(system_prompt, fill_prompt_template(prompt_template, current), format);
    // The prompt is tokenised once: its count decides, and a prompt that fits is answered from
    // the same tokens. Where the engine cannot tokenise it, the count is the estimate
    // count_tokens gives, and the generation names the failure.
    auto tokens = engine.api().tokenize(engine.model(), prompt);
    const std::size_t prompt_tokens = tokens ? tokens->size() : count_tokens(engine, prompt);
    // Strictly less: with a context of 8192, a prompt of 6143 tokens is answered and one of 6144
    // is reduced first.
    if (prompt_tokens + kFinalAnswerReserve < ctx) {
      // Only this final generation gets the callback; part summaries are collected in map_parts
      // and never reach the stream.
      const auto on_piece = [&stream](std::string_view piece) { on_llm_token(stream, piece); };
      auto done = tokens ? generate_tokens_with_callback(engine, *tokens, on_piece, cancel)
                         : engine.generate_with_callback(prompt, on_piece, cancel);
      if (!done) return std::unexpected("Final summary failed: " + done.error());
      return {};
    }
    const std::size_t current_tokens = tokens ? text_tokens.of(current, prompt_tokens) : count_tokens(engine, current);
    core::log_info(kSummarizeTarget, "[LLM][summarize] level {} — text {} tokens exceeds ctx {}, mapping", level,
                   current_tokens, ctx);
    // Ends with success before the next pass starts, with nothing streamed.
    if (summary_cancelled(cancel)) return {};
    auto joined = map_parts(engine, split_words_into_parts(current, part_max_bytes(budget, current.size(), current_tokens)),
                            format, cancel, last_activity);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (joined->empty()) return std::unexpected(std::string(kNoSummaryOutput));
    // The last level has no following one to put its result into a prompt, so the run fails here.
    if (level == kSummaryLevels - 1) return std::unexpected(std::string(kTooLargeToSummarize));
    current = std::move(*joined);
  }
  return {};
}

}  // namespace kelvra::llm
