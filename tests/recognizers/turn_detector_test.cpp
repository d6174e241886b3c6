/*
 * Runs the turn detector's download, loading and prediction without a real model. In the download
 * tests a loopback server hands out the files, and a replaced open_session notes which model path
 * would be opened and returns a fake session. The prediction tests skip the download: they join
 * the tiny tokenizer to a fake session with fixed logits, call predict, and then look inside the
 * session at the ids and mask it received. The temporary data root keeps the profile folder away
 * from the user's own, so it must exist before a path is asked for.
 */
#include "recognizers/turn_detector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/event_names.hpp"
#include "models/turn_detector_download.hpp"
#include "recognizers/profile_folder.hpp"
#include "support/loopback_http_server.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_onnx.hpp"
#include "tiny_tokenizer.hpp"

namespace kelvra::recognizers {
namespace {
namespace fs = std::filesystem;
using testing::HttpRoute;

// Answers fixed logits and keeps what it was given.
class FakeTurnSession : public TurnSession {
 public:
  explicit FakeTurnSession(std::vector<float> answer) : answer_(std::move(answer)) {}
  core::Result<std::vector<float>> logits(const std::vector<std::int64_t>& ids,
                                          const std::vector<std::int64_t>& mask) override {
    // exchange returns the previous value, so true means another thread is still inside. The
    // overlap is recorded, not prevented: the plain fields written below rely on the detector
    // letting one caller in at a time.
    if (running_.exchange(true)) overlapped_ = true;
    last_ids = ids;
    last_mask = mask;
    ++runs;
    running_ = false;
    return answer_;
  }
  std::vector<std::int64_t> last_ids, last_mask;
  int runs = 0;
  // Once set it is never cleared, so one overlap among many runs is still seen at the end.
  std::atomic<bool> overlapped_{false};

 private:
  std::vector<float> answer_;
  std::atomic<bool> running_{false};
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which then fails
// the comparison in the calling test.
std::string read_downloaded(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TurnDetectorDownload : public ::testing::Test {
 protected:
  // The tokenizer body must be a working one, because the detector parses it after the download.
  // The other two only have to be recognisable, as the session that would read the model is
  // replaced. One test calls this again to restore the hook.
  void SetUp() override {
    for (const char* name : {"model_quant.onnx", "tokenizer.json", "tokenizer_config.json"}) {
      std::string body = std::string(name) == "tokenizer.json"         ? testing::tiny_tokenizer().dump()
                         : std::string(name) == "tokenizer_config.json" ? std::string(R"({"of":"tokenizer_config.json"})")
                                                                         : testing::onnx_model_bytes(name);
      server.route(path(name), HttpRoute{200, "OK", body, std::nullopt});
    }
    setup.hub = server.base_url();
    // Notes the path and gives a session with two equal logits, enough for predict to succeed. The
    // lambda refers to the fixture, so setup must not outlive it.
    setup.open_session = [this](const fs::path& model) -> core::Result<std::unique_ptr<TurnSession>> {
      opened.push_back(model);
      return std::unique_ptr<TurnSession>(std::make_unique<FakeTurnSession>(std::vector<float>{0, 0}));
    };
  }
  // The hub setting holds only the server's base address. The rest of the URL is fixed, so the
  // routes are built from the same constant as the requests.
  static std::string path(const std::string& name) { return std::string(models::kTurnModelUrlPath) + name; }
  // The payloads are JSON text, which is why the expected strings carry their own quotation marks.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : sink.named(std::string(kelvra::events::kTurnDetectorStatus))) out.push_back(e.payload);
    return out;
  }

  testing::TempDataRoot root;
  testing::LoopbackHttpServer server;
  testing::RecordingEventSink sink;
  models::TurnDetectorSetup setup;
  std::vector<fs::path> opened;
};

TEST_F(TurnDetectorDownload, FetchesTheThreeFilesIntoTheProfileFolderWithFiveStatusEvents) {
  auto detector = models::download_turn_detector_model(sink, setup);
  ASSERT_TRUE(detector.has_value()) << detector.error().display();
  const fs::path dir = root.home() / ".voice-kelvra" / "namo_turn_detector";
  EXPECT_EQ(turn_detector_dir(), dir);
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{path("model_quant.onnx"), path("tokenizer.json"), path("tokenizer_config.json")}));
  // One line opens the download, one precedes each file and one reports success: 1 + 3 + 1 = 5.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"\"Downloading NAMO Turn Detector model...\"",
                                                  "\"Downloading model_quant.onnx...\"",
                                                  "\"Downloading tokenizer.json...\"",
                                                  "\"Downloading tokenizer_config.json...\"",
                                                  "\"\u2705 NAMO Turn Detector model downloaded successfully\""}));
  EXPECT_EQ(read_downloaded(dir / "tokenizer_config.json"), R"({"of":"tokenizer_config.json"})");
  // The session is opened once, and on the file in the profile folder.
  EXPECT_EQ(opened, std::vector<fs::path>{dir / "model_quant.onnx"});
  EXPECT_EQ((*detector)->max_length, 512u);
  // The tokenizer came from the downloaded file.
  ASSERT_TRUE((*detector)->predict("hello world").has_value());
}

