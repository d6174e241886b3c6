/*
 * Runs LlmEngine's generation calls against a scripted model API and checks both what reaches the
 * caller and which decodes, samples and releases the fake recorded. A test loads tokens, pieces or
 * failures into the fake, starts a generation and compares the results; a fake clock stands in
 * where time matters. The fixture shares the fake with the engine, so it can be changed after the
 * engine exists and read after the engine is gone. Tests with a case table replace both for each
 * case, the fake first, because the engine is created over it.
 */
#include "llm/generation.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scripted_llama_api.hpp"

namespace kelvra::llm {
namespace {

using testing::RecordingEventSink;
using testing::ScriptedLlamaApi;

constexpr std::size_t kSmallContext = 4096;  // what the scripted model's dimensions give

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = LlmEngine::create("/m.gguf", 0, api);
    ASSERT_TRUE(created.has_value());
    engine = *created;
  }
  void TearDown() override {
    // The engine goes first, so that anything it still held would be released before the counts
    // are read. The counts cover the fake in use at the end; a table test's earlier fakes are not
    // looked at here.
    engine.reset();
    EXPECT_EQ(api->live_contexts, 0);
    EXPECT_EQ(api->live_samplers, 0);
    EXPECT_EQ(api->live_batches, 0);
  }

  // Tokens 100, 101, … sampled in order with the given pieces.
  void script(const std::vector<std::string>& pieces) {
    // Tokens are appended, but ids start at 100 on each call, so a second call on the same fake
    // would overwrite the pieces of the first.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto t = static_cast<Token>(100 + i);
      api->sampled.push_back(t);
      api->pieces[t] = pieces[i];
    }
  }
  std::vector<std::string> run(std::string_view prompt = "hi", CancelFlag cancel = nullptr,
                               std::expected<void, std::string>* result = nullptr) {
    // Pieces are copied into strings and returned even when generation fails, so a test can check
    // what went out before the error. Without a result pointer, success is expected here; a test
    // that wants a failure passes one and checks it itself.
    std::vector<std::string> got;
    auto r = engine->generate_with_callback(prompt, [&](std::string_view p) { got.emplace_back(p); }, std::move(cancel));
    if (result) *result = r;
    else EXPECT_TRUE(r.has_value()) << r.error();
    return got;
  }

  std::shared_ptr<ScriptedLlamaApi> api = std::make_shared<ScriptedLlamaApi>();
  std::shared_ptr<LlmEngine> engine;
};

TEST_F(GenerationTest, PiecesGoOutInOrderUntilTheEndOfGenerationToken) {
  script({"Hello", " world"});
  EXPECT_EQ(run(), (std::vector<std::string>{"Hello", " world"}));
  EXPECT_EQ(api->context_requested, kSmallContext);
  // Nothing is kept: context, sampler chain and batches are freed, batch first, context last.
  const auto& c = api->calls;
  std::vector<std::string> frees(c.end() - 3, c.end());
  EXPECT_EQ(frees, (std::vector<std::string>{"free_batch", "free_sampler", "free_context"}));
}

// A model can sample a token whose piece is a NUL byte; it is no text, and the next step of a
// pipeline, whose prompt holds this answer, would be refused for it.
TEST_F(GenerationTest, ANulByteOfAPieceIsLeftOut) {
  // The explicit length 3 is needed because a string built from a plain literal would stop at the
  // leading NUL. The piece that is only a NUL causes no callback at all, not an empty one.
  script({"Hel", std::string("\0lo", 3), std::string(1, '\0'), " world"});
  EXPECT_EQ(run(), (std::vector<std::string>{"Hel", "lo", " world"}));
}

// The whole piece holding a marker is dropped, text before the marker included:
// "word<end_of_turn>" sends no "word". Undecoded bytes in the same piece go with it and leave no
// replacement character.
TEST_F(GenerationTest, StopMarkersEndTheAnswerWithoutTheirPiece) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  } cases[] = {
      {{"<|im_end|>", "after"}, {}},
      {{"ok", "word<end_of_turn>", "after"}, {"ok"}},
      {{"a", "<turn|>"}, {"a"}},
      {{"a", std::string("\xE4\xBD<|im_end|>")}, {"a"}},  // also on the byte path
      {{"<|im_", "end|>"}, {"<|im_", "end|>"}},          // only within one piece
  };
  for (const auto& c : cases) {
    // A new fake for each case starts with an empty script and empty records; otherwise tokens
    // left over from the case before, such as "after", would be sampled next.
    api = std::make_shared<ScriptedLlamaApi>();
    engine.reset();
    engine = *LlmEngine::create("/m.gguf", 0, api);
    script(c.pieces);
    EXPECT_EQ(run(), c.expected) << c.pieces[0];
  }
}

