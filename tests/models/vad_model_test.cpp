/*
 * These tests run the setup of the voice activity model against a temporary data root, a loopback
 * HTTP server and a fake speech engine. A call first looks for the model file under the root,
 * fetches it from the server when it is missing, checks the download, and then creates the engine
 * with a configuration that the fake records. The tests therefore look at three places after a
 * call: the requests the server saw, what is on disk, and what reached the engine. A test that
 * wants the engine reached without a download must write the file before calling.
 */
#include "models/vad_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/capture_log.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_onnx.hpp"

namespace kelvra::models {
namespace {
namespace fs = std::filesystem;
namespace fake = testing::fake_engine;
using testing::HttpRoute;

class VadModel : public ::testing::Test {
 protected:
  // The recorded configurations and an armed failure live in the fake engine's namespace, not in
  // this fixture, so without the reset they would carry over and upset the counts below.
  void SetUp() override { fake::reset(); }
  testing::TempDataRoot root;
  testing::LoopbackHttpServer server;
  std::string path = std::string(kVadModelUrlPath);
};

TEST_F(VadModel, ExistingModelIsUsedWithoutARequestAndTheEngineGetsTheFixedSettings) {
  fs::create_directories(vad_model_path().parent_path());
  // These five bytes are no ONNX model, yet the call succeeds: a file already in place is taken as
  // it is, and the content check applies to downloads.
  std::ofstream(vad_model_path()) << "model";
  testing::ScopedLogCapture log;
  auto vad = init_dictation_vad(0.4F, 0.25F, 0.5F, 16000, server.base_url());
  ASSERT_TRUE(vad.has_value()) << vad.error().display();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(log.matching("DEBUG [vad]: VAD model already present").size(), 1u);
  EXPECT_EQ(log.matching("VAD model already present")[0].target, kDictationLogTarget);

  auto seen = fake::vad_configs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].model, vad_model_path().string());
  EXPECT_EQ(seen[0].provider, "cpu");
  EXPECT_EQ(seen[0].num_threads, 1);
  EXPECT_FLOAT_EQ(seen[0].threshold, 0.4F);
  EXPECT_FLOAT_EQ(seen[0].min_speech_duration, 0.25F);
  EXPECT_FLOAT_EQ(seen[0].min_silence_duration, 0.5F);
  EXPECT_FLOAT_EQ(seen[0].max_speech_duration, 30.0F);
  EXPECT_EQ(seen[0].window_size, 256);
  EXPECT_EQ(seen[0].sample_rate, 16000);
  EXPECT_FLOAT_EQ(seen[0].buffer_size_in_seconds, 60.0F);

  // A fresh capture, because the first one already holds the "already present" line. init_ten_vad
  // takes the same path without logging it; that line belongs to the dictation entry point.
  testing::ScopedLogCapture quiet;
  ASSERT_TRUE(init_ten_vad(0.4F, 0.25F, 0.5F, 16000, server.base_url()).has_value());
  EXPECT_TRUE(quiet.matching("already present").empty());
}

TEST_F(VadModel, MissingModelIsFetchedOnceWithTheUserAgent) {
  server.route(path, HttpRoute{200, "OK", testing::onnx_model_bytes(), std::nullopt});
  ASSERT_TRUE(init_ten_vad(0.5F, 0.25F, 0.5F, 16000, server.base_url()).has_value());
  // The second call finds the file the first one put in place, so the server still sees a single
  // request.
  ASSERT_TRUE(init_ten_vad(0.5F, 0.25F, 0.5F, 16000, server.base_url()).has_value());
  EXPECT_EQ(server.requests(), std::vector<std::string>{path});
  EXPECT_EQ(server.user_agents(), std::vector<std::string>{"VoiceKelvra/1.0"});
  std::ifstream in(vad_model_path());
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, testing::onnx_model_bytes());
}

TEST_F(VadModel, FailedDownloadsLeaveNoFile) {
  testing::ScopedLogCapture log;
  // No route has been registered yet, so the server answers 404.
  auto not_found = init_dictation_vad(0.5F, 0.25F, 0.5F, 16000, server.base_url());
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().display(), "Failed to download VAD model: HTTP 404 Not Found");
  EXPECT_EQ(log.matching("DEBUG [vad]: Failed to download VAD model: HTTP 404 Not Found").size(), 1u);
  EXPECT_FALSE(fs::exists(vad_model_path()));

  // The status is 200, but the body has 4 bytes where 1000 are announced, so the failure comes
  // while the body is read and has a different text from the 404.
  server.route(path, HttpRoute{200, "OK", "half", 1000});
  auto cut = init_ten_vad(0.5F, 0.25F, 0.5F, 16000, server.base_url());
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().display().starts_with("Failed to read VAD model response: ")) << cut.error().display();
  EXPECT_FALSE(fs::exists(vad_model_path()));
  // The directory must be empty, so a partial download under another name would fail here too. The
  // iterator throws if the directory does not exist.
  EXPECT_EQ(std::distance(fs::directory_iterator(vad_model_path().parent_path()), fs::directory_iterator{}), 0);
  EXPECT_TRUE(fake::vad_configs().empty());
}

// The model has no size or digest to check: what is not a whole model (an error page served
// as a success, a body whose end was not marked) never lands, since a file in place is never
// fetched again.
TEST_F(VadModel, OnlyAWholeModelIsPutInPlace) {
  // The 2000 byte filler makes the model long enough that its first 1000 bytes are a real
  // beginning of a model with the end missing.
  const std::string model = testing::onnx_model_bytes(std::string(2000, 'g'));
  struct Case {
    const char* name;
    std::string body;
    bool unframed;
    const char* error;
  };
  const Case cases[] = {
      {"error page", "<html>rate limited</html>", false,
       "Failed to read VAD model response: not an ONNX model: it holds no ONNX model (byte 0 starts no field)"},
      {"cut, end unmarked", model.substr(0, 1000), true,
       "Failed to read VAD model response: the server did not mark the end of the body, and there is no size or "
       "SHA-256 to check it against"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackHttpServer host;
    host.route(path, HttpRoute{200, "OK", c.body, std::nullopt});
    if (c.unframed) host.unframed(path);
    auto vad = init_ten_vad(0.5F, 0.25F, 0.5F, 16000, host.base_url());
    ASSERT_FALSE(vad.has_value());
    EXPECT_EQ(vad.error().display(), c.error);
    EXPECT_FALSE(fs::exists(vad_model_path()));
  }
  EXPECT_TRUE(fake::vad_configs().empty());
}

TEST_F(VadModel, EngineRefusalCarriesItsMessage) {
  fs::create_directories(vad_model_path().parent_path());
  std::ofstream(vad_model_path()) << "model";
  // The model file is present, so the call gets as far as creating the engine, which is where the
  // armed failure strikes.
  fake::fail_next_create(std::string("bad model"));
  auto vad = init_ten_vad(0.5F, 0.25F, 0.5F, 16000, server.base_url());
  ASSERT_FALSE(vad.has_value());
  EXPECT_NE(vad.error().display().find("bad model"), std::string::npos) << vad.error().display();
}

}  // namespace
}  // namespace kelvra::models
