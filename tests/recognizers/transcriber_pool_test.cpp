// The pool's keys, its insert race, pinning and the two stream-creation rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "paths/app_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"

namespace fe = kelvra::testing::fake_engine;
using namespace kelvra::recognizers;

namespace {

// Each call makes a separate recogniser, so models inserted under different keys never share a
// handle. The shared pointer lets the pool and its streams own it together.
ModelHandle engine() {
  auto r = kelvra::speech_binding::OnlineRecognizer::create({});
  EXPECT_TRUE(r.has_value());
  return std::make_shared<const kelvra::speech_binding::OnlineRecognizer>(std::move(*r));
}

// The fake engine keeps its script and call log outside the fixture, so they are reset before each
// test. pool is declared last and is thus destroyed first, while the log capture and the temporary
// data root still exist.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override { fe::reset(); }
  kelvra::testing::TempDataRoot root;
  kelvra::testing::ScopedLogCapture log;
  TranscriberPool pool;
};

TEST_F(Pool, KeysKeepSixteenHexDigits) {
  // 1000 is 3e8 in hexadecimal, padded with zeros to 16 digits. The fixed width holds for hashed
  // parameters too: "m:" and 16 digits make 18 characters.
  EXPECT_EQ(pool_model_key("en-streaming", 1000), "en-streaming:00000000000003e8");
  EXPECT_EQ(pool_model_key("m", kelvra::records::StreamingParams{}).size(), 2u + 16u);
}

// Two callers both miss the key and load the same model outside the lock.
TEST_F(Pool, TheFirstInsertWinsAndTheLoserIsReleased) {
  const ModelInfo model{"en", "English", {}, "en", "", "en.data"};
  const auto file = kelvra::paths::app_data_dir() / "models" / "asr" / "en.data";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "model\n";
  const kelvra::records::StreamingParams params{};
  // Both loads run before either insert, which gives the state of a lost race without needing
  // threads.
  auto first = load_model_outside_lock(model, params);
  auto second = load_model_outside_lock(model, params);
  ASSERT_TRUE(first && second);
  const std::string key = pool_model_key("en", params);
  EXPECT_EQ(first->key, key);
  // substr(3) cuts off "en:" and leaves the 16 hash digits. Two matches show that each call did
  // its own load.
  EXPECT_EQ(log.sink().matching("[Pool] Loading model outside lock: en with params hash " + key.substr(3)).size(), 2u);
  // A weak pointer watches the second recogniser without keeping it alive. The handle is moved
  // into the insert below for the same reason: a copy left in second would stop the loser from
  // expiring.
  std::weak_ptr<const kelvra::speech_binding::OnlineRecognizer> loser = second->handle;
  EXPECT_EQ(pool.insert_loaded_model(key, first->handle), key);
  EXPECT_EQ(pool.insert_loaded_model(key, std::move(second->handle)), key);
  EXPECT_TRUE(loser.expired());
  EXPECT_EQ(pool.model_count(), 1u);
  EXPECT_EQ(pool.get_model(key).value(), first->handle);
  EXPECT_EQ(log.sink().matching("[Pool] Inserting newly loaded model: " + key).size(), 1u);
  EXPECT_EQ(log.sink().matching("[Pool] Model already present (loaded by another thread): " + key).size(), 1u);
}

TEST_F(Pool, PinningProtectsEveryVariantOfTheIdOnly) {
  // "m10" begins with "m1", so a plain prefix comparison would protect it too. The id has to match
  // up to the colon.
  for (const char* key : {"m1:a", "m1:b", "m10:c"}) pool.insert_loaded_model(key, engine());
  pool.set_pinned_streaming_model("m1");
  // Setting the same pin again changes nothing and logs nothing, so one line is expected.
  pool.set_pinned_streaming_model("m1");
  EXPECT_EQ(log.sink().matching("[Pool] Protected (pinned) streaming model set to: Some(\"m1\")").size(), 1u);
  EXPECT_EQ(pool.unload_unused_models(std::nullopt), 1u);
  EXPECT_TRUE(pool.has_model("m1:a"));
  EXPECT_TRUE(pool.has_model("m1:b"));
  EXPECT_FALSE(pool.has_model("m10:c"));
  EXPECT_EQ(log.sink().matching("[Pool] Unloading unused model: m10:c").size(), 1u);

  // A model in use or kept stays.
  pool.set_pinned_streaming_model(std::nullopt);
  pool.insert_loaded_model("x:1", engine());
  ASSERT_TRUE(pool.create_stream("s", "m1:a", false, {}, nullptr));
  // With the pin gone, m1:a stays because stream "s" uses it and x:1 because it is named as the
  // one to keep. Only m1:b goes, hence the count of 1.
  EXPECT_EQ(pool.unload_unused_models(std::string("x:1")), 1u);
  EXPECT_TRUE(pool.has_model("m1:a"));
  EXPECT_TRUE(pool.has_model("x:1"));
}

