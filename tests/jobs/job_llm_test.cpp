// A job's language model: the engine made ready for the performance profile, and one call on
// the real llama.cpp engine (tiny model) or at a cloud stand-in.

#include "jobs/job_llm.hpp"

#include <gtest/gtest.h>

#include "llm/chat_prompt.hpp"
#include "cloud_stub_server.hpp"
#include "llm/llm_catalogue.hpp"
#include "llm/think_tags.hpp"
#include "llm_steps_fixture.hpp"
#include "json/writer.hpp"
#include "paths/app_paths.hpp"
#include "support/idle_llm_engine.hpp"
#include "support/scripted_llama_api.hpp"

namespace kelvra::jobs {
namespace {

using kelvra::testing::LlmStepsTest;

// Runs the engine preparation and the single model call to their end on the fixture's state, then
// checks the result, log lines, prompts and events they leave. A test sets the profile first,
// because it decides between refusal, a cloud provider and a local model. ensure() may fill or
// empty the engine slot; call() works with the engine already there and fails if a local one is
// needed and the slot is empty. Tests of call() therefore place an engine themselves instead of
// going through ensure().
class JobLlmTest : public LlmStepsTest {
 protected:
  core::TextResult<> ensure() {
    return run([s = state]() -> core::Task<core::TextResult<>> { co_return co_await ensure_llm_engine_for_job(s); });
  }
  core::TextResult<std::string> call(std::string system, std::string user, bool emit_events) {
    // The strings are copied into the closure, and the sink is held weakly, so the call does not
    // keep it alive. A coroutine lambda reads its captures from the closure, not from its own
    // frame, so the closure must outlive the task.
    return run([=, s = state, app = std::weak_ptr<core::EventSink>(events)]() -> core::Task<core::TextResult<std::string>> {
      co_return co_await run_job_llm("job-1", system, user, app, s, emit_events);
    });
  }
  // The temporary lock lasts until the end of the return expression, so the copy is made under it.
  std::optional<std::string> loaded_id() { return *core::lock_or_recover(state->llm_loaded_model_id); }
  bool engine_loaded() { return *core::lock_or_recover(state->llm_engine) != nullptr; }
  // The id must be one the catalogue knows, because the lookup's result is dereferenced without a
  // check.
  std::filesystem::path model_path(const char* id) { return llm::llm_model_path(*llm::find_llm_model(id), paths::app_data_dir()); }
};

TEST_F(JobLlmTest, ProfileChoosesTheModel) {
  // Names match exactly, so "Light" and the empty name give no model, just as "cloud" and "off"
  // do.
  const std::pair<const char*, std::optional<std::string_view>> table[] = {
      {"light", "qwen3-0.6b"},     {"standard", "lfm2-2.6b-transcript"}, {"advanced", "qwen3-4b"},
      {"maximum", "qwen3-8b"},     {"gemma-e2b", "gemma-4-e2b"},         {"gemma-e4b", "gemma-4-e4b"},
      {"gemma-12b", "gemma-4-12b"}, {"cloud", std::nullopt},             {"off", std::nullopt},
      {"Light", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& [profile, id] : table) EXPECT_EQ(profile_model_id(profile), id) << profile;

  // A profile with its own model wins; otherwise the active model counts, and after that the
  // default. The last check, "light", shows that an active model does not override the profile.
  EXPECT_EQ(job_llm_model_id(*state, "advanced"), "qwen3-4b");
  EXPECT_EQ(job_llm_model_id(*state, "off"), "qwen3-4b") << "no active model: the default";
  core::lock_or_recover(state->prefs_models)->active_llm_model_id = "gemma-4-e2b";
  EXPECT_EQ(job_llm_model_id(*state, "off"), "gemma-4-e2b");
  EXPECT_EQ(job_llm_model_id(*state, "something"), "gemma-4-e2b");
  EXPECT_EQ(job_llm_model_id(*state, "light"), "qwen3-0.6b");

  state::ModelPrefs prefs;
  prefs.llm_gpu_offload = true;
  // An entry of 0 is a real setting, not a missing one: qwen3-8b gets 0 layers, while qwen3-0.6b,
  // which has no entry, gets 99. Turning offloading off overrides even the entry of 12.
  prefs.llm_gpu_layers_per_model = {{"qwen3-4b", 12}, {"qwen3-8b", 0}};
  EXPECT_EQ(llm::gpu_layers_for_model(prefs, "qwen3-4b"), 12u);
  EXPECT_EQ(llm::gpu_layers_for_model(prefs, "qwen3-8b"), 0u);
  EXPECT_EQ(llm::gpu_layers_for_model(prefs, "qwen3-0.6b"), 99u);
  prefs.llm_gpu_offload = false;
  EXPECT_EQ(llm::gpu_layers_for_model(prefs, "qwen3-4b"), 0u) << "no offloading: every layer on the processor";
}

TEST_F(JobLlmTest, EnsureKeepsReplacesOrRefuses) {
  set_profile("off");
  EXPECT_EQ(ensure(),
            std::unexpected(std::string("No AI mode is active \xE2\x80\x94 LLM inference is disabled. Change Performance "
                                        "Profile in Settings \xE2\x86\x92 AI.")));
  set_profile("cloud");
  // Cloud counts as ready with no local engine, so success here does not mean that the slot is
  // filled.
  EXPECT_TRUE(ensure().has_value());
  EXPECT_EQ(logs.matching("[QUEUE] Cloud inference mode \xE2\x80\x94 skipping local LLM loading").size(), 1u);
  EXPECT_FALSE(engine_loaded());

  // The matching model stays, silently.
  *core::lock_or_recover(state->llm_engine) = kelvra::testing::make_idle_llm_engine();
  *core::lock_or_recover(state->llm_loaded_model_id) = "qwen3-4b";
  set_profile("advanced");
  // Drops the cloud line logged above; it carries the same "[QUEUE]" tag and would fail the check
  // for silence below.
  logs.sink().clear();
  EXPECT_TRUE(ensure().has_value());
  EXPECT_TRUE(engine_loaded());
  EXPECT_TRUE(logs.matching("[QUEUE]").empty());

  // Another one is dropped before the needed one is looked for.
  set_profile("maximum");
  // The needed file is not in the data root, so the call fails after the old engine has gone. A
  // failed preparation can thus leave the slot empty, as the check at the end of this step shows.
  const auto missing = ensure();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "LLM model file not found: " + model_path("qwen3-8b").string() + ". Download '" +
                                 llm::find_llm_model("qwen3-8b")->name + "' first.");
  EXPECT_EQ(logs.matching("[QUEUE] Unloading LLM engine (was 'qwen3-4b', need 'qwen3-8b')").size(), 1u);
  EXPECT_FALSE(engine_loaded());

  // This profile maps to an id, but the registry has no entry for it, so the error comes from the
  // lookup and not from a missing file.
  set_profile("gemma-12b");
  EXPECT_EQ(ensure(), std::unexpected(std::string("LLM model ID 'gemma-4-12b' not found in registry")));
}

TEST_F(JobLlmTest, EnsureLoadsTheProfilesModelFile) {
  std::filesystem::create_directories(model_path("qwen3-0.6b").parent_path());
  // The fixture's model file is put under the name the catalogue gives qwen3-0.6b, so the load
  // goes through the normal path lookup.
  std::filesystem::copy_file(model_file(), model_path("qwen3-0.6b"));
  set_profile("light");
  ASSERT_TRUE(ensure().has_value());
  EXPECT_TRUE(engine_loaded());
  EXPECT_EQ(loaded_id(), "qwen3-0.6b");
  EXPECT_TRUE(core::lock_or_recover(state->llm_last_activity)->has_value());
  EXPECT_EQ(logs.matching("[QUEUE] Loading LLM engine 'qwen3-0.6b' from: " + model_path("qwen3-0.6b").string()).size(), 1u);
  EXPECT_EQ(logs.matching("[QUEUE] LLM engine loaded successfully (model='qwen3-0.6b')").size(), 1u);
}

TEST_F(JobLlmTest, LocalCallLaysOutThePromptAndStreamsTheJobsEvents) {
  load_engine("qwen3-4b");
  set_profile("advanced");
  const auto answer = call("Be brief.", "the meeting starts at ten", true);
  ASSERT_TRUE(answer) << answer.error();
  const std::string prompt = llm::build_chat_prompt("Be brief.", "the meeting starts at ten", llm::ChatFormat::ChatML);
  EXPECT_EQ(prompts("<|im_start|>"), std::vector<std::string>{prompt});
  ASSERT_EQ(answers().size(), 1u);
  // The engine's raw answer is recorded separately, so the returned text can be compared with that
  // answer after its reasoning block is stripped.
  EXPECT_EQ(*answer, llm::strip_think_tags(answers()[0]));
  EXPECT_EQ(logs.matching("[LLM] Chat template type: ChatML").size(), 1u);
  EXPECT_EQ(logs.matching("[LLM] Prompt preview (first 100 words): <|im_start|>system Be brief.").size(), 1u);

  const auto start = events->named("job-llm-start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].payload, R"({"id":"job-1"})");
  EXPECT_FALSE(events->named("job-llm-token").empty());
  EXPECT_FALSE(events->named("job-llm-input-tokens").empty());
  const auto complete = events->named("job-llm-complete");
  ASSERT_EQ(complete.size(), 1u);
  // A default nlohmann object sorts its keys, so "fullText" comes before "id" in the expected text
  // whatever the order here.
  EXPECT_EQ(complete[0].payload, json::write_compact(nlohmann::json{{"fullText", *answer}, {"id", "job-1"}}));
  // The last event of the call is its completion.
  EXPECT_EQ(events->events().back().event, "job-llm-complete");

  // Without the call's own events the tokens still go out.
  events->clear();
  // The last argument governs the start and completion events only; token events do not depend on
  // it.
  ASSERT_TRUE(call("Be brief.", "again", false));
  EXPECT_TRUE(events->named("job-llm-start").empty());
  EXPECT_TRUE(events->named("job-llm-complete").empty());
  EXPECT_FALSE(events->named("job-llm-token").empty());
}

TEST_F(JobLlmTest, ReasoningBlockLeavesTheAnswerAndItsCompletion) {
  // A scripted engine, whose answer is known: a reasoning block, then the answer.
  auto scripted = std::make_shared<kelvra::testing::ScriptedLlamaApi>();
  // The four ids join to a reasoning block followed by " Answer ". Removing the block and trimming
  // the spaces leaves "Answer", which must be both the return value and the completion's text.
  scripted->sampled = {10, 11, 12, 13};
  scripted->pieces = {{10, "<think>"}, {11, "plan it"}, {12, "</think>\n\n"}, {13, " Answer "}};
  auto engine = llm::LlmEngine::create("/m.gguf", 0, scripted);
  ASSERT_TRUE(engine) << engine.error();
  *core::lock_or_recover(state->llm_engine) = *engine;
  set_profile("advanced");
  EXPECT_EQ(call("S", "U", true), "Answer");
  const auto complete = events->named("job-llm-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload, R"({"fullText":"Answer","id":"job-1"})");
}

// The prompt layout follows the model id chosen from the profile and preferences, not the engine
// in the slot: qwen3-4b stays loaded throughout, yet the first call is laid out for Gemma4.
TEST_F(JobLlmTest, ChatFormatFollowsTheProfilesModel) {
  load_engine("qwen3-4b");
  core::lock_or_recover(state->prefs_models)->active_llm_model_id = "gemma-4-e2b";
  // "off" with an engine loaded: that engine, laid out for the fallback model.
  set_profile("off");
  ASSERT_TRUE(call("S", "U", false));
  EXPECT_EQ(logs.matching("[LLM] Chat template type: Gemma4").size(), 1u);
  EXPECT_EQ(prompts(llm::build_chat_prompt("S", "U", llm::ChatFormat::Gemma4)).size(), 1u);
  // An unknown profile with an active model the catalogue does not know: ChatML.
  core::lock_or_recover(state->prefs_models)->active_llm_model_id = "not-a-model";
  set_profile("turbo");
  ASSERT_TRUE(call("S", "U", false));
  EXPECT_EQ(logs.matching("[LLM] Chat template type: ChatML").size(), 1u);
}

TEST_F(JobLlmTest, NoEngineAndInterruptions) {
  set_profile("advanced");
  EXPECT_EQ(call("S", "U", true), std::unexpected(std::string("LLM inference failed: LLM engine not loaded")));
  // The slot is still empty here, yet the marker is reported instead of the missing engine, so the
  // interrupt takes precedence.
  state->queue_interrupt->store(true);
  EXPECT_EQ(call("S", "U", true), std::unexpected(std::string("LLM inference failed: __MEETING_INTERRUPTED__")));
  // Lowered by hand, as a raised flag would end the next call before it generates anything.
  state->queue_interrupt->store(false);

  // Raised in the middle of the answer: the generation stops and the call reports the marker.
  load_engine("qwen3-4b");
  api->answer_tokens = 1000;
  // The flag goes up when n is 3, long before the 1000 tokens on offer. The bound of 4 token
  // events below leaves room for one more to slip out.
  api->on_token = [this](std::size_t, std::size_t n) {
    if (n == 3) state->queue_interrupt->store(true);
  };
  events->clear();
  EXPECT_EQ(call("S", "U", true), std::unexpected(std::string("LLM inference failed: __MEETING_INTERRUPTED__")));
  EXPECT_EQ(events->named("job-llm-start").size(), 1u);
  // An interrupted call has a start event but no completion, so a listener cannot rely on the
  // pair.
  EXPECT_TRUE(events->named("job-llm-complete").empty());
  EXPECT_LE(events->named("job-llm-token").size(), 4u);
}

TEST_F(JobLlmTest, CloudProfileGoesToTheProvider) {
  kelvra::testing::CloudStubServer stub;
  kelvra::testing::StubAnswer stream;
  // The reasoning block sits in the first delta and the answer is split over two. Joined, stripped
  // and trimmed, they give "Summary done", with the space between the words kept.
  stream.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"<think>x</think>  Summary\"}}]}\n\n",
                   "data: {\"choices\":[{\"delta\":{\"content\":\" done \"},\"finish_reason\":\"stop\"}]}\n\n",
                   "data: [DONE]\n\n"};
  stub.answer(stream);
  {
    // The inner block releases the preferences lock before the call, which has to read these same
    // settings.
    auto general = core::lock_or_recover(state->prefs_general);
    general->performance_profile = "cloud";
    general->cloud_provider = "custom";
    general->cloud_hostname = stub.base_url();
    general->cloud_api_key = "key-123";
    general->cloud_model_id = "m1";
  }
  const auto answer = call("System text", "User text", true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Summary done");
  ASSERT_EQ(stub.requests().size(), 1u);
  const auto body = nlohmann::json::parse(stub.requests()[0].body);
  EXPECT_EQ(body.dump().find("System text") != std::string::npos, true);
  EXPECT_EQ(body.dump().find("User text") != std::string::npos, true);
  const auto complete = events->named("job-llm-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(complete[0].payload).at("fullText"), "Summary done");
  // The local engine interface must see no generation at all when the profile is cloud.
  EXPECT_EQ(api->generations(), 0u);
}

}  // namespace
}  // namespace kelvra::jobs
