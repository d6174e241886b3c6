/*
 * Records short signals to Ogg Opus files and checks them from outside: page layout, exact header
 * bytes, decoded sound and what the opusinfo tool says. The fixture's record() creates a recorder,
 * writes the samples and finishes it, and the path it returns is read with read_ogg_pages. From
 * those pages audio_packets picks the sound packets and decode turns them back into samples. The
 * expected numbers rest on 20 ms packets: 320 samples at 16 kHz, counted as 960 in the granule
 * position, which runs at 48 kHz whatever the input rate.
 */
#include "audio/opus_recorder.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "ogg_pages.hpp"

namespace kelvra::audio {
namespace {

namespace fs = std::filesystem;
using testing::OggPage;
using testing::read_ogg_pages;

std::vector<float> sine(std::size_t n, std::uint32_t rate, double hz, float amp = 0.5F) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return s;
}

class OpusRecorderTest : public ::testing::Test {
 protected:
  // The test name is part of the folder name, so tests that run at the same time in separate
  // processes do not delete each other's files in TearDown.
  fs::path dir_ = fs::temp_directory_path() / ("kelvra-opus-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }

  // Samples are interleaved and piece counts single floats, not frames, so a stereo caller must
  // pass an even piece to keep frames whole. A failed create is reported as a test failure and the
  // path is still returned, which lets the caller's own page checks fail as well.
  fs::path record(const std::string& name, std::uint32_t channels, std::uint32_t rate, const std::vector<float>& samples,
                  std::size_t piece = 0) {
    const fs::path path = dir_ / name;
    auto r = OpusRecorder::create(path, channels, rate);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (!r) return path;
    // Zero means one single write: a step longer than the input ends the loop after its first
    // pass. With no samples the loop does not run at all, and the file is created and finished
    // straight away.
    if (piece == 0) piece = samples.size() + 1;
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      const std::size_t n = std::min(piece, samples.size() - at);
      EXPECT_TRUE(r->write_samples(std::span(samples).subspan(at, n)).has_value());
    }
    // finish() is called on an rvalue and so uses the recorder up; nothing may be written through
    // r afterwards.
    auto done = std::move(*r).finish();
    EXPECT_TRUE(done.has_value()) << done.error().display();
    return path;
  }
};

// Skips pages 0 and 1, which carry the identification and comment headers, and joins the packets
// of the rest in file order. Fewer than three pages give an empty result.
std::vector<std::string> audio_packets(const std::vector<OggPage>& pages) {
  std::vector<std::string> out;
  for (std::size_t i = 2; i < pages.size(); ++i) out.insert(out.end(), pages[i].packets.begin(), pages[i].packets.end());
  return out;
}

// Decodes the audio packets at the given rate and drops the pre-skip (312 at 48 kHz).
std::vector<float> decode(const std::vector<OggPage>& pages, std::uint32_t rate, int channels) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(static_cast<opus_int32>(rate), channels, &err);
  std::vector<float> out;
  // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last, and the
  // factor 2 makes room for stereo.
  std::vector<float> buf(5760 * 2);
  for (const auto& p : audio_packets(pages)) {
    const int n = opus_decode_float(d, reinterpret_cast<const unsigned char*>(p.data()), static_cast<opus_int32>(p.size()),
                                    buf.data(), 5760, 0);
    EXPECT_GT(n, 0);
    // The decoder returns samples per channel, so the number of floats to copy is n times
    // channels.
    out.insert(out.end(), buf.begin(), buf.begin() + n * channels);
  }
  opus_decoder_destroy(d);
  // The pre-skip scales with the decoding rate: at 16 kHz it is 312 * 16000 / 48000 = 104 samples
  // per channel. Multiplying by channels drops whole frames, so left stays on the even indexes.
  const std::size_t skip = static_cast<std::size_t>(312 * rate / 48000) * static_cast<std::size_t>(channels);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip, out.size())));
  return out;
}

// Normalised correlation without any lag search: loudness does not matter, but alignment does. For
// 440 Hz at 16 kHz a shift of 3 samples already brings it down to about 0.87, so the 0.9 limits
// below also catch a wrong pre-skip.
double correlation(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  // The small term keeps silence from dividing zero by zero; the result is then 0.
  return ab / std::sqrt(aa * bb + 1e-12);
}