TEST_F(TurnDetectorDownload, OnlyTheModelAndTheTokenizerDecideWhetherToFetch) {
  struct Case {
    const char* missing;
    std::size_t requests;
  };
  for (const Case c : {Case{"tokenizer_config.json", 0}, Case{"model_quant.onnx", 3}, Case{"tokenizer.json", 3}}) {
    SCOPED_TRACE(c.missing);
    // Each case gets its own data root, so files from the case before cannot satisfy the check,
    // and its own server, so the request count starts at zero.
    testing::TempDataRoot fresh;
    testing::LoopbackHttpServer hub;
    for (const char* name : {"model_quant.onnx", "tokenizer.json", "tokenizer_config.json"}) {
      // The server offers "new" model bytes while the disk holds "old", so the content shows
      // afterwards whether a file was fetched again.
      const std::string body = std::string(name) == "tokenizer.json"           ? testing::tiny_tokenizer().dump()
                               : std::string(name) == "tokenizer_config.json" ? std::string("{}")
                                                                               : testing::onnx_model_bytes("new");
      hub.route(path(name), HttpRoute{200, "OK", body, std::nullopt});
      if (std::string(name) == c.missing) continue;
      fs::create_directories(turn_detector_dir());
      // When nothing is fetched, the tokenizer on disk is the one that gets loaded, so it has to
      // be a real one even here.
      std::ofstream(turn_detector_dir() / name) << (std::string(name) == "tokenizer.json" ? testing::tiny_tokenizer().dump() : "old");
    }
    setup.hub = hub.base_url();
    testing::RecordingEventSink events;
    ASSERT_TRUE(models::download_turn_detector_model(events, setup).has_value());
    // One missing essential file brings all three down again: with only tokenizer.json gone, the
    // model already there is replaced too. A missing tokenizer_config.json causes neither a
    // request nor a status line.
    EXPECT_EQ(hub.requests().size(), c.requests);
    EXPECT_EQ(events.named(std::string(kelvra::events::kTurnDetectorStatus)).size(), c.requests == 0 ? 0u : 5u);
    if (c.requests) {
      EXPECT_EQ(read_downloaded(turn_detector_dir() / "model_quant.onnx"), testing::onnx_model_bytes("new"));
    }
  }
}

TEST_F(TurnDetectorDownload, AFailedFileStopsTheDownloadAndKeepsTheEarlierOnes) {
  // Replaces the route made in SetUp. The body is there to show that an error page is not stored
  // under the file's name.
  server.route(path("tokenizer.json"), HttpRoute{404, "Not Found", "<html>no</html>", std::nullopt});
  auto detector = models::download_turn_detector_model(sink, setup);
  ASSERT_FALSE(detector.has_value());
  EXPECT_EQ(detector.error().display(), "Failed to download tokenizer.json: HTTP 404 Not Found");
  EXPECT_TRUE(fs::exists(turn_detector_dir() / "model_quant.onnx"));
  EXPECT_FALSE(fs::exists(turn_detector_dir() / "tokenizer.json"));
  // The files are fetched in order, so the model and the failing tokenizer are requested and
  // tokenizer_config.json never is.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(statuses().size(), 3u);  // no success line
  // The model is already on disk at this point, but no session is opened until the whole download
  // has succeeded.
  EXPECT_TRUE(opened.empty());
}

