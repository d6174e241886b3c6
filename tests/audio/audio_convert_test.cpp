// The portable parts of recording and decoding: pairing the two sources into track samples,
// the format setting, mixing down and resampling to 16 kHz.
#include <gtest/gtest.h>

#include <vector>

#include "audio/audio_convert.hpp"
#include "audio/recording_service.hpp"

namespace kelvra::audio {
namespace {

using V = std::vector<float>;

TEST(TrackMixer, WritesOnlyWhatBothSourcesHave) {
  struct Step {
    V mic, system, written;
  };
  struct Case {
    const char* name;
    RecordingFormat format;
    std::size_t max_lead;
    std::vector<Step> steps;
    V drained;
  };
  const std::vector<Case> cases = {
      {"stereo, no system audio yet", RecordingFormat::Stereo, 100, {{{1, 2, 3}, {}, {}}}, {1, 0, 2, 0, 3, 0}},
      {"mixed, the longer system chunk waits", RecordingFormat::Mixed, 100, {{{2, 4}, {2, 4, 6, 8}, {2, 4}}}, {3, 4}},
      {"stereo chunks of other sizes join without gaps",
       RecordingFormat::Stereo,
       100,
       {{{1, 2, 3}, {9, 8}, {1, 9, 2, 8}}, {{4}, {7, 6}, {3, 7, 4, 6}}, {{5, 6}, {}, {}}},
       {5, 0, 6, 0}},
      {"a silent source counts as zeros past the lead", RecordingFormat::Mixed, 4, {{V(10, 2.0F), {}, V(6, 1.0F)}},
       V(4, 1.0F)},
      // The late source's first chunk carries the silence it missed in front (here five
      // samples, then its sound); the three the mixer already wrote as silence are dropped.
      {"a late source's missed start is written once",
       RecordingFormat::Stereo,
       2,
       {{{1, 1, 1, 1, 1}, {}, {1, 0, 1, 0, 1, 0}}, {{1}, {0, 0, 0, 0, 0, 7}, {1, 0, 1, 0, 1, 7}}},
       {}},
      // A source that stops after it began owes nothing: what it sends later is kept.
      {"a source that falls silent later keeps what it sends again",
       RecordingFormat::Stereo,
       2,
       {{{1, 2}, {3, 4}, {1, 3, 2, 4}}, {{5, 6, 7, 8}, {}, {5, 0, 6, 0}}, {{}, {9}, {7, 9}}},
       {8, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackMixer mixer(c.format, c.max_lead);
    for (const auto& s : c.steps) EXPECT_EQ(mixer.push(s.mic, s.system), s.written);
    EXPECT_EQ(mixer.drain(), c.drained);
    EXPECT_TRUE(mixer.drain().empty());
  }
}

TEST(RecordingFormatSetting, OnlyTheTwoLowerCaseNamesSelectOtherFormats) {
  EXPECT_EQ(recording_format_from_setting("separate"), RecordingFormat::Separate);
  EXPECT_EQ(recording_format_from_setting("mixed"), RecordingFormat::Mixed);
  EXPECT_EQ(recording_format_from_setting("Mixed"), RecordingFormat::Stereo);
  EXPECT_EQ(recording_format_from_setting("stereo"), RecordingFormat::Stereo);
  EXPECT_EQ(recording_format_from_setting(""), RecordingFormat::Stereo);
}

TEST(AudioConvert, DownmixAndResample) {
  const std::vector<float> seven{1, 3, 2, 4, 5, 7, 9};
  EXPECT_EQ(downmix_to_mono(seven, 2), (std::vector<float>{2, 3, 6}));
  EXPECT_EQ(downmix_to_mono(seven, 1), seven);
  // Mixed down in its own storage, the result is the same, for every channel count.
  for (std::uint32_t channels : {0U, 1U, 2U, 3U, 7U, 8U}) {
    EXPECT_EQ(downmix_to_mono(std::vector<float>(seven), channels), downmix_to_mono(seven, channels)) << channels;
  }
  auto same = resample_to_16k(seven, 7, 16000);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->samples, seven);
  EXPECT_EQ(same->channels, 7U);
  auto halved = resample_to_16k(std::vector<float>(64, 0.5F), 2, 32000);
  ASSERT_TRUE(halved.has_value());
  EXPECT_EQ(halved->samples, std::vector<float>(32, 0.5F));
  EXPECT_EQ(halved->channels, 2U);
}


}  // namespace
}  // namespace kelvra::audio