TEST_F(OpusRecorderTest, PagesHoldTenPacketsAndTheLastOneEndsTheStream) {
  struct Case {
    std::size_t samples;
    std::size_t piece;
    std::size_t packets;
    std::size_t audio_pages;
    std::uint64_t last_granule;
    std::size_t last_page_packets;
  };
  // For 16001 samples, 50 packets take 16000 and the one left over needs a 51st, which opens a
  // sixth audio page and ends at 51 * 960 = 48960. All cases write to the same t.ogg, so the page
  // counts hold only if create starts the file afresh.
  const Case cases[] = {
      {16000, 0, 50, 5, 48000, 10},   // the end-of-stream flag goes onto a page already written
      {16000, 123, 50, 5, 48000, 10}, // fed in odd pieces
      {16001, 0, 51, 6, 48960, 1},    // the last packet is padded
      {3200, 0, 10, 1, 9600, 10},
      {100, 7, 1, 1, 960, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples << " samples in pieces of " << c.piece);
    const auto path = record("t.ogg", 1, 16000, sine(c.samples, 16000, 440.0), c.piece);
    const auto pages = read_ogg_pages(path);
    // A torn file fails here too, as read_ogg_pages returns no pages for it.
    ASSERT_EQ(pages.size(), 2 + c.audio_pages);
    EXPECT_EQ(audio_packets(pages).size(), c.packets);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pages[i].sequence, i);
      EXPECT_EQ(pages[i].serial, pages[0].serial);
      // 0x02 marks the first page of an Ogg stream and 0x04 its last; pages between carry neither.
      const std::uint8_t want_flags = i == 0 ? 0x02 : (i + 1 == pages.size() ? 0x04 : 0x00);
      EXPECT_EQ(pages[i].flags, want_flags);
      if (i < 2) {
        EXPECT_EQ(pages[i].granule, 0U);
        EXPECT_EQ(pages[i].packets.size(), 1U);
      } else if (i + 1 < pages.size()) {
        EXPECT_EQ(pages[i].packets.size(), 10U);
        // Audio starts at page 2, so page 2 ends at 9600, page 3 at 19200 and so on. The last page
        // is checked after the loop because it may hold fewer packets.
        EXPECT_EQ(pages[i].granule, (i - 1) * 10 * 960);
      }
    }
    EXPECT_EQ(pages.back().granule, c.last_granule);
    EXPECT_EQ(pages.back().packets.size(), c.last_page_packets);
  }
}

// With no audio page to carry it, the end-of-stream flag has to land on the second header page.
TEST_F(OpusRecorderTest, AnEmptyRecordingEndsOnItsCommentPage) {
  const auto pages = read_ogg_pages(record("empty.ogg", 1, 16000, {}));
  ASSERT_EQ(pages.size(), 2U);
  EXPECT_EQ(pages[0].flags, 0x02);
  EXPECT_EQ(pages[1].flags, 0x04);
}

// The stereo file is recorded at 44.1 kHz to show that the header names the input rate (44 ac is
// 0xac44, or 44100) and not the 48 kHz the encoder runs at.
TEST_F(OpusRecorderTest, HeaderBytesAreExact) {
  const auto mono = read_ogg_pages(record("m.ogg", 1, 16000, sine(320, 16000, 440.0)));
  const auto stereo = read_ogg_pages(record("s.ogg", 2, 44100, sine(882, 44100, 440.0)));
  ASSERT_GE(mono.size(), 2U);
  ASSERT_GE(stereo.size(), 2U);
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain C
  // string would end. The comment header adds up to 8 + 4 + 16 + 4 = 32 bytes.
  const std::string head_mono("OpusHead\x01\x01\x38\x01\x80\x3e\x00\x00\x00\x00\x00", 19);
  const std::string head_stereo("OpusHead\x01\x02\x38\x01\x44\xac\x00\x00\x00\x00\x00", 19);
  const std::string tags("OpusTags\x10\x00\x00\x00TolvaVoiceKelvra\x00\x00\x00\x00", 32);
  EXPECT_EQ(mono[0].packets.at(0), head_mono);
  EXPECT_EQ(stereo[0].packets.at(0), head_stereo);
  EXPECT_EQ(mono[1].packets.at(0), tags);
  EXPECT_EQ(stereo[1].packets.at(0), tags);
}

// Both files get identical samples and settings, so a serial derived from the content would come
// out equal.
TEST_F(OpusRecorderTest, EveryFileDrawsItsOwnSerial) {
  const auto a = read_ogg_pages(record("a.ogg", 1, 16000, sine(3300, 16000, 440.0)));
  const auto b = read_ogg_pages(record("b.ogg", 1, 16000, sine(3300, 16000, 440.0)));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a[0].serial, b[0].serial);
}

