// The streaming recogniser over the fake engine: pause endings, endpoints, turn markers and
// the transcript record.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "paths/app_paths.hpp"
#include "recognizers/streaming_recognizer.hpp"
#include "speech-binding/online.hpp"
#include "support/capture_log.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"

namespace fs = std::filesystem;
namespace fe = kelvra::testing::fake_engine;
using namespace kelvra::recognizers;

namespace {

std::shared_ptr<const kelvra::speech_binding::OnlineRecognizer> engine() {
  auto r = kelvra::speech_binding::OnlineRecognizer::create({});
  EXPECT_TRUE(r.has_value());
  return std::make_shared<const kelvra::speech_binding::OnlineRecognizer>(std::move(*r));
}

// Gives the same answer with a score of 0.9 for any text, so the tests choose the turn marker
// directly.
struct FixedTurn : TurnDetector {
  explicit FixedTurn(bool end) : end(end) {}
  kelvra::core::Result<std::pair<bool, float>> predict(std::string_view) override { return std::pair{end, 0.9F}; }
  bool end;
};

// At 16 kHz a millisecond is 16 samples, so ms(50) gives 800. The samples are the same for speech
// and silence; only the voice activity flag tells them apart.
std::vector<float> ms(int millis) { return std::vector<float>(static_cast<std::size_t>(millis) * 16, 0.1F); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override { fe::reset(); }
  kelvra::testing::TempDataRoot root;
};

// 300 ms of speech, then 50 ms silences with a 100 ms threshold.
std::vector<AcceptResult> speak_then_pause(StreamingRecognizer& r) {
  // Results 0 to 5 are speech and 6 to 9 are silence. The silence reaches 50 ms at index 6 and the
  // threshold of 100 ms at index 7, so that is where the ending belongs.
  std::vector<AcceptResult> out;
  auto flag = r.voice_activity_flag();
  flag->store(true);
  for (int i = 0; i < 6; ++i) out.push_back(r.accept_waveform(16000, ms(50)).value());
  flag->store(false);
  for (int i = 0; i < 4; ++i) out.push_back(r.accept_waveform(16000, ms(50)).value());
  return out;
}

TEST_F(Streaming, APauseEndsTheUtteranceOnceWithPaddingOrForcedReset) {
  for (const bool forced : {false, true}) {
    fe::reset();
    fe::set_online_script({{1, "hello there", false, std::nullopt}});
    StreamingRecognizer r(engine(), nullptr);
    r.set_vad_endpointing(true);
    r.set_forced_reset(forced);
    ASSERT_TRUE(r.start_stream());
    auto results = speak_then_pause(r);
    std::vector<std::string> events;
    for (auto& a : results) events.push_back(a.events);
    const std::string ending = forced ? "<VAD> <VAD_RESET>" : "<VAD> <ENDPOINT>";
    // The 300 ms of speech are over the 250 ms minimum, so the pause counts. The two silent calls
    // after index 7 must stay empty, or one pause would end the utterance twice.
    EXPECT_EQ(events, (std::vector<std::string>{"", "", "", "", "", "", "", ending, "", ""})) << forced;
    EXPECT_EQ(results[7].final_text, "hello there");
    // The call that pads reports the offset from before it; later calls see 0.1 s more.
    EXPECT_DOUBLE_EQ(results[7].padding_offset_secs, 0.0);
    // This holds with the forced reset as well, so engine times are corrected in the same way in
    // both modes.
    EXPECT_DOUBLE_EQ(results[8].padding_offset_secs, 0.1);
  }
}

// A pause ends the engine's utterance before its text is taken: the final text is the
// engine's final result, not the partial one of its running search; then the stream is reset.
TEST_F(Streaming, APauseEndsTheEngineInputBeforeTakingTheText) {
  for (const bool forced : {false, true}) {
    fe::reset();
    fe::set_online_script({{1, "hello there", false, std::nullopt}});
    StreamingRecognizer r(engine(), nullptr);
    r.set_vad_endpointing(true);
    r.set_forced_reset(forced);
    ASSERT_TRUE(r.start_stream());
    (void)speak_then_pause(r);
    // Keeps only the three calls whose order matters. As the list has to begin with the end of
    // input, no result may be fetched during the speech or the first silent chunk. Calls after the
    // first reset are not compared.
    std::vector<std::string> order;
    for (const auto& c : fe::calls())
      if (c == "OnlineStreamInputFinished" || c == "GetOnlineStreamResult" || c == "OnlineStreamReset") order.push_back(c);
    ASSERT_GE(order.size(), 3U) << forced;
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"OnlineStreamInputFinished", "GetOnlineStreamResult", "OnlineStreamReset"}))
        << forced;
  }
}