TEST_F(TurnDetectorDownload, WithoutAProfileFolderNothingLandsInTheWorkingFolder) {
  testing::TempDir cwd;
  const fs::path before = fs::current_path();
  // With HOME unset, a relative path would end up in the working folder, so an empty one is made
  // current to catch it.
  fs::current_path(cwd.path());
  root.set_env("HOME", std::nullopt);
  auto detector = models::download_turn_detector_model(sink, setup);
  // The working folder belongs to the whole process. It is put back before the first ASSERT, which
  // would leave the function, and before cwd is destroyed.
  fs::current_path(before);
  ASSERT_FALSE(detector.has_value());
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TurnDetectorDownload, SessionAndTokenizerErrors) {
  setup.open_session = [](const fs::path&) -> core::Result<std::unique_ptr<TurnSession>> {
    return core::fail(core::AppError::other("ONNX Runtime error: bad model"));
  };
  auto no_session = models::download_turn_detector_model(sink, setup);
  ASSERT_FALSE(no_session.has_value());
  EXPECT_EQ(no_session.error().display(), "ONNX Runtime error: bad model");

  // Brings back the working open_session. The files from the first attempt are still on disk, so
  // the next call fetches nothing and reads the tokenizer overwritten below. A new download would
  // replace it and hide the error.
  SetUp();
  std::ofstream(turn_detector_dir() / "tokenizer.json") << R"({"model": {"type": "WordPiece"}})";
  auto no_tokenizer = models::download_turn_detector_model(sink, setup);
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_TRUE(no_tokenizer.error().display().starts_with("Failed to load tokenizer: unsupported model \"WordPiece\""))
      << no_tokenizer.error().display();
}

// Takes the place of the download: the detector gets its tokenizer and session directly. value()
// throws if the tokenizer does not parse.
TurnDetector detector_with(std::vector<float> logits) {
  auto t = Tokenizer::from_json_text(testing::tiny_tokenizer().dump());
  return TurnDetector(t.value(), std::make_unique<FakeTurnSession>(std::move(logits)));
}

// The cast holds only for detectors made by detector_with. What acquire() returns is gone when
// this function ends, so the reference is no longer guarded: use it only while no predict is
// running.
FakeTurnSession& fake_of(TurnDetector& d) { return static_cast<FakeTurnSession&>(**d.session.acquire()); }

TEST(TurnDetectorPredict, SoftmaxOfTheLogitsDecides) {
  struct Case {
    std::vector<float> logits;
    bool end;
    float confidence;
  };
  // The second logit stands for the end, and the confidence belongs to the winning side. For 3 and
  // 1 that is 1 / (1 + e^-2) = 0.8808 for "not the end". Only the difference counts, so 1000 and
  // 1001 give 1 / (1 + e^-1) = 0.7311, although e^1000 does not fit in a float.
  const Case cases[] = {
      {{0.0F, 0.0F}, false, 0.5F},  // a tie is not the end
      {{-1.0F, 2.0F}, true, 0.95257F},
      {{3.0F, 1.0F}, false, 0.88080F},
      {{1000.0F, 1001.0F}, true, 0.73106F},  // large logits do not overflow
  };
  for (const auto& c : cases) {
    auto d = detector_with(c.logits);
    auto r = d.predict("hello world");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->first, c.end);
    EXPECT_NEAR(r->second, c.confidence, 1e-4);
  }
  // Two logits are needed for a decision, so a single one gives an error rather than a guess.
  auto one = detector_with({1.0F});
  EXPECT_FALSE(one.predict("hello").has_value());
}

TEST(TurnDetectorPredict, GivesTheTokensAndTheMaskAndCutsAt512) {
  auto d = detector_with({0.0F, 1.0F});
  ASSERT_TRUE(d.predict("hello world").has_value());
  // The tokenizer's 32-bit ids arrive widened to 64 bits, in the same order and with the
  // surrounding [CLS] and [SEP].
  EXPECT_EQ(fake_of(d).last_ids, (std::vector<std::int64_t>{0, 24, 29, 1}));
  EXPECT_EQ(fake_of(d).last_mask, (std::vector<std::int64_t>(4, 1)));

  // This makes 1 + 1 + 599 + 1 = 602 tokens. The cut drops the last 90: 89 times "Ġa" and the
  // [SEP].
  std::string long_text = "a";
  for (int i = 1; i < 600; ++i) long_text += " a";  // [CLS], "a", 599 × "Ġa", [SEP]
  ASSERT_TRUE(d.predict(long_text).has_value());
  const auto& ids = fake_of(d).last_ids;
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 10);
  EXPECT_EQ(ids[511], 35);  // the end, [SEP] with it, is cut off
  EXPECT_EQ(fake_of(d).last_mask, (std::vector<std::int64_t>(512, 1)));
}

TEST(TurnDetectorPredict, ConcurrentCallersRunTheSessionOneAtATime) {
  auto d = detector_with({0.0F, 1.0F});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(d.predict("it's 10 hello world").has_value());
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 25 calls make 100 runs. The counter is a plain int, so the total is dependable
  // only if the calls did not overlap, and it is read after the threads are joined.
  EXPECT_EQ(fake_of(d).runs, 100);
  EXPECT_FALSE(fake_of(d).overlapped_);
}

}  // namespace
}  // namespace kelvra::recognizers
