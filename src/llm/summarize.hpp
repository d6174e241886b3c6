#pragma once
// Condensing a text longer than the local model's context by map and reduce: the text is cut
// into parts that fit, each part is summarised on its own with a fixed prompt, the part
// summaries are joined and the whole repeats on the joined text, for at most five levels.
//
// summarize_parts shrinks a text below a token limit for a caller that then builds its own
// prompt (the jobs' summary step); summarize_long_transcript answers the user's prompt over
// a transcript too long for one prompt and streams only that final answer.
//
// Both block their thread for every generation (callers run them on the blocking pool) and
// use the engine through the caller's shared handle, so the engine slot is not held. The
// cancellation flag is read before each part and inside each generation; a cancelled run
// ends with success and what it has, and reporting it is the caller's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/generation.hpp"
#include "llm/llm_engine.hpp"

namespace kelvra::llm {

inline constexpr std::string_view kSummarizeTarget = "nuvrel_kelvra::llm::summarize";

// The prompt every part is summarised with.
inline constexpr std::string_view kPartSystemPrompt =
    "You are an expert at summarizing transcripts. Summarize the given excerpt faithfully and concisely, preserving "
    "the key points, decisions, names, numbers, dates, and topics. Do not invent anything that is not in the text.";
// Filled with the part's number (from 1), the number of parts and the part's text.
inline constexpr std::string_view kPartUserTemplate =
    "This is part {} of {} of a single longer transcript, in order. Summarize this part:\n\n{}";
inline constexpr std::string_view kPartSeparator = "\n\n";

// Levels of reduction, numbered 0 to 4.
inline constexpr int kSummaryLevels = 5;
// What the part budget keeps free of the context: the built-in prompt, the chat layout and
// the part's summary.
inline constexpr std::uint32_t kPartBudgetReserve = 2560;
inline constexpr std::uint32_t kMinPartBudget = 512;
// What the final prompt of summarize_long_transcript leaves free for the answer.
inline constexpr std::size_t kFinalAnswerReserve = 2048;
inline constexpr std::size_t kMinPartBytes = 256;

inline constexpr std::string_view kNoSummaryOutput = "Summarization produced no output.";
inline constexpr std::string_view kTooLargeToSummarize =
    "Transcript is too large to summarize even after several reduction passes.";

// The tokens of one part for a context of `ctx` tokens: ctx − 2560, at least 512.
std::uint32_t part_budget(std::uint32_t ctx);

// The user text of part `number` of `count`.
std::string part_user_prompt(std::size_t number, std::size_t count, std::string_view part);

// The template with every "{{text}}", then every "{{TEXT}}", "{{txt}}" and "{{TXT}}" replaced
// by the text, one after the other (so a later placeholder inside the inserted text is
// replaced too).
std::string fill_prompt_template(std::string_view prompt_template, std::string_view text);

// The template as a prompt over a text: as it is when it holds one of those placeholders,
// else with "\n\n{{text}}" after it, so that a prompt written without one still reads the text.
std::string template_over_text(std::string_view prompt_template);

// The longest part in bytes for a budget at the text's own bytes-per-token ratio, with 15 %
// to spare; at least 256.
std::size_t part_max_bytes(std::size_t budget_tokens, std::size_t text_bytes, std::size_t text_tokens);

// The text's words (split at Unicode white space) gathered into parts of at most max_bytes
// bytes, joined by single blanks; a word longer than that is a part of its own.
std::vector<std::string> split_words_into_parts(std::string_view text, std::size_t max_bytes);

// The same with max_bytes from the engine's token count of the text and the budget.
std::vector<std::string> split_text_by_tokens(const LlmEngine& engine, std::string_view text, std::size_t budget);

// The text reduced until it counts at most `limit` tokens, it stops shrinking, or five levels
// are done (then the last reduction whatever its length). "Summarizing part N/T failed: ..."
// when a part's generation fails.
core::TextResult<std::string> summarize_parts(const LlmEngine& engine, std::string_view text,
                                                        std::size_t limit, ChatFormat format, CancelFlag cancel,
                                                        const ActivitySlot& last_activity);

// The user's prompt over the transcript, reduced until the filled prompt fits the context
// with 2048 tokens to spare; the answer leaves only through on_llm_token with `stream`.
// Fails with "Final summary failed: ...", "Summarizing part N/T failed: ...",
// "Summarization produced no output." or "Transcript is too large to summarize even after
// several reduction passes.".
core::TextResult<> summarize_long_transcript(const LlmEngine& engine, std::string_view transcript,
                                                           std::string_view prompt_template,
                                                           std::string_view system_prompt, ChatFormat format,
                                                           CancelFlag cancel, const StreamingContext& stream,
                                                           const ActivitySlot& last_activity);

}  // namespace kelvra::llm