TEST_F(Streaming, ShortSpeechOrNoVadEndsNothingAndEngineEndpointsCarryTurnMarkers) {
  fe::set_online_script({{1, "hi", false, std::nullopt}});
  StreamingRecognizer r(engine(), nullptr);
  r.set_vad_endpointing(true);
  ASSERT_TRUE(r.start_stream());
  r.voice_activity_flag()->store(true);
  (void)r.accept_waveform(16000, ms(200));  // shorter than the 250 ms minimum
  r.voice_activity_flag()->store(false);
  // These calls add up to 200 ms of silence, twice the threshold, so only the short speech keeps
  // the utterance open.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.accept_waveform(16000, ms(50))->events, "");

  // The detector is present in both cases and says the turn has ended. With detection switched off
  // its answer must not appear, but the endpoint and the text still do.
  for (const auto& [detection, expected] : std::vector<std::pair<bool, std::string>>{
           {true, "<ENDPOINT> <TURN_END>"}, {false, "<ENDPOINT>"}}) {
    fe::reset();
    fe::set_online_script({{1, "done", true, std::nullopt}});
    StreamingRecognizer t(engine(), std::make_shared<FixedTurn>(true));
    t.set_turn_detection(detection);
    ASSERT_TRUE(t.start_stream());
    auto a = t.accept_waveform(16000, ms(50)).value();
    EXPECT_EQ(a.events, expected);
    EXPECT_EQ(a.final_text, "done");
  }
  fe::reset();
  fe::set_online_script({{1, "more", true, std::nullopt}});
  // Turn detection is not set here and the marker still appears, so it is on by default once a
  // detector is given.
  StreamingRecognizer c(engine(), std::make_shared<FixedTurn>(false));
  ASSERT_TRUE(c.start_stream());
  EXPECT_EQ(c.accept_waveform(16000, ms(50))->events, "<ENDPOINT> <TURN_CONTINUE>");
}

TEST_F(Streaming, FinalResultsAreRecordedUnderTheDataFolderWithSortedKeys) {
  fe::set_online_script({
      {1, "first", true, R"({"z":1,"text":"first","is_final":false,"a":{"y":2,"b":3}})"},
      {2, "second", true, "not json"},
  });
  const fs::path cwd_file = fs::current_path() / "transcript_VAD.jsonl";
  StreamingRecognizer r(engine(), nullptr);
  ASSERT_TRUE(r.start_stream());
  EXPECT_EQ(r.accept_waveform(16000, ms(50))->final_text, "first");
  EXPECT_EQ(r.accept_waveform(16000, ms(50))->final_text, "second");  // still returned, not recorded
  const fs::path file = kelvra::paths::app_data_dir() / "logs" / "transcript_VAD.jsonl";
  // Compared with the engine's JSON, the keys are sorted at both levels, "is_final" changes from
  // false to true and "type" is added. The second result leaves no line, so the file holds exactly
  // one.
  EXPECT_EQ(read(file), R"({"a":{"b":3,"y":2},"is_final":true,"text":"first","type":"final","z":1})"
                        "\n");
  EXPECT_FALSE(fs::exists(cwd_file));
  // The colon and the slash each become an underscore, so a job's name cannot add a folder to the
  // path.
  EXPECT_EQ(transcript_log_path("job:1/x").filename(), "transcript_job_1_x.jsonl");
}