// Bytes of an unfinished character are held back until it is complete, shown to be broken, or the
// generation ends. In the fourth case E4 BD waits for a third byte, "x" proves it will not come,
// and one U+FFFD (EF BF BD) goes out ahead of "x"; the stray A0 is replaced at the end.
TEST_F(GenerationTest, CharactersAreNeverSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  } cases[] = {
      {"four bytes over four pieces", {"\xF0", "\x9F", "\x98", "\x80"}, {"\xF0\x9F\x98\x80"}},
      {"pending E4 BD at the end", {"\xE4", "\xBD"}, {"\xEF\xBF\xBD"}},
      {"a stray byte before letters keeps the letters", {std::string("\x80" "AB")}, {"\xEF\xBF\xBD" "AB"}},
      {"bytes then text keep their order", {"\xE4\xBD", "x", "\xA0"}, {"\xEF\xBF\xBD", "x", "\xEF\xBF\xBD"}},
      {"a character completed after text before it", {"a", "\xC3", "\xA9", "b"}, {"a", "\xC3\xA9", "b"}},
  };
  for (const auto& c : cases) {
    api = std::make_shared<ScriptedLlamaApi>();
    engine.reset();
    engine = *LlmEngine::create("/m.gguf", 0, api);
    script(c.pieces);
    EXPECT_EQ(run(), c.expected) << c.name;
  }
}

// The function returns what can go out and leaves the rest in its argument. E4 announces three
// bytes, so E4 "A" waits with two, while E4 "AB" has all three, is seen to be ill-formed and gives
// U+FFFD and "AB". Literals are split before a letter because a hex escape takes in every hex
// digit after it, and A and B are hex digits.
TEST(TakeCompleteChars, TakesUpToTheLastWholeCharacter) {
  struct Case {
    std::string pending;
    std::string taken;
    std::string left;
  } cases[] = {
      {"\x80" "AB", "\xEF\xBF\xBD" "AB", ""},
      {"\xE4\xBD", "", "\xE4\xBD"},
      {"A\xE4", "A", "\xE4"},
      {"A\x80", "A", "\x80"},
      {"\x80", "", "\x80"},
      {"\xC3\xA9z", "\xC3\xA9z", ""},
      {"\xE4" "A", "", "\xE4" "A"},                 // the lead byte's length runs past the end: wait
      {"\xE4" "AB", "\xEF\xBF\xBD" "AB", ""},  // a lead byte whose sequence is cut
      {"\xF8" "A", "\xEF\xBF\xBD" "A", ""},
      {"\xE4\xBD" "A", "\xEF\xBF\xBD" "A", ""},  // a cut sequence is one ill-formed part
      {"\xC0\xAF" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "A", ""},  // an overlong form is no character
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // A copy, since the call shortens its argument in place and the case is const.
    std::string pending = c.pending;
    EXPECT_EQ(take_complete_chars(pending), c.taken);
    EXPECT_EQ(pending, c.left);
  }
}

TEST_F(GenerationTest, APromptMustLeave128PositionsForTheAnswer) {
  // The fake makes one token of each character here, so this is 3968 tokens. Exactly 128 free
  // positions are still refused; 3967 is the longest prompt that is read.
  const std::string too_long(kSmallContext - 128, 'a');
  std::expected<void, std::string> r;
  run(too_long, nullptr, &r);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Prompt too long: 3968 tokens, context size 4096");
  EXPECT_TRUE(api->decoded.empty());

  // One fewer is read, and the context ends the answer after 129 tokens.
  api->after_script = 7;
  // Token 7 is sampled without end, so only the context can stop the run: 4096 - 3967 = 129
  // tokens.
  api->pieces[7] = "x";
  EXPECT_EQ(run(std::string(kSmallContext - 129, 'a')).size(), 129u);
}

