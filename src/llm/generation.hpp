#pragma once
// Token generation: one routine turns a finished prompt into the model's answer on an
// engine. It reads the prompt in batches of 512 tokens (logits only for the last prompt
// token), samples with fixed settings (temperature 0.7, top-k 40, top-p 0.9, repetition
// penalty 1.1 over the last 64 tokens, then a random choice seeded from the clock), and stops
// at an end-of-generation token, a stop marker inside one token's piece ("<|im_end|>",
// "<end_of_turn>", "<turn|>"), the end of the context, 16384 generated tokens, or the
// caller's cancellation flag (which ends the call with success and what it has). The answer
// leaves piece by piece and never splits a character: bytes of pieces that are no whole
// UTF-8 text wait until their character is complete; bytes that can never form one become
// U+FFFD.
//
// The routine blocks its thread for the whole generation (callers run it on the blocking
// pool); each call makes and frees its own context, batch and sampler chain.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "llm/llm_engine.hpp"

namespace kelvra::llm {

inline constexpr std::uint32_t kPromptBatch = 512;
inline constexpr std::uint32_t kMaxGeneratedTokens = 16384;
inline constexpr std::uint32_t kAnswerReserve = 128;

using ActivitySlot = core::SharedSlot<std::optional<std::chrono::steady_clock::time_point>>;
using PieceCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Where the pieces of one generation go.
class GenerationSink {
 public:
  virtual ~GenerationSink() = default;
  virtual void piece(std::string_view text) = 0;
  // After each prompt batch (and once with 0 before the first): prompt tokens read so far.
  virtual void prompt_progress(std::size_t processed, std::size_t total) {
    (void)processed;
    (void)total;
  }
};

// The routine behind the four forms of LlmEngine (llm/llm_engine.hpp).
core::TextResult<> run_generation(const LlmEngine& engine, std::string_view prompt,
                                                const std::atomic<bool>* cancel, GenerationSink& sink);
// The same from the prompt's tokens, for a caller that tokenised the prompt already (to count
// them), so that a long prompt is not tokenised twice.
core::TextResult<> run_generation(const LlmEngine& engine, const std::vector<Token>& prompt_tokens,
                                  const std::atomic<bool>* cancel, GenerationSink& sink);
// generate_with_callback from the prompt's tokens.
core::TextResult<> generate_tokens_with_callback(const LlmEngine& engine, const std::vector<Token>& prompt_tokens,
                                                 const std::function<void(std::string_view)>& on_piece,
                                                 CancelFlag cancel);

// The sampler chain of every generation, in order.
std::vector<SamplerStep> sampler_steps(std::uint32_t seed);
// The current time in whole seconds since 1970 as a 32-bit number; 0 before 1970.
std::uint32_t clock_seed();

// The reason text of a failed decode: "Decode Error 1: NoKvCacheSlot",
// "Decode Error -1: n_tokens == 0", "Decode Error <status>: unknown".
std::string decode_error_text(std::int32_t status);

// The whole-character flush: takes from the front of `pending` the bytes up to the end of its
// last complete character and returns them as text, every byte there that starts no
// character (a stray continuation byte, a lead byte whose sequence is cut) replaced by U+FFFD;
// bytes of a character still incomplete at the end stay. Empty when nothing is complete.
std::string take_complete_chars(std::string& pending);

// Counts a piece sent to the user interface; the 1st, 17th, 33rd … piece stamps the activity
// time (the idle unload reads it).
void count_piece(std::atomic<std::uint64_t>& counter, const ActivitySlot& last_activity);

// The streaming form's context: events to the user interface, the activity slot, the counter.
struct StreamingContext {
  std::shared_ptr<core::EventSink> app{};
  ActivitySlot last_activity{};
  PieceCounter pieces = std::make_shared<std::atomic<std::uint64_t>>(0);
};
// One piece of a streamed answer: the event "llm-token" with the piece as a JSON string, then
// the count and stamp. Also the token callback of the summarisation's final answer.
void on_llm_token(const StreamingContext& context, std::string_view piece);

// The job form's context: the job's events, its output text (lock name "output"), the
// activity slot and the counter.
struct JobLlmContext {
  std::shared_ptr<core::EventSink> app{};
  std::string job_id{};
  core::SharedSlot<std::string> output = core::make_shared_slot<std::string>("output");
  ActivitySlot last_activity{};
  PieceCounter pieces = std::make_shared<std::atomic<std::uint64_t>>(0);
};
struct JobProgressContext {
  std::shared_ptr<core::EventSink> app{};
  std::string job_id{};
};
// "job-llm-token" {"id","token"}, the piece appended to the output, then the count and stamp.
void emit_job_llm_token(const JobLlmContext& context, std::string_view piece);
// "job-llm-input-tokens" {"id","processed","total"}.
void emit_job_llm_input_tokens(const JobProgressContext& progress, std::size_t processed, std::size_t total);

}  // namespace kelvra::llm