TEST_F(OpusRecorderTest, DecodesBackToTheSignal) {
  const auto tone = sine(16000, 16000, 440.0);
  const auto pages = read_ogg_pages(record("tone.ogg", 1, 16000, tone));
  const auto back = decode(pages, 16000, 1);
  // One second is 50 packets of 320 samples, less the 104 skipped: 15896. The comparison leaves
  // out the first 1000, where the codec is still settling.
  ASSERT_GE(back.size(), 15000U);
  EXPECT_GT(correlation(std::span(tone).subspan(1000, 14000), std::span(back).subspan(1000, 14000)), 0.9);

  // Stereo keeps its sides apart: left a tone, right silence.
  std::vector<float> lr;
  for (float x : tone) {
    lr.push_back(x);
    lr.push_back(0.0F);
  }
  const auto back2 = decode(read_ogg_pages(record("lr.ogg", 2, 16000, lr)), 16000, 2);
  std::vector<float> left, right;
  for (std::size_t i = 0; i + 1 < back2.size(); i += 2) {
    left.push_back(back2[i]);
    right.push_back(back2[i + 1]);
  }
  ASSERT_GE(left.size(), 15000U);
  EXPECT_GT(correlation(std::span(tone).subspan(1000, 14000), std::span(left).subspan(1000, 14000)), 0.9);
  double energy = 0;
  for (float x : right) energy += x * x;
  // Mean power: the tone has 0.5 * 0.5 / 2 = 0.125, so the silent side must stay more than a
  // hundred times weaker.
  EXPECT_LT(energy / right.size(), 1e-3);
}

// A rate Opus does not take is brought to 48 kHz first, so one second stays one second.
TEST_F(OpusRecorderTest, ARateOpusDoesNotTakeKeepsItsDuration) {
  const auto path = dir_ / "cd.ogg";
  // Built by hand instead of through record(), since the encoder's rate and frame size must be
  // read before finish() uses the recorder up.
  auto r = OpusRecorder::create(path, 1, 44100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->encoder_rate(), 48000U);
  EXPECT_EQ(r->frame_size(), 960U);
  ASSERT_TRUE(r->write_samples(sine(44100, 44100, 1000.0)).has_value());
  ASSERT_TRUE(std::move(*r).finish().has_value());
  const auto pages = read_ogg_pages(path);
  const auto packets = audio_packets(pages);
  // Not 46, as 44 100 samples taken for 48 kHz would give (the last one is the padded rest).
  EXPECT_GE(packets.size(), 50U);
  EXPECT_LE(packets.size(), 51U);
  // And the tone keeps its pitch: 1 kHz, not 1.088 kHz (rising zero crossings in 40 000
  // samples at 48 kHz: 833).
  const auto back = decode(pages, 48000, 1);
  ASSERT_GE(back.size(), 46000U);
  int rising = 0;
  // Counts a step from below zero to zero or above, so a sample of exactly 0 counts once. A tone
  // at 1.088 kHz would give about 907, far outside the tolerance of 8.
  for (std::size_t i = 2001; i < 42000; ++i) rising += (back[i - 1] < 0.0F && back[i] >= 0.0F) ? 1 : 0;
  EXPECT_NEAR(rising, 833, 8);
}

// Needs opusinfo on the PATH, else the exit status check fails. The three inputs cover full pages
// in mono, a stereo file of 48001 frames whose last packet is padded, and a single audio page
// filled exactly.
TEST_F(OpusRecorderTest, OpusinfoAcceptsTheFiles) {
  const fs::path files[] = {record("one.ogg", 1, 16000, sine(16000, 16000, 440.0)),
                            record("two.ogg", 2, 48000, sine(96002, 48000, 440.0)),
                            record("ten.ogg", 1, 16000, sine(3200, 16000, 440.0))};
  for (const auto& f : files) {
    const std::string cmd = "opusinfo '" + f.string() + "' > '" + f.string() + ".txt' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << f;
    // Inside kelvra::audio, testing:: means kelvra::testing, which is why GoogleTest's own names
    // are written with a leading ::.
    const std::string out = testing::read_file(f.string() + ".txt");
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("Pre-skip: 312"), std::string::npos) << out;
  }
}

// create() does not make missing parent folders, and more than two channels are turned down when
// the folder itself is fine.
TEST_F(OpusRecorderTest, RefusesWhatItCannotWrite) {
  auto r = OpusRecorder::create(dir_ / "no-such-folder" / "x.ogg", 1, 16000);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("No such file or directory"), std::string::npos) << r.error().display();
  EXPECT_FALSE(OpusRecorder::create(dir_ / "x.ogg", 3, 16000).has_value());
}

}  // namespace
}  // namespace kelvra::audio