TEST_F(GenerationTest, ThePromptIsReadInBatchesOf512WithLogitsForTheLastTokenOnly) {
  struct Case {
    std::size_t n_prompt;
    std::vector<std::size_t> batch_sizes;
    std::int32_t first_index;
  } cases[] = {
      {1300, {512, 512, 276}, 275},
      {1024, {512, 512}, 511},
      {1025, {512, 512, 1}, 0},
      {1, {1}, 0},
  };
  for (const auto& c : cases) {
    api = std::make_shared<ScriptedLlamaApi>();
    engine.reset();
    engine = *LlmEngine::create("/m.gguf", 0, api);
    script({"x", "y"});
    run(std::string(c.n_prompt, 'a'));
    // Both scripted tokens are decoded after the prompt. The end-of-generation token is sampled
    // but not decoded, which is why sample_indexes below has three entries and not two.
    ASSERT_EQ(api->decoded.size(), c.batch_sizes.size() + 2) << c.n_prompt;  // + two generated tokens
    std::size_t pos = 0;
    for (std::size_t b = 0; b < c.batch_sizes.size(); ++b) {
      ASSERT_EQ(api->decoded[b].size(), c.batch_sizes[b]);
      EXPECT_EQ(api->batch_capacities[b], static_cast<std::int32_t>(c.batch_sizes[b]));
      for (const auto& e : api->decoded[b]) {
        // Positions run on across batches: the second batch of a 1300-token prompt starts at 512,
        // not at 0.
        EXPECT_EQ(e.position, static_cast<std::int32_t>(pos));
        EXPECT_EQ(e.logits, pos + 1 == c.n_prompt) << pos;
        ++pos;
      }
    }
    // The index counts within the last batch, not the whole prompt: 1300 tokens leave 276 in the
    // third batch, so the first sample reads entry 275. Later batches hold one token, hence 0.
    EXPECT_EQ(api->sample_indexes, (std::vector<std::int32_t>{c.first_index, 0, 0})) << c.n_prompt;
    // Generated tokens follow the prompt's positions, one at a time with logits.
    const auto& gen = api->decoded[c.batch_sizes.size()];
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0].token, 100);
    EXPECT_EQ(gen[0].position, static_cast<std::int32_t>(c.n_prompt));
    EXPECT_TRUE(gen[0].logits);
  }
}

TEST_F(GenerationTest, TheJobFormReportsThePromptAndSendsItsPieces) {
  auto events = std::make_shared<RecordingEventSink>();
  script({"Hi", " \"there\""});
  JobLlmContext ctx{events, "job-1"};
  auto r = engine->generate_for_job(std::string(1300, 'a'), ctx, JobProgressContext{events, "job-1"}, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> progress;
  for (auto& e : events->named("job-llm-input-tokens")) progress.push_back(e.payload);
  // One report comes before any decoding and one after each batch, so three batches give four
  // reports, the last with processed equal to total.
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"id":"job-1","processed":0,"total":1300})",
                                                R"({"id":"job-1","processed":512,"total":1300})",
                                                R"({"id":"job-1","processed":1024,"total":1300})",
                                                R"({"id":"job-1","processed":1300,"total":1300})"}));
  std::vector<std::string> tokens;
  for (auto& e : events->named("job-llm-token")) tokens.push_back(e.payload);
  EXPECT_EQ(tokens, (std::vector<std::string>{R"({"id":"job-1","token":"Hi"})", R"({"id":"job-1","token":" \"there\""})"}));
  // The output slot holds the plain text; only the event payloads are escaped as JSON.
  EXPECT_EQ(*core::lock_or_recover(ctx.output), "Hi \"there\"");
  EXPECT_EQ(ctx.pieces->load(), 2u);
}

