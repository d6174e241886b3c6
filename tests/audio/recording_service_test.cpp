/*
 * Drives whole recording sessions and checks the files they leave behind. A session goes through
 * create, start, push_samples with microphone and system samples side by side, and stop, which
 * returns the paths. The session id exists from create on, so file names can be worked out before
 * start. Two tests make start fail, one with a single track still open and one with none, and pin
 * down that push_samples and stop still succeed afterwards.
 */
#include "audio/recording_service.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "audio/audio_file.hpp"
#include "ogg_pages.hpp"
#include "support/files.hpp"

namespace kelvra::audio {
namespace {

namespace fs = std::filesystem;
using V = std::vector<float>;

// There is no SetUp: dir_ does not exist at first, so the service has to make its folder with all
// parents. remove_all accepts a missing path, so TearDown works even when nothing was created.
class RecordingServiceTest : public ::testing::Test {
 protected:
  fs::path dir_ = fs::temp_directory_path() /
                  ("kelvra-rec-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                   std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  void TearDown() override { fs::remove_all(dir_); }
};

// The rate is fixed at 16 kHz, the same rate the tests pass to start().
V tone(std::size_t n, double hz) {
  V v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.4F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * hz * i / 16000.0));
  return v;
}

TEST_F(RecordingServiceTest, TracksAreNamedAndOrderedByFormat) {
  // Matches a random (version 4) UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    RecordingFormat format;
    std::vector<std::string> suffixes;
    std::uint32_t channels;
  };
  for (const auto& c : {Case{RecordingFormat::Mixed, {".ogg"}, 1}, Case{RecordingFormat::Stereo, {".ogg"}, 2},
                        Case{RecordingFormat::Separate, {"_mic.ogg", "_speaker.ogg"}, 1}}) {
    auto s = RecordingService::create(dir_ / "recordings", c.format);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(std::regex_match(s->session_id(), uuid)) << s->session_id();
    ASSERT_TRUE(s->start("meeting", 16000).has_value());
    const auto mic = tone(16000, 440.0);
    for (std::size_t at = 0; at < mic.size(); at += 1600) {
      // The system side lags by a chunk and delivers in other sizes.
      const V sys(at == 0 ? 0 : 1700, 0.0F);
      ASSERT_TRUE(s->push_samples(std::span(mic).subspan(at, 1600), sys).has_value());
    }
    auto paths = s->stop();
    ASSERT_TRUE(paths.has_value()) << paths.error().display();
    ASSERT_EQ(paths->size(), c.suffixes.size());
    for (std::size_t i = 0; i < paths->size(); ++i) {
      // The order of the returned paths counts: for separate tracks the microphone comes first,
      // then the speaker.
      EXPECT_EQ((*paths)[i], dir_ / "recordings" / ("meeting_" + s->session_id() + c.suffixes[i]));
      auto a = load_audio_file((*paths)[i]);
      ASSERT_TRUE(a.has_value()) << a.error().display();
      EXPECT_EQ(a->channels, c.channels);
      const auto pages = testing::read_ogg_pages((*paths)[i]);
      ASSERT_FALSE(pages.empty());
      EXPECT_EQ(pages.back().flags, 0x04);
    }
    // Stereo: 16 000 mic samples and 15 300 system ones, padded at the end: 50 packets.
    if (c.format == RecordingFormat::Stereo) {
      // The longer side sets the length: 16000 / 320 = 50 packets, 50 * 960 = 48000. Cutting to
      // the 15300 system samples would give 48 packets and 46080.
      EXPECT_EQ(testing::read_ogg_pages(paths->front()).back().granule, 48000U);
    }
  }
}

TEST_F(RecordingServiceTest, SeparateWithOnlyTheMicTrackTakesTheSystemAudio) {
  auto s = RecordingService::create(dir_, RecordingFormat::Separate);
  ASSERT_TRUE(s.has_value());
  fs::create_directories(dir_);
  // The speaker track cannot be created: a folder stands where its file would go.
  fs::create_directories(dir_ / ("rec_" + s->session_id() + "_speaker.ogg"));
  auto started = s->start("rec", 16000);
  ASSERT_FALSE(started.has_value());
  // start() reports the failure but keeps the microphone track it had already opened.
  ASSERT_EQ(s->file_paths().size(), 1U);
  // The microphone side is empty, so whatever ends up in the file can only be system audio: 3200
  // samples make 10 packets on one audio page, ending at 9600.
  ASSERT_TRUE(s->push_samples({}, tone(3200, 300.0)).has_value());
  auto paths = s->stop();
  ASSERT_TRUE(paths.has_value());
  const auto pages = testing::read_ogg_pages(paths->front());
  ASSERT_EQ(pages.size(), 3U);
  EXPECT_EQ(pages.back().granule, 9600U);
}

// A plain file stands where a parent folder is needed. create() still succeeds, because the folder
// is made only in start().
TEST_F(RecordingServiceTest, StartFailsWhereNoFolderCanBeMade) {
  testing::write_file(dir_ / "file", "x");
  auto s = RecordingService::create(dir_ / "file" / "recordings", RecordingFormat::Stereo);
  ASSERT_TRUE(s.has_value());
  auto started = s->start("recording", 16000);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().text().find("Not a directory"), std::string::npos) << started.error().text();
  EXPECT_TRUE(s->push_samples(V{1}, V{1}).has_value());  // nothing open: nothing to do
  EXPECT_TRUE(s->stop().has_value());
}

}  // namespace
}  // namespace kelvra::audio
