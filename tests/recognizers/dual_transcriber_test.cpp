// The dual transcriber's segment times, its finish and a session with one side.

#include <gtest/gtest.h>

#include <vector>

#include "core/slot.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"

namespace fe = kelvra::testing::fake_engine;
using namespace kelvra::recognizers;

namespace {

class Dual : public ::testing::Test {
 protected:
  // Puts one engine stream, "meeting-local", into the pool. The guard lives only until the end of
  // this method, so the tests' transcribers can take the pool themselves. No "meeting-remote"
  // stream is made, which a later test relies on.
  void SetUp() override {
    fe::reset();
    auto r = kelvra::speech_binding::OnlineRecognizer::create({});
    ASSERT_TRUE(r);
    auto guard = pool->acquire();
    guard->insert_loaded_model("m:1", std::make_shared<const kelvra::speech_binding::OnlineRecognizer>(std::move(*r)));
    // Pauses pad 2.5 s of silence.
    StreamVadSettings vad{100, 0, true, false, false, 2500};
    ASSERT_TRUE(guard->create_stream("meeting-local", "m:1", false, vad, nullptr));
  }
  // Declared before the pool, so the temporary root is in place first and goes away last.
  kelvra::testing::TempDataRoot root;
  kelvra::core::SharedSlot<TranscriberPool> pool = kelvra::core::make_shared_slot<TranscriberPool>("pool");
};

TEST_F(Dual, EngineTimesLoseThePaddingAndFinishGivesTheRestOnce) {
  // Sample counts at 16 kHz: 800 is 50 ms of speech, 1600 is 100 ms of pause and 40000 is the 2.5
  // s of padding. After the pause the engine has had 800 + 40000 + 1600 = 42400 samples, so the
  // script's second result, due at 42401, first shows in the third call.
  const std::uint64_t first_call = 800, pause_call = 1600, padding = 40000;
  fe::set_online_script({
      {1, "one", false, std::nullopt},
      {first_call + padding + pause_call + 1, "two", true,
       R"({"text":"two","tokens":["▁a","▁b","▁c"],"timestamps":[1.0,2.0,3.0]})"},
      {0, "tail", false, std::nullopt},
  });
  DualTranscriber dual(pool, "meeting-local", std::nullopt);
  ASSERT_TRUE(dual.reset());
  // The test plays the voice detector through this flag, which must be set before the chunk it
  // describes. A side without a stream name has a null flag.
  auto [local_flag, remote_flag] = dual.voice_activity_flags();
  ASSERT_TRUE(local_flag);
  EXPECT_FALSE(remote_flag);

  local_flag->store(true);
  auto s1 = dual.process_local(std::vector<float>(first_call, 0.1F), 16000).value();
  EXPECT_FALSE(s1.final_segment);
  EXPECT_EQ(s1.partial_text, "one");
  local_flag->store(false);
  // The silence arrives as one 100 ms chunk, which is enough to end the utterance although the
  // scripted engine reports no endpoint for "one".
  auto s2 = dual.process_local(std::vector<float>(pause_call, 0.0F), 16000).value();
  ASSERT_TRUE(s2.final_segment);
  EXPECT_EQ(s2.final_segment->text, "one");

  local_flag->store(true);
  auto s3 = dual.process_local(std::vector<float>(first_call, 0.1F), 16000).value();
  ASSERT_TRUE(s3.final_segment);
  const auto& seg = *s3.final_segment;
  EXPECT_EQ(seg.text, "two");
  // The engine's times count the padding: 1.0, 2.0 and 3.0 less 2.5 give -1.5, -0.5 and 0.5.
  // Negative times become 0, so the segment runs from 0.0 to 0.5 and the first two words both
  // start at 0.0. The word marker in front of the tokens is removed.
  EXPECT_DOUBLE_EQ(seg.start_time, 0.0);
  EXPECT_DOUBLE_EQ(seg.end_time, 0.5);
  EXPECT_EQ(seg.word_timestamps, (std::vector<kelvra::records::WordPair>{{"a", 0.0}, {"b", 0.0}, {"c", 0.5}}));
  EXPECT_EQ(dual.local_segments().size(), 2u);

  // "tail" never reached an endpoint, so only finish brings it out. It still joins the kept
  // segments, which makes three in the session's result below.
  auto [last_local, last_remote] = dual.finish();
  ASSERT_TRUE(last_local);
  EXPECT_EQ(last_local->text, "tail");
  EXPECT_FALSE(last_remote);
  auto again = dual.finish();
  EXPECT_FALSE(again.first);
  EXPECT_FALSE(again.second);
  // After finish the side has no engine stream until the next reset.
  EXPECT_EQ(dual.process_local(std::vector<float>(10, 0.0F), 16000).error(), "Stream not started");
  auto session = dual.finish_session();
  EXPECT_EQ(session.local_segments.size(), 3u);
}

// Elapsed times are session times: the padding fed into the engine stream is not in them,
// so a result without usable engine times keeps them as they are.
TEST_F(Dual, WithoutEngineTimesTheElapsedTimesStayUnpadded) {
  // Time moves only when the test advances it, so the two segments fall at exactly 1 s and 1 + 3 =
  // 4 s.
  auto clock = std::make_shared<kelvra::testing::FakeClock>();
  auto previous = kelvra::core::install_clock(clock);
  const std::uint64_t speech = 800, pause = 1600, padding = 40000;
  fe::set_online_script({
      {1, "one", false, std::string()},
      {speech + padding + pause + speech, "two", true, R"({"text":"two"})"},
  });
  DualTranscriber dual(pool, "meeting-local", "meeting-remote");
  ASSERT_TRUE(dual.reset());
  auto flag = dual.voice_activity_flags().first;
  flag->store(true);
  (void)dual.process_local(std::vector<float>(speech, 0.1F), 16000).value();
  clock->advance(std::chrono::seconds(1));
  flag->store(false);
  auto one = dual.process_local(std::vector<float>(pause, 0.0F), 16000).value();
  ASSERT_TRUE(one.final_segment);  // no JSON: elapsed times
  EXPECT_DOUBLE_EQ(one.final_segment->start_time, 1.0);
  EXPECT_DOUBLE_EQ(one.final_segment->end_time, 1.0);

  clock->advance(std::chrono::seconds(3));
  flag->store(true);
  auto two = dual.process_local(std::vector<float>(speech, 0.1F), 16000).value();
  ASSERT_TRUE(two.final_segment);  // JSON without times, after 2.5 s of padding
  // Taking the padding off here as well would wrongly give 4.0 - 2.5 = 1.5.
  EXPECT_DOUBLE_EQ(two.final_segment->start_time, 4.0);
  EXPECT_DOUBLE_EQ(two.final_segment->end_time, 4.0);
  EXPECT_TRUE(two.final_segment->word_timestamps.empty());

  // The remote side names a stream the pool does not hold.
  auto remote = dual.process_remote(std::vector<float>(800, 0.1F), 16000).value();
  // An unknown stream gives a successful but empty step, unlike the "Stream not started" error of
  // a side that has finished.
  EXPECT_FALSE(remote.final_segment);
  EXPECT_FALSE(remote.partial_text);
  EXPECT_TRUE(dual.remote_segments().empty());
  kelvra::core::install_clock(previous);
}

TEST_F(Dual, ASessionWithoutALocalSideGivesNothingThere) {
  fe::set_online_script({{1, "said", true, std::nullopt}});
  // The pool's one stream is passed as the remote side here. The segment must still say Remote,
  // because the source follows the side and not the stream's name.
  DualTranscriber dual(pool, std::nullopt, "meeting-local");
  ASSERT_TRUE(dual.reset());
  dual.set_source_app("Call");
  auto local = dual.process_local(std::vector<float>(800, 0.1F), 16000).value();
  EXPECT_FALSE(local.final_segment);
  EXPECT_TRUE(dual.local_segments().empty());
  auto remote = dual.process_remote(std::vector<float>(800, 0.1F), 16000).value();
  ASSERT_TRUE(remote.final_segment);
  EXPECT_EQ(remote.final_segment->source, kelvra::records::TranscriptSource::Remote);
  EXPECT_EQ(remote.final_segment->source_app, "Call");
}

// A transcriber built without a pool (as before the pool exists) answers every operation
// with empty results instead of reaching through the missing pool.
TEST(DualWithoutPool, EveryOperationGivesNothing) {
  DualTranscriber dual(nullptr, "meeting-local", "meeting-remote");
  EXPECT_TRUE(dual.reset());
  for (const bool remote : {false, true}) {
    const std::vector<float> chunk(800, 0.1F);
    auto step = remote ? dual.process_remote(chunk, 16000) : dual.process_local(chunk, 16000);
    ASSERT_TRUE(step) << remote;
    EXPECT_FALSE(step->final_segment);
    EXPECT_FALSE(step->partial_text);
  }
  auto flags = dual.voice_activity_flags();
  // Both flags are null, so a caller has to check them before storing into them.
  EXPECT_FALSE(flags.first);
  EXPECT_FALSE(flags.second);
  auto last = dual.finish();
  EXPECT_FALSE(last.first);
  EXPECT_FALSE(last.second);
  EXPECT_TRUE(dual.local_segments().empty());
}

}  // namespace
