/*
 * Turns a prompt into answer text on a llama.cpp engine and hands it out through a GenerationSink.
 * Each public form wraps its destination (a string, events, a job, a callback) in a small sink and
 * calls run_generation, which opens a context and sampler chain, decodes the prompt in batches,
 * then repeats sample, convert to text, decode. The context, sampler and current batch sit in one
 * CallResources, whose destructor frees them on every return path. Bytes that are not yet whole
 * UTF-8 wait in a local buffer between tokens. Cancellation is polled between decodes, so a
 * running decode finishes first.
 */
#include "core/error.hpp"
#include "llm/generation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace kelvra::llm {

namespace {

// Each marker is sought within one token's piece. token_piece renders special tokens as text, so a
// marker that is a single special token arrives whole.
constexpr std::array<std::string_view, 3> kStopMarkers = {"<|im_end|>", "<end_of_turn>", "<turn|>"};

// The markers are ASCII, and no repair of ill-formed bytes swallows an ASCII byte, so the raw
// bytes of a piece answer the stop test as its repaired text would.
bool holds_stop_marker(std::string_view piece) {
  for (auto m : kStopMarkers) {
    if (piece.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// Frees what one call made, in the order batch, sampler chain, context.
struct CallResources {
  LlamaApi& api;
  LlamaContext* context = nullptr;
  LlamaSampler* sampler = nullptr;
  // Code that frees the batch early must set this back to null, or the destructor frees it a
  // second time.
  LlamaBatch* batch = nullptr;
  ~CallResources() {
    if (batch != nullptr) api.free_batch(batch);
    if (sampler != nullptr) api.free_sampler(sampler);
    if (context != nullptr) api.free_context(context);
  }
};

class OutputSink final : public GenerationSink {
 public:
  explicit OutputSink(std::string& out) : out_(out) {}
  // Appends, so text already in the caller's string stays, and a call that fails midway leaves the
  // pieces delivered so far.
  void piece(std::string_view text) override { out_ += text; }

 private:
  std::string& out_;
};

class StreamingSink final : public GenerationSink {
 public:
  explicit StreamingSink(const StreamingContext& c) : c_(c) {}
  void piece(std::string_view text) override { on_llm_token(c_, text); }

 private:
  const StreamingContext& c_;
};

class JobSink final : public GenerationSink {
 public:
  JobSink(const JobLlmContext& c, const JobProgressContext& p) : c_(c), p_(p) {}
  void piece(std::string_view text) override { emit_job_llm_token(c_, text); }
  // The other sinks here keep the base class's empty version, so prompt progress is reported for
  // jobs alone.
  void prompt_progress(std::size_t processed, std::size_t total) override {
    emit_job_llm_input_tokens(p_, processed, total);
  }

 private:
  const JobLlmContext& c_;
  const JobProgressContext& p_;
};

class CallbackSink final : public GenerationSink {
 public:
  explicit CallbackSink(const std::function<void(std::string_view)>& f) : f_(f) {}
  void piece(std::string_view text) override {
    // With an empty function the pieces are dropped but the generation still runs to its end.
    if (f_) f_(text);
  }

 private:
  const std::function<void(std::string_view)>& f_;
};

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(std::memory_order_acquire); }

// 1 for a lead byte of one byte, 2 to 4 for the lead bytes of longer sequences, 0 for a byte
// that starts no sequence.
std::size_t sequence_length(unsigned char b) {
  // Judged by the bit pattern alone: 0xE2 & 0xF0 is 0xE0, so 3 bytes; a continuation byte such as
  // 0x82 matches no row and gives 0.
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string decode_error_text(std::int32_t status) {
  if (status == 1) return "Decode Error 1: NoKvCacheSlot";
  if (status == -1) return "Decode Error -1: n_tokens == 0";
  return fmt::format("Decode Error {}: unknown", status);
}

std::vector<SamplerStep> sampler_steps(std::uint32_t seed) {
  // The order matters: top-p cuts a distribution already shaped by the temperature, the penalties
  // reweigh only the candidates that top-k and top-p left, and the random draw must come last
  // because it picks the token.
  return {TempStep{0.7f}, TopKStep{40}, TopPStep{0.9f, 1}, PenaltiesStep{64, 1.1f, 0.0f, 0.0f}, DistStep{seed}};
}

std::uint32_t clock_seed() {
  const auto since = core::clock().system_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Two calls within the same second get the same seed. The cast keeps the low 32 bits, so larger
  // times wrap round.
  return secs < 0 ? 0 : static_cast<std::uint32_t>(secs);
}

std::string take_complete_chars(std::string& pending) {
  const std::size_t n = pending.size();
  std::size_t i = 0;
  // End of the last complete character found so far. Only a complete character moves it, so stray
  // bytes leave with a later character or stay in `pending`.
  std::size_t boundary = 0;
  while (i < n) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(pending[i]));
    if (len == 0) {
      if (i + 1 == n) break;
      ++i;
      continue;
    }
    // The rest of this character may come with the next piece. For the bytes 41 E2 82 the scan
    // stops at i = 1 with boundary 1: "A" is returned and E2 82 stays.
    if (i + len > n) break;
    bool continued = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(pending[i + k]) & 0xC0) != 0x80) {
        continued = false;
        break;
      }
    }
    if (!continued) {
      // Steps one byte rather than `len`, so characters behind a cut lead byte are still found: in
      // E2 41 42 the lead fails at 41, then "A" and "B" move the boundary to 3 and the text is
      // U+FFFD, "A", "B".
      ++i;
      continue;
    }
    i += len;
    boundary = i;
  }
  if (boundary == 0) return {};
  // The repaired copy is made before the erase, because the view points into `pending`.
  std::string text = core::to_valid_utf8(std::string_view(pending).substr(0, boundary));
  pending.erase(0, boundary);
  return text;
}