TEST_F(Streaming, AFullRecordMovesAsideBeforeTheNextLine) {
  const fs::path file = transcript_log_path("VAD");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "old\n";
  // Growing the file takes it one byte over the limit without writing that much data. The size is
  // checked before the new line is added, so the old content moves to .bak whole and the new file
  // starts with just this result.
  fs::resize_file(file, kTranscriptLogMaxBytes + 1);
  fe::set_online_script({{1, "next", true, R"({"text":"next"})"}});
  StreamingRecognizer r(engine(), nullptr);
  ASSERT_TRUE(r.start_stream());
  EXPECT_EQ(r.accept_waveform(16000, ms(50))->final_text, "next");
  EXPECT_EQ(fs::file_size(fs::path(file.string() + ".bak")), kTranscriptLogMaxBytes + 1);
  EXPECT_EQ(read(file), R"({"is_final":true,"text":"next","type":"final"})"
                        "\n");
}

// A record that cannot be written is reported, and the final result is still returned.
TEST_F(Streaming, AFailedRecordWriteIsLogged) {
  const fs::path file = transcript_log_path("VAD");
  fs::create_directories(file.parent_path());
  const struct {
    const char* name;
    bool full_device;
    // The expected text comes from the system's own message for the error code, so the test does
    // not depend on its wording.
    std::string reason;
  } cases[] = {
      {"a folder in the record's place", false, std::generic_category().message(EISDIR)},
      {"a full device", true, std::generic_category().message(ENOSPC)},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. For a symbolic link this removes the link and not the
    // device behind it.
    fs::remove_all(file);
    if (c.full_device) {
      // Writes to /dev/full fail with ENOSPC. Where the device does not exist, this case is left
      // out.
      if (!fs::exists("/dev/full")) continue;
      fs::create_symlink("/dev/full", file);
    } else {
      fs::create_directory(file);
    }
    fe::reset();
    fe::set_online_script({{1, "kept", true, R"({"text":"kept"})"}});
    StreamingRecognizer r(engine(), nullptr);
    ASSERT_TRUE(r.start_stream());
    kelvra::testing::ScopedLogCapture log;
    EXPECT_EQ(r.accept_waveform(16000, ms(50))->final_text, "kept") << c.name;
    EXPECT_EQ(log.matching("Failed to write to transcript file: " + c.reason).size(), 1U) << c.name;
  }
  fs::remove_all(file);
}

TEST_F(Streaming, WithoutAStreamOperationsFailOrGiveNothing) {
  fe::set_online_script({});
  StreamingRecognizer r(engine(), nullptr);
  EXPECT_EQ(r.accept_waveform(16000, ms(10)).error(), "Stream not started");
  EXPECT_EQ(r.current_text().error(), "Stream not started");
  EXPECT_EQ(r.reset_stream().error(), "Stream not started");
  // Asking for the JSON or flushing without a stream gives an empty value, while the calls above
  // return an error.
  EXPECT_EQ(r.result_json(), "");
  EXPECT_EQ(r.flush_stream(), std::nullopt);
  ASSERT_TRUE(r.start_stream());
  // A started stream that has heard nothing has no text to flush, and doing it twice changes
  // nothing.
  EXPECT_EQ(r.flush_stream(), std::nullopt);
  EXPECT_EQ(r.flush_stream(), std::nullopt);
  r.stop_stream();
  EXPECT_EQ(r.accept_waveform(16000, ms(10)).error(), "Stream not started");
  EXPECT_EQ(r.transcribe_batch({}).error(), "Batch processing not supported for this recognizer");
}

TEST_F(Streaming, FlushGivesTheTextAndItsJsonBeforeTheReset) {
  fe::set_online_script({{1, "tail", false, R"({"text":"tail","timestamps":[0.2,0.4]})"}});
  StreamingRecognizer r(engine(), nullptr);
  ASSERT_TRUE(r.start_stream());
  (void)r.accept_waveform(16000, ms(10));
  // The script reports no endpoint, so the text is still pending. The JSON has to be read before
  // the flush resets the stream, or it would no longer belong to this text.
  auto flushed = r.flush_with_result();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->text, "tail");
  EXPECT_EQ(flushed->json, R"({"text":"tail","timestamps":[0.2,0.4]})");
}

TEST(ElapsedStamp, IsSecondsInWidthSixAndThreeDigitMillis) {
  const std::string s = elapsed_stamp();
  // Six places for the seconds, the point at index 6 and three digits of milliseconds make 10
  // characters.
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[6], '.');
}

}  // namespace