TEST_F(Pool, DuplicateStreamRulesAndMissingModels) {
  ModelInfo model{"en", "English", {}, "en", "", "en.data"};
  const kelvra::records::StreamingParams params{};
  const std::string key = pool_model_key(model.id, params);
  // The key is checked before a stream is registered, so the failed call leaves nothing behind
  // under that name.
  EXPECT_EQ(pool.create_stream("dictation", key, false, {}, nullptr).error(), "Model '" + key + "' not loaded");
  EXPECT_EQ(pool.stream_count(), 0u);
  // This form tries to load the model itself. The temporary data root holds no model file, so the
  // error is about the file and not about the pool.
  auto missing = pool.create_stream_with_model("dictation", model, params, false, {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ASR model 'en' not found at ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(". Please re-download the model."));

  pool.insert_loaded_model(key, engine());
  StreamVadSettings vad{200, 0.5F, true, false, true, 300};
  ASSERT_TRUE(pool.create_stream("dictation", key, false, vad, nullptr));
  EXPECT_EQ(pool.create_stream("dictation", key, false, vad, nullptr).error(), "Stream 'dictation' already exists");
  // Here an existing stream counts as success and is left as it is, whereas create_stream above
  // treats the same name as an error. The differing background value makes a replaced stream
  // visible.
  EXPECT_TRUE(pool.create_stream_with_model("dictation", model, params, true, {}, nullptr));
  EXPECT_EQ(log.sink().matching("[Pool] Stream 'dictation' already exists").size(), 1u);
  auto* stream = pool.get_stream_mut("dictation");
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(stream->background);  // unchanged by the second call
  EXPECT_TRUE(stream->recognizer->vad_endpointing());
  EXPECT_EQ(log.sink().matching("[Pool] Created stream 'dictation' using model '" + key + "' (VAD: true)").size(), 1u);
}

// Says with full confidence that the turn has ended, whatever the text. If the stream asked it
// despite the user's choice, a turn marker would appear in the events.
struct EndOfTurn : TurnDetector {
  kelvra::core::Result<std::pair<bool, float>> predict(std::string_view) override { return std::pair{true, 1.0F}; }
};

// The user's turn, reset and padding choices reach a new stream, not only the VAD ones.
TEST_F(Pool, StreamsTakeEveryVoiceActivityChoiceOfTheUser) {
  kelvra::state::VadPrefs vad;
  vad.vad_enabled = true;
  vad.vad_min_speech_duration = 0;
  vad.vad_silence_padding_ms = 300;
  kelvra::state::ModelPrefs models;
  models.turn_detection_enabled = false;
  models.force_endpoint_reset = true;
  fe::set_online_script({{1, "hi", false, std::nullopt}});
  pool.insert_loaded_model("m:1", engine());
  ASSERT_TRUE(pool.create_stream("dictation", "m:1", false, stream_vad_settings(vad, models), std::make_shared<EndOfTurn>()));
  StreamingRecognizer& r = *pool.get_stream_mut("dictation")->recognizer;
  ASSERT_TRUE(r.start_stream());
  // The test plays the voice detector by setting the flag by hand: 800 samples (50 ms) of speech,
  // then 1600 samples (100 ms) of silence, which close the utterance.
  r.voice_activity_flag()->store(true);
  ASSERT_TRUE(r.accept_waveform(16000, std::vector<float>(800, 0.1F)));
  r.voice_activity_flag()->store(false);
  auto ended = r.accept_waveform(16000, std::vector<float>(1600, 0.0F)).value();
  EXPECT_EQ(ended.events, "<VAD> <VAD_RESET>");  // forced reset, and no turn marker
  EXPECT_EQ(ended.final_text, "hi");
  // The preference is in milliseconds and the recogniser's offset in seconds: 300 becomes 0.3.
  EXPECT_DOUBLE_EQ(r.padding_offset_secs(), 0.3);
}

TEST_F(Pool, AnEngineStreamGoesBeforeTheLastHandleOfItsRecogniser) {
  pool.insert_loaded_model("m:1", engine());
  ASSERT_TRUE(pool.create_stream("s", "m:1", false, {}, nullptr));
  ASSERT_TRUE(pool.get_stream_mut("s")->recognizer->start_stream());
  auto taken = pool.remove_stream("s");
  ASSERT_TRUE(taken);
  // The pool no longer counts the removed stream as a user and lets its own handle go. The one
  // inside taken is then the last, so the reset below destroys both objects.
  EXPECT_EQ(pool.unload_unused_models(std::nullopt), 1u);  // the stream still holds it
  // Puts a marker into the fake's call log, so that only the calls made by the reset are compared.
  // Their order matters because the engine stream belongs to the recogniser.
  fe::note("dropping");
  taken.reset();
  auto calls = fe::calls();
  auto mark = std::ranges::find(calls, "dropping");
  std::vector<std::string> after(mark + 1, calls.end());
  EXPECT_EQ(after, (std::vector<std::string>{"DestroyOnlineStream", "DestroyOnlineRecognizer"}));
}

}  // namespace