TEST_F(GenerationTest, TheStreamingFormSendsLlmTokenEventsAndStampsTheActivity) {
  testing::ScopedFakeClock clock;
  auto events = std::make_shared<RecordingEventSink>();
  StreamingContext ctx{events, core::make_shared_slot<std::optional<std::chrono::steady_clock::time_point>>("llm_last_activity")};
  // One second passes per sample, so piece n goes out n seconds after start and the time of a
  // stamp tells which piece made it.
  api->on_sample = [&](std::size_t) { clock->advance(std::chrono::seconds(1)); };
  std::vector<std::string> pieces;
  for (int i = 0; i < 20; ++i) pieces.push_back("p" + std::to_string(i));
  script(pieces);
  const auto start = clock->now();
  ASSERT_TRUE(engine->generate_streaming("hi", ctx, nullptr).has_value());
  const auto sent = events->named("llm-token");
  ASSERT_EQ(sent.size(), 20u);
  // The payload here is a bare JSON string, not an object with an id as in the job form.
  EXPECT_EQ(sent[0].payload, "\"p0\"");
  // The 17th piece (sample 17, 17 s in) made the last stamp; pieces 18 to 20 did not.
  EXPECT_EQ(*core::lock_or_recover(ctx.last_activity), start + std::chrono::seconds(17));
}

TEST(CountPiece, StampsTheFirstAndEverySixteenthPiece) {
  testing::ScopedFakeClock clock;
  auto slot = core::make_shared_slot<std::optional<std::chrono::steady_clock::time_point>>("llm_last_activity");
  std::atomic<std::uint64_t> counter{0};
  std::vector<int> stamped;
  for (int piece = 1; piece <= 40; ++piece) {
    clock->advance(std::chrono::seconds(1));
    count_piece(counter, slot);
    // The clock moves before each call, so an older stamp cannot equal the current time; equality
    // means this very piece stamped the slot. Stamps fall where the count before the piece is a
    // multiple of 16: 0, 16 and 32.
    if (*core::lock_or_recover(slot) == clock->now()) stamped.push_back(piece);
  }
  EXPECT_EQ(stamped, (std::vector<int>{1, 17, 33}));
}

TEST_F(GenerationTest, CancellationEndsWithSuccessAndWhatThereIs) {
  // Set before the call: nothing is read or sent, but the job's first report is.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto events = std::make_shared<RecordingEventSink>();
  script({"a", "b"});
  JobLlmContext ctx{events, "j"};
  ASSERT_TRUE(engine->generate_for_job("hello", ctx, JobProgressContext{events, "j"}, flag).has_value());
  EXPECT_TRUE(api->decoded.empty());
  EXPECT_TRUE(events->named("job-llm-token").empty());
  ASSERT_EQ(events->named("job-llm-input-tokens").size(), 1u);
  // The total of 5 for "hello" shows that the prompt is tokenized before the flag ends the run.
  EXPECT_EQ(events->named("job-llm-input-tokens")[0].payload, R"({"id":"j","processed":0,"total":5})");
  EXPECT_EQ(api->live_contexts, 0);

  // Set while the third token is sampled: its piece goes out, nothing after it.
  flag->store(false);
  // The first run sampled nothing, so "a" and "b" are still queued; they are cleared to let token
  // 9 come from the start.
  api->sampled.clear();
  api->after_script = 9;
  api->pieces[9] = "t";
  api->sample_indexes.clear();
  api->on_sample = [&](std::size_t n) {
    // n counts from zero, so 2 is the third sample. The flag does not hold back a piece already
    // sampled; it stops the run before a fourth sample.
    if (n == 2) flag->store(true);
  };
  EXPECT_EQ(run("hello", flag), (std::vector<std::string>{"t", "t", "t"}));
  EXPECT_EQ(api->sample_indexes.size(), 3u);
}

TEST_F(GenerationTest, AtMost16384TokensAreGenerated) {
  api->dims = {0, 0, 0, 0};  // no cache estimate: the largest context, 32768
  api->after_script = 9;
  api->pieces[9] = "t";
  // The one-token prompt leaves 32767 positions, so the limit on generated tokens ends the run
  // here, not the context.
  EXPECT_EQ(run("x").size(), 16384u);
  EXPECT_EQ(api->context_requested, 32768u);
}