void count_piece(std::atomic<std::uint64_t>& counter, const ActivitySlot& last_activity) {
  // The increment stands first in the condition, so a piece is counted even when there is no
  // activity slot to stamp.
  if (counter.fetch_add(1, std::memory_order_relaxed) % 16 != 0 || !last_activity) return;
  *core::lock_or_recover(last_activity) = core::clock().now();
}

void on_llm_token(const StreamingContext& context, std::string_view piece) {
  if (context.app) context.app->emit_all(events::kLlmToken, core::json_string(piece));
  if (context.pieces) count_piece(*context.pieces, context.last_activity);
}

void emit_job_llm_token(const JobLlmContext& context, std::string_view piece) {
  if (context.app) {
    std::string payload = "{\"id\":";
    core::append_json_string(payload, context.job_id);
    payload += ",\"token\":";
    core::append_json_string(payload, piece);
    payload += '}';
    context.app->emit_all(events::kJobLlmToken, payload);
  }
  // The event goes out before this append, so a listener that reads the output at once may not
  // find the token there yet.
  if (context.output) core::lock_or_recover(context.output)->append(piece);
  if (context.pieces) count_piece(*context.pieces, context.last_activity);
}

void emit_job_llm_input_tokens(const JobProgressContext& progress, std::size_t processed, std::size_t total) {
  if (!progress.app) return;
  std::string payload = "{\"id\":";
  core::append_json_string(payload, progress.job_id);
  payload += fmt::format(",\"processed\":{},\"total\":{}}}", processed, total);
  progress.app->emit_all(events::kJobLlmInputTokens, payload);
}

