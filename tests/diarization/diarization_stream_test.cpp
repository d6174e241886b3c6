/*
 * Feeds audio blocks to DiarizationStream with scripted diarizers in place of a model, and checks
 * the chunks it cuts, the segments it keeps, its JSON lines and events, and its ways of stopping.
 * Each test hands start_with a factory; a worker thread then calls process_chunk while the test
 * pushes. The script's log is shared, so the test can read it although the stream owns the
 * diarizer. drain_and_stop works through what is queued, while stop drops it and, past a budget,
 * interrupts the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_log.hpp"
#include "diarization/diarization_stream.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::diarization {
namespace {

using records::SpeakerSegment;

// Records the size of every chunk and answers one segment per chunk, numbered by chunk.
struct ScriptedDiarizer : Diarizer {
  struct Log {
    // process_chunk runs on the stream's worker thread. The tests read the log without this lock
    // only once a stop has returned.
    std::mutex mutex;
    std::vector<std::size_t> chunk_sizes;
    std::vector<float> last_samples;  // of the last chunk
  };
  explicit ScriptedDiarizer(std::shared_ptr<Log> l) : log(std::move(l)) {}
  core::Result<std::vector<SpeakerSegment>> process_chunk(std::span<const float> samples, std::uint32_t rate) override {
    EXPECT_EQ(rate, 16000U);
    std::lock_guard lock(log->mutex);
    log->chunk_sizes.push_back(samples.size());
    log->last_samples.assign(samples.begin(), samples.end());
    // The size already counts this chunk, hence the minus one. A chunk of 158,720 samples at 16
    // kHz lasts 9.92 s, so the second chunk's segment runs from 10.92 to 12.92.
    const float origin = static_cast<float>(log->chunk_sizes.size() - 1) * 9.92F;
    // The speaker alternates with the chunk count: 1 for the first chunk, 0 for the second.
    return std::vector<SpeakerSegment>{{origin + 1.0F, origin + 3.0F, log->chunk_sizes.size() % 2}};
  }
  std::vector<SpeakerSimilarityPair> speaker_similarity_pairs() const override { return {{0, 1, 0.5F}}; }
  std::shared_ptr<Log> log;
};

DiarizerFactory scripted(std::shared_ptr<ScriptedDiarizer::Log> log) {
  return [log]() -> core::Result<std::unique_ptr<Diarizer>> { return std::make_unique<ScriptedDiarizer>(log); };
}

TEST(DiarizationStream, CutsFixedChunksAndFlushesTheRestPadded) {
  struct Case {
    std::vector<std::size_t> blocks;
    // Sizes the diarizer must see, the padded flush included. Block borders must not matter: in
    // the last case 3 × 100,000 + 17,440 = 317,440 samples, exactly two chunks, so nothing is
    // flushed.
    std::vector<std::size_t> chunks;
  } cases[] = {
      {{158719}, {158720}},                    // only the flush, one zero sample added
      {{158720}, {158720}},                    // one chunk in the loop, nothing left
      {{400000}, {158720, 158720, 158720}},    // two chunks, 82,560 samples flushed
      {{100000, 100000, 100000, 17440}, {158720, 158720}},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<ScriptedDiarizer::Log>();
    testing::TempDir root;
    auto stream = DiarizationStream::start_with(nullptr, scripted(log), root.path() / "out.jsonl");
    ASSERT_TRUE(stream.has_value());
    for (auto n : c.blocks) ASSERT_TRUE((*stream)->push_audio(std::vector<float>(n, 0.25F)).has_value());
    (*stream)->drain_and_stop();
    EXPECT_EQ(log->chunk_sizes, c.chunks);
    // The script answers one segment per chunk, so a padded flush has to add one as well.
    EXPECT_EQ((*stream)->segments().size(), c.chunks.size());
    EXPECT_EQ((*stream)->similarity_pairs().size(), 1U);
    EXPECT_FALSE((*stream)->running());
    // Once stopped, the stream refuses audio with an error instead of queueing it for a worker
    // that has ended.
    EXPECT_FALSE((*stream)->push_audio({1.0F}).has_value());
  }
}

TEST(DiarizationStream, WritesOneJsonLinePerSegmentAndAnnouncesEachChunk) {
  auto log = std::make_shared<ScriptedDiarizer::Log>();
  testing::TempDir root;
  auto sink = std::make_shared<testing::RecordingEventSink>();
  const auto out = root.path() / "out.jsonl";
  auto stream = DiarizationStream::start_with(sink, scripted(log), out);
  ASSERT_TRUE(stream.has_value());
  // Exactly two chunks leave no remainder, so no flush adds a third line or event.
  ASSERT_TRUE((*stream)->push_audio(std::vector<float>(2 * kStreamChunkSamples, 0.0F)).has_value());
  (*stream)->drain_and_stop();
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\"start\":1.0,\"end\":3.0,\"speaker_id\":1}\n{\"start\":10.92,\"end\":12.92,\"speaker_id\":0}\n");
  const auto events = sink->named("diarization-update");
  ASSERT_EQ(events.size(), 2U);
  // An event carries its chunk's segments as a JSON array, while the file holds one bare object
  // per line.
  EXPECT_EQ(events[0].payload, "[{\"start\":1.0,\"end\":3.0,\"speaker_id\":1}]");
}

TEST(DiarizationStream, StopDropsQueuedBlocksAndAModelThatFailsEndsTheWorker) {
  // A diarizer that holds the first chunk until released, so that later blocks stay queued.
  struct Slow : ScriptedDiarizer {
    using ScriptedDiarizer::ScriptedDiarizer;
    // The factory replaces both flags with the test's own before handing the diarizer over, since
    // the test cannot reach it afterwards.
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
    core::Result<std::vector<SpeakerSegment>> process_chunk(std::span<const float> s, std::uint32_t r) override {
      // Set before the hold, so the test knows that the first chunk has left the queue and that
      // later blocks will stay behind it.
      entered->store(true);
      while (!release->load()) std::this_thread::yield();
      return ScriptedDiarizer::process_chunk(s, r);
    }
  };
  auto log = std::make_shared<ScriptedDiarizer::Log>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  testing::TempDir root;
  auto stream = DiarizationStream::start_with(
      nullptr,
      [log, release, entered]() -> core::Result<std::unique_ptr<Diarizer>> {
        auto d = std::make_unique<Slow>(log);
        d->release = release;
        d->entered = entered;
        return d;
      },
      root.path() / "out.jsonl");
  ASSERT_TRUE(stream.has_value());
  (void)(*stream)->push_audio(std::vector<float>(kStreamChunkSamples + 10, 0.0F));
  while (!entered->load()) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) (void)(*stream)->push_audio(std::vector<float>(kStreamChunkSamples, 0.0F));
  // stop() waits for the chunk under way, so another thread has to release it. The delay lets
  // stop() begin first; released earlier, the worker could go on to the queued blocks.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release->store(true);
  });
  (*stream)->stop();
  releaser.join();
  // The chunk under way, then the 10 samples it left, padded; the queued blocks are dropped.
  EXPECT_EQ(log->chunk_sizes, (std::vector<std::size_t>{kStreamChunkSamples, kStreamChunkSamples}));
  (*stream)->stop();  // a second stop does nothing

  // Capturing starts before the stream does, so the worker's message cannot be missed.
  testing::ScopedLogCapture capture;
  auto failing = DiarizationStream::start_with(
      nullptr, []() -> core::Result<std::unique_ptr<Diarizer>> { return std::unexpected(core::AppError::other("bad model")); },
      root.path() / "never.jsonl");
  // Starting succeeds even though the factory fails: the load error shows up in the log, not in
  // the result of start_with.
  ASSERT_TRUE(failing.has_value());
  (*failing)->drain_and_stop();
  EXPECT_EQ(capture.matching("[DIARIZATION] Failed to load model: bad model").size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "never.jsonl"));
  EXPECT_TRUE((*failing)->segments().empty());
}

// A model too slow for its stop's budget: the run in progress is interrupted, the samples the
// worker held are left undiarized, and what was found before is kept. Within the budget the
// stop waits as ever (the test above).
TEST(DiarizationStream, AStopPastItsBudgetInterruptsTheRunAndKeepsWhatWasFound) {
  // Answers the first chunk at once; holds the next until it is interrupted.
  struct Stuck : ScriptedDiarizer {
    using ScriptedDiarizer::ScriptedDiarizer;
    // No default here: the factory must set it before the first process_chunk, which dereferences
    // it.
    std::shared_ptr<std::atomic<int>> entered;
    std::mutex m;
    std::condition_variable cv;
    bool interrupted = false;
    core::Result<std::vector<SpeakerSegment>> process_chunk(std::span<const float> s, std::uint32_t r) override {
      // The increment yields the new count, so the first call sees 1 and answers, and the second
      // sees 2 and waits.
      if (++*entered == 1) return ScriptedDiarizer::process_chunk(s, r);
      std::unique_lock lock(m);
      // The predicate covers spurious wake-ups and an interrupt that arrives before the wait
      // begins.
      cv.wait(lock, [&] { return interrupted; });
      return std::unexpected(core::AppError::other("Exiting due to terminate flag being set to true."));
    }
    void interrupt() override {
      {
        // Setting the flag under the mutex keeps the notification from falling between the
        // waiter's check and its sleep. The lock is dropped before notifying so that the woken
        // thread can take it at once.
        std::lock_guard lock(m);
        interrupted = true;
      }
      cv.notify_all();
    }
  };
  testing::ScopedLogCapture capture;
  auto log = std::make_shared<ScriptedDiarizer::Log>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  testing::TempDir root;
  auto stream = DiarizationStream::start_with(
      nullptr,
      [log, entered]() -> core::Result<std::unique_ptr<Diarizer>> {
        auto d = std::make_unique<Stuck>(log);
        d->entered = entered;
        return d;
      },
      root.path() / "out.jsonl");
  ASSERT_TRUE(stream.has_value());
  (*stream)->set_stop_budget(std::chrono::milliseconds(100));
  (void)(*stream)->push_audio(std::vector<float>(2 * kStreamChunkSamples + 10, 0.0F));
  while (entered->load() < 2) std::this_thread::yield();
  (*stream)->stop();
  // The interrupted flag stays set, so a third call would return at once and go unnoticed but for
  // this count.
  EXPECT_EQ(entered->load(), 2) << "nothing runs after the interrupted block";
  // Only the first chunk was answered; the interrupted one ended in an error and adds no segment.
  EXPECT_EQ((*stream)->segments().size(), 1U);
  EXPECT_EQ((*stream)->similarity_pairs().size(), 1U);
  EXPECT_EQ(capture.matching("[DIARIZATION] Stop still waiting after 100 ms: interrupting the model's run").size(), 1U);
  // One block of two chunks plus 10 samples was pushed. Both chunks had been handed to the model,
  // so 10 remain, and here they are reported instead of being padded and run.
  EXPECT_EQ(capture.matching("[DIARIZATION] Stopped before the end: the last 10 samples are not diarized").size(), 1U);
  EXPECT_FALSE((*stream)->running());
}

TEST(DiarizationStream, StartChecksTheModelFile) {
  testing::TempDir root;
  const auto missing = root.path() / "models" / "none.onnx";
  auto stream = DiarizationStream::start(nullptr, missing, root.path() / "o.jsonl");
  // A missing file is reported by start() itself, unlike a model that fails to load in the worker.
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), "Sortformer model not found at " + missing.string());
}

}  // namespace
}  // namespace kelvra::diarization