// decode_status is keyed by decode call: 0 is the prompt, which fits one batch, 1 the first
// generated token, 2 the second. A piece is sent before its token is decoded, so a failure at 2
// still leaves "a" and "b" with the caller. Bytes held back at a failure are dropped, whereas a
// normal end would send U+FFFD for them.
TEST_F(GenerationTest, FailuresKeepWhatWasSent) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLlamaApi&)> setup;
    std::string error;
    std::vector<std::string> sent;
  } cases[] = {
      {"context", [](auto& a) { a.context_failure = "out of memory"; }, "Failed to create context: out of memory", {}},
      {"tokenizer",
       [](auto& a) {
         a.tokenizer = [](std::string_view) { return std::expected<std::vector<Token>, std::string>(std::unexpected("NUL")); };
       },
       "Tokenization failed: NUL",
       {}},
      {"no tokens",
       [](auto& a) { a.tokenizer = [](std::string_view) { return std::expected<std::vector<Token>, std::string>(); }; },
       "Prompt produced no tokens",
       {}},
      {"prompt batch", [](auto& a) { a.decode_status[0] = 1; }, "Prompt decoding failed: Decode Error 1: NoKvCacheSlot", {}},
      {"generated token", [](auto& a) { a.decode_status[2] = -1; }, "Token decoding failed: Decode Error -1: n_tokens == 0",
       {"a", "b"}},
      {"other status", [](auto& a) { a.decode_status[1] = 7; }, "Token decoding failed: Decode Error 7: unknown", {"a"}},
      {"pending bytes are dropped", [](auto& a) { a.decode_status[1] = 2; }, "Token decoding failed: Decode Error 2: unknown",
       {}},
  };
  for (const auto& c : cases) {
    api = std::make_shared<ScriptedLlamaApi>();
    engine.reset();
    engine = *LlmEngine::create("/m.gguf", 0, api);
    // This case is picked out by its name, so the text here must match the table entry; a mismatch
    // would run it with the ordinary script.
    if (std::string_view(c.name) == "pending bytes are dropped") script({"\xE4\xBD", "c"});
    else script({"a", "b", "c"});
    c.setup(*api);
    std::expected<void, std::string> r;
    EXPECT_EQ(run("hi", nullptr, &r), c.sent) << c.name;
    // r starts out as a success, so a result that was not filled in fails here. The assertion must
    // come before r.error(), which may only be read when r holds an error.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(api->live_contexts, 0) << c.name;
  }
}

TEST_F(GenerationTest, TheSamplerChainAndItsSeed) {
  testing::ScopedFakeClock clock;
  clock->set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999)));
  // Nothing is scripted, yet the sampler chain is still built and recorded.
  run();
  ASSERT_EQ(api->steps.size(), 5u);
  // std::get throws if a step is of another type, so these five lines check the order of the chain
  // as well as its values.
  auto temp = std::get<TempStep>(api->steps[0]);
  auto top_k = std::get<TopKStep>(api->steps[1]);
  auto top_p = std::get<TopPStep>(api->steps[2]);
  auto pen = std::get<PenaltiesStep>(api->steps[3]);
  auto dist = std::get<DistStep>(api->steps[4]);
  EXPECT_FLOAT_EQ(temp.temperature, 0.7f);
  EXPECT_EQ(top_k.k, 40);
  EXPECT_FLOAT_EQ(top_p.p, 0.9f);
  EXPECT_EQ(top_p.min_keep, 1u);
  EXPECT_EQ(pen.last_n, 64);
  EXPECT_FLOAT_EQ(pen.repeat, 1.1f);
  EXPECT_FLOAT_EQ(pen.frequency, 0.0f);
  EXPECT_FLOAT_EQ(pen.presence, 0.0f);
  // The seed is the clock in whole seconds; the 999 ms are cut off, not rounded up.
  EXPECT_EQ(dist.seed, 1700000000u);

  // A time before the epoch gives 0 instead of wrapping round to a large seed.
  clock->set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(clock_seed(), 0u);
  // 4294967296 is 2^32, so only the low 32 bits remain and the seed is 3.
  clock->set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(4294967296LL + 3)));
  EXPECT_EQ(clock_seed(), 3u);
}

TEST_F(GenerationTest, TheTextFormAppendsToTheCallersOutput) {
  // The second and third pieces are halves of one four-byte character, which must reach the output
  // whole.
  script({"a", "\xF0\x9F", "\x98\x80", "b"});
  std::string out = "before:";
  ASSERT_TRUE(engine->generate("hi", out, nullptr).has_value());
  // "before:" is still there because the text is added to the string, not put in its place. The
  // literal is split before "b", a hex digit that would otherwise join the escape.
  EXPECT_EQ(out, "before:a\xF0\x9F\x98\x80" "b");
}

}  // namespace
}  // namespace kelvra::llm