namespace {

// What one call makes before it reads the prompt: the context and the sampler chain, in `res`.
core::TextResult<> open_call(const LlmEngine& engine, CallResources& res) {
  LlamaApi& api = engine.api();
  const std::uint32_t wanted_ctx = choose_context_size(engine);
  if (wanted_ctx == 0) return std::unexpected(std::string("context_size must be > 0"));
  auto context = api.new_context(engine.model(), wanted_ctx);
  if (!context) return std::unexpected(fmt::format("Failed to create context: {}", context.error()));
  // Stored before the sampler is made, so from here on the destructor of `res` owns the context.
  res.context = *context;
  res.sampler = api.new_sampler_chain(engine.model(), sampler_steps(clock_seed()));
  return {};
}

// The prompt in batches of kPromptBatch, each batch made for its tokens and freed after it.
core::TextResult<> read_prompt(LlamaApi& api, CallResources& res, const std::vector<Token>& tokens,
                               const std::atomic<bool>* cancel, GenerationSink& sink, bool& stopped) {
  // For 1300 tokens the batches hold 512, 512 and 276, and the sink hears 0, 512, 1024 and 1300.
  // Cancellation also returns success, so `stopped` is what tells the caller that the prompt was
  // not read to its end.
  const std::size_t n_prompt = tokens.size();
  sink.prompt_progress(0, n_prompt);
  for (std::size_t start = 0; start < n_prompt; start += kPromptBatch) {
    if (cancelled(cancel)) {
      stopped = true;
      return {};
    }
    const std::size_t count = std::min<std::size_t>(kPromptBatch, n_prompt - start);
    res.batch = api.new_batch(static_cast<std::int32_t>(count));
    for (std::size_t k = 0; k < count; ++k) {
      // Positions run on across batches while `k` restarts: the second batch begins at position
      // 512.
      const std::size_t pos = start + k;
      api.batch_add(res.batch, tokens[pos], static_cast<std::int32_t>(pos), pos + 1 == n_prompt);
    }
    const std::int32_t status = api.decode(res.context, res.batch);
    // Freed and cleared before the status is looked at, so the error return below leaves nothing
    // for the destructor to free again.
    api.free_batch(res.batch);
    res.batch = nullptr;
    if (status != 0) return std::unexpected(fmt::format("Prompt decoding failed: {}", decode_error_text(status)));
    sink.prompt_progress(start + count, n_prompt);
  }
  return {};
}

// Everything after the prompt's tokens are known, in the call's context and sampler chain.
core::TextResult<> generate_after_prompt(const LlmEngine& engine, CallResources& res, const std::vector<Token>& tokens,
                                         const std::atomic<bool>* cancel, GenerationSink& sink) {
  LlamaApi& api = engine.api();
  LlamaModel* model = engine.model();
  // The size is asked of the context itself rather than taken from the requested one, and widened
  // to 64 bits for the sums below.
  const std::uint64_t n_ctx = api.context_size(res.context);
  const std::size_t n_prompt = tokens.size();
  // Without a single prompt token there are no logits to sample the first token from.
  if (n_prompt == 0) return std::unexpected(std::string("Prompt produced no tokens"));
  // With a context of 4096, 3967 prompt tokens pass (4095 with the reserve) and 3968 are refused.
  if (n_prompt + kAnswerReserve >= n_ctx) {
    return std::unexpected(fmt::format("Prompt too long: {} tokens, context size {}", n_prompt, n_ctx));
  }
  bool stopped = false;
  if (auto read = read_prompt(api, res, tokens, cancel, sink, stopped); !read || stopped) return read;

  // One batch of capacity 1 serves the whole loop, which must clear it before each add; `res`
  // frees it at the end.
  res.batch = api.new_batch(1);
  std::string pending;
  if (cancelled(cancel)) return {};
  // The first sample needs the last prompt token's index within its own batch, not within the
  // prompt: 1300 tokens give 276 and index 275, while 1024 give a full batch and index 511. Later
  // batches hold one token, hence index 0.
  const std::size_t in_last_batch = n_prompt % kPromptBatch == 0 ? kPromptBatch : n_prompt % kPromptBatch;
  const auto first_index = static_cast<std::int32_t>(in_last_batch - 1);

  for (std::uint64_t i = 0; n_prompt + i < n_ctx && i < kMaxGeneratedTokens; ++i) {
    const Token token = api.sample(res.sampler, res.context, i == 0 ? first_index : 0);
    if (api.is_end_of_generation(model, token)) break;

    // A token without a piece adds no text but is still decoded below, so the model's context
    // keeps it.
    if (auto piece = api.token_piece(model, token)) {
      // A NUL byte is no text of an answer, and a later prompt built from the answer (the next
      // step of a pipeline) would be refused for it.
      std::erase(*piece, '\0');
      // The whole piece is dropped, including any text beside the marker. Waiting bytes still go
      // out after the loop.
      if (holds_stop_marker(*piece)) break;
      if (core::is_valid_utf8(*piece)) {
        // Text follows, so bytes still waiting can no longer become a character: they go out
        // first (repaired), and the order of the answer is kept.
        if (!pending.empty()) {
          sink.piece(core::to_valid_utf8(pending));
          pending.clear();
        }
        if (!piece->empty()) sink.piece(*piece);
      } else {
        // A character split over tokens meets here: E2 82 yields nothing, then AC, ill-formed on
        // its own, completes the euro sign.
        pending += *piece;
        if (std::string text = take_complete_chars(pending); !text.empty()) sink.piece(text);
      }
    }

    api.batch_clear(res.batch);
    // Feeds the token back at the next free position, with logits on because the next round
    // samples from them.
    api.batch_add(res.batch, token, static_cast<std::int32_t>(n_prompt + i), true);
    if (const std::int32_t status = api.decode(res.context, res.batch); status != 0) {
      // Unlike the breaks, this return skips the final flush; pieces already handed to the sink
      // stay delivered.
      return std::unexpected(fmt::format("Token decoding failed: {}", decode_error_text(status)));
    }
    if (cancelled(cancel)) break;
  }

  // Reached after a normal end, a limit or a cancellation: no more bytes can come, so an
  // unfinished character goes out repaired.
  if (!pending.empty()) sink.piece(core::to_valid_utf8(pending));
  return {};
}

}  // namespace

core::TextResult<> run_generation(const LlmEngine& engine, std::string_view prompt,
                                                const std::atomic<bool>* cancel, GenerationSink& sink) {
  CallResources res{engine.api()};
  // The context comes before tokenization because the length check needs its real size; a prompt
  // refused later has therefore already cost a context, which `res` frees.
  if (auto opened = open_call(engine, res); !opened) return opened;
  auto tokens = engine.api().tokenize(engine.model(), prompt);
  if (!tokens) return std::unexpected(fmt::format("Tokenization failed: {}", tokens.error()));
  return generate_after_prompt(engine, res, *tokens, cancel, sink);
}

core::TextResult<> run_generation(const LlmEngine& engine, const std::vector<Token>& prompt_tokens,
                                  const std::atomic<bool>* cancel, GenerationSink& sink) {
  CallResources res{engine.api()};
  if (auto opened = open_call(engine, res); !opened) return opened;
  return generate_after_prompt(engine, res, prompt_tokens, cancel, sink);
}

core::TextResult<> generate_tokens_with_callback(const LlmEngine& engine, const std::vector<Token>& prompt_tokens,
                                                 const std::function<void(std::string_view)>& on_piece,
                                                 CancelFlag cancel) {
  CallbackSink sink(on_piece);
  return run_generation(engine, prompt_tokens, cancel.get(), sink);
}

core::TextResult<> LlmEngine::generate(std::string_view prompt, std::string& output,
                                                     CancelFlag cancel) const {
  OutputSink sink(output);
  return run_generation(*this, prompt, cancel.get(), sink);
}

core::TextResult<> LlmEngine::generate_streaming(std::string_view prompt, const StreamingContext& context,
                                                               CancelFlag cancel) const {
  StreamingSink sink(context);
  return run_generation(*this, prompt, cancel.get(), sink);
}

core::TextResult<> LlmEngine::generate_for_job(std::string_view prompt, const JobLlmContext& context,
                                                             const JobProgressContext& progress,
                                                             CancelFlag cancel) const {
  // The two contexts carry separate event sinks and job ids, so a null `progress.app` silences
  // prompt progress while tokens are still sent.
  JobSink sink(context, progress);
  return run_generation(*this, prompt, cancel.get(), sink);
}

core::TextResult<> LlmEngine::generate_with_callback(
    std::string_view prompt, const std::function<void(std::string_view)>& on_piece, CancelFlag cancel) const {
  CallbackSink sink(on_piece);
  return run_generation(*this, prompt, cancel.get(), sink);
}

}  // namespace kelvra::llm
