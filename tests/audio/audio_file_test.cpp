#include "audio/audio_file.hpp"

#include "ogg_pages.hpp"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio/opus_recorder.hpp"
#include "audio/streaming_decode.hpp"
#include "speech-binding/streaming_offline.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/files.hpp"
#include "support/tiny_png.hpp"

namespace kelvra::audio {
namespace {

namespace fs = std::filesystem;
namespace sb = speech_binding;
namespace fe = testing::fake_engine;

void put(std::string& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 16-bit PCM: every frame holds the same values, one per channel.
void write_wav16(const fs::path& path, std::uint32_t rate, const std::vector<std::int16_t>& frame, std::size_t frames) {
  const auto channels = static_cast<std::uint32_t>(frame.size());
  std::string data;
  for (std::size_t i = 0; i < frames; ++i) {
    for (auto v : frame) put(data, static_cast<std::uint16_t>(v), 2);
  }
  std::string b = "RIFF";
  put(b, 36 + data.size(), 4);
  b += "WAVEfmt ";
  put(b, 16, 4);
  put(b, 1, 2);
  put(b, channels, 2);
  put(b, rate, 4);
  put(b, rate * channels * 2, 4);
  put(b, channels * 2, 2);
  put(b, 16, 2);
  b += "data";
  put(b, data.size(), 4);
  testing::write_file(path, b + data);
}

void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

fs::path g_dir;

class AudioFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loader runs on the caller's thread alone; the address sanitizer's build runs these,
    // and under the thread sanitizer each case's sox and ffmpeg runs took three times as long.
    if (kSingleThreadedSkip) return;
    g_dir = fs::temp_directory_path() / ("kelvra-decode-" + std::to_string(::getpid()));
    fs::create_directories(g_dir);
    // Each case runs in a process of its own and every one needs the same files: the first
    // process of the build makes them (in a folder of its own, renamed into place once whole,
    // so that processes side by side never read a half-made set), the others copy that set.
    // The cases write their own files beside the copies, never into the shared set.
    const fs::path shared = fs::path(KELVRA_TEST_AUDIO_DIR) / ("decode-" + std::to_string(std::hash<std::string>{}(fixture_key())));
    if (!fs::exists(shared)) {
      const fs::path making = shared.string() + ".making-" + std::to_string(::getpid());
      fs::create_directories(making);
      make_fixtures(making);
      if (HasFatalFailure()) return;
      std::error_code ec;
      fs::rename(making, shared, ec);  // another process may have been first: its set is the same
      if (ec) fs::remove_all(making, ec);
    }
    fs::copy(shared, g_dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  // Every command that makes the shared set, in order: a change to any of them makes a new set.
  static std::vector<std::string> fixture_commands(const fs::path& dir) {
    const auto d = [&](const char* n) { return (dir / n).string(); };
    return {
        "sox -D " + d("s16.wav") + " -b 24 " + d("s24.wav"),
        "sox -D " + d("s16.wav") + " -e unsigned-integer -b 8 " + d("u8.wav"),
        "sox -D " + d("s16.wav") + " -e floating-point -b 32 " + d("f32.wav"),
        "sox -D " + d("s16.wav") + " " + d("s16.flac"),
        "sox -n -r 44100 -c 1 " + d("tone.wav") + " synth 2 sine 440 vol 0.5",
        "ffmpeg -y -i " + d("tone.wav") + " -c:a libmp3lame -b:a 64k " + d("tone.mp3"),
        "ffmpeg -y -i " + d("tone.wav") + " -c:a libvorbis " + d("vorbis.ogg"),
        "ffmpeg -y -i " + d("tone.wav") + " -c:a libopus " + d("opus.webm"),
        "sox -n -r 16000 -c 1 " + d("tone75.wav") + " synth 75 sine 440 vol 0.5",
        "cp " + d("vorbis.ogg") + " " + d("VORBIS.OGG"),
        // Lengths that are no whole number of 20 ms frames: the encoder pads the last frame and
        // the end's granule position says how much of it is audio.
        "sox -n -r 16000 -c 1 -b 16 " + d("odd16.wav") + " synth 2.0137 sine 300 vol 0.5",
        "opusenc --quiet " + d("odd16.wav") + " " + d("odd16.opus"),
        "sox -n -r 48000 -c 2 -b 16 " + d("odd48.wav") + " synth 1.0071 sine 300 vol 0.5",
        "opusenc --quiet " + d("odd48.wav") + " " + d("odd48.ogg"),
        // The second stream of the chained Ogg file below.
        "ffmpeg -y -i " + d("tone.wav") + " -c:a libvorbis -q:a 9 " + d("vorbis2.ogg"),
    };
  }
  static std::string fixture_key() {
    std::string key = "s16.wav 48000 16384 -8192 4800|chained.ogg = vorbis.ogg + vorbis2.ogg";
    for (const auto& c : fixture_commands("")) key += "|" + c;
    return key;
  }
  static void make_fixtures(const fs::path& dir) {
    write_wav16(dir / "s16.wav", 48000, {16384, -8192}, 4800);
    for (const auto& c : fixture_commands(dir)) {
      run(c);
      if (HasFatalFailure()) return;
    }
    // Two streams one after the other (each with its own serial number): a chained Ogg file.
    testing::write_file(dir / "chained.ogg", testing::read_file(dir / "vorbis.ogg") + testing::read_file(dir / "vorbis2.ogg"));
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }
  void SetUp() override {
    if (kSingleThreadedSkip) GTEST_SKIP() << "single-threaded; run under the address sanitizer";
    fe::reset();
  }
#if defined(__SANITIZE_THREAD__)
  static constexpr bool kSingleThreadedSkip = true;
#else
  static constexpr bool kSingleThreadedSkip = false;
#endif

  static fs::path at(const char* name) { return g_dir / name; }

  static fs::path recording(const char* name, std::uint32_t channels, std::vector<float> samples) {
    auto r = OpusRecorder::create(at(name), channels, 16000);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r->write_samples(samples).has_value());
    EXPECT_TRUE(std::move(*r).finish().has_value());
    return at(name);
  }
};

// Feeds decode_file_streaming into the fake engine and notes each chunk's length.
struct Streamed {
  std::vector<std::uint32_t> ms;  // total milliseconds at 16 kHz after each chunk
  core::Result<void> result;
};

Streamed stream(const fs::path& path, std::size_t stop_after = 1000) {
  Streamed s;
  sb::TolvaOfflineRecognizerConfig c;
  c.model = "/models/asr/en-offline.data";
  auto d = sb::StreamingOfflineDecoder::create(c, [&](std::uint32_t, std::uint32_t ms, sb::OfflineRecognizerResult) {
    s.ms.push_back(ms);
    return s.ms.size() < stop_after;
  });
  EXPECT_TRUE(d.has_value());
  s.result = decode_file_streaming(path, *d);
  return s;
}

TEST_F(AudioFileTest, PcmFormatsBecomeFloatsAt16k) {
  for (const char* name : {"s16.wav", "s24.wav", "u8.wav", "f32.wav", "s16.flac"}) {
    SCOPED_TRACE(name);
    auto a = load_audio_file(at(name));
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(a->channels, 2U);
    EXPECT_EQ(a->sample_rate, 16000U);
    ASSERT_EQ(a->samples.size(), 3200U);  // 4 800 frames at 48 kHz: 1 600 at 16 kHz
    for (std::size_t i = 0; i < a->samples.size(); i += 2) {
      ASSERT_FLOAT_EQ(a->samples[i], 0.5F) << i;
      ASSERT_FLOAT_EQ(a->samples[i + 1], -0.25F) << i;
    }
  }
}

TEST_F(AudioFileTest, CompressedFilesLoad) {
  for (const char* name : {"tone.mp3", "vorbis.ogg", "opus.webm", "VORBIS.OGG"}) {
    SCOPED_TRACE(name);
    auto a = load_audio_file(at(name));
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(a->channels, 1U);
    EXPECT_EQ(a->sample_rate, 16000U);
    EXPECT_NEAR(static_cast<double>(a->samples.size()), 32000.0, 1200.0);
    double energy = 0;
    for (float x : a->samples) energy += x * x;
    EXPECT_NEAR(std::sqrt(energy / a->samples.size()), 0.5 / std::sqrt(2.0), 0.05);
  }
}

// Samples per channel at 48 kHz that ffmpeg decodes from a file: the reference length.
std::size_t ffmpeg_frames_48k(const fs::path& file, std::uint32_t channels) {
  const fs::path raw = fs::path(file).replace_extension(".ffmpeg.raw");
  run("ffmpeg -y -i " + file.string() + " -f f32le -ar 48000 " + raw.string());
  return fs::file_size(raw) / (sizeof(float) * channels);
}

// An Ogg/Opus file decodes to the length its end's granule position gives (ffmpeg's length),
// not to the whole last frame: the loader and the streaming path both cut the padding.
TEST_F(AudioFileTest, OggOpusEndsWhereItsGranuleSays) {
  const struct {
    const char* name;
    std::uint32_t channels;
  } cases[] = {{"odd16.opus", 1}, {"odd48.ogg", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t reference = ffmpeg_frames_48k(at(c.name), c.channels);
    ASSERT_GT(reference, 0U);
    const std::size_t expected = (reference + 2) / 3;  // the cubic resampler rounds up
    auto a = load_audio_file(at(c.name));
    ASSERT_TRUE(a.has_value()) << a.error().display();
    ASSERT_EQ(a->channels, c.channels);
    EXPECT_EQ(a->samples.size() / c.channels, expected);
    std::size_t streamed = 0;
    auto r = decode_file_streaming(at(c.name), [&](std::int32_t, std::span<const float> chunk) {
      streamed += chunk.size();
      return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(streamed, expected);
  }
}

TEST_F(AudioFileTest, AChainedOggFileLoadsWhole) {
  auto a = load_audio_file(at("chained.ogg"));
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->channels, 1U);
  EXPECT_NEAR(static_cast<double>(a->samples.size()), 64000.0, 2400.0);
}

TEST_F(AudioFileTest, AVorbisOggIsNoOpusFileForStreaming) {
  for (const char* name : {"vorbis.ogg", "VORBIS.OGG"}) {
    auto s = stream(at(name));
    ASSERT_FALSE(s.result.has_value());
    EXPECT_EQ(s.result.error().text(), "Not an Opus file (missing OpusHead)");
  }
}

TEST_F(AudioFileTest, ProbeReportsTrackAndDuration) {
  auto wav = probe_audio_file(at("s16.wav"));
  ASSERT_TRUE(wav.has_value()) << wav.error().display();
  EXPECT_EQ(wav->channels, 2U);
  EXPECT_EQ(wav->sample_rate, 48000U);
  ASSERT_TRUE(wav->duration_secs.has_value());
  EXPECT_NEAR(*wav->duration_secs, 0.1, 1e-6);
  auto mp3 = probe_audio_file(at("tone.mp3"));
  ASSERT_TRUE(mp3.has_value());
  EXPECT_EQ(mp3->sample_rate, 44100U);
  ASSERT_TRUE(mp3->duration_secs.has_value());
  EXPECT_NEAR(*mp3->duration_secs, 2.0, 0.1);
  // An Opus stream states no rate of its own but the decoder's 48 kHz.
  auto opus = probe_audio_file(recording("probe.ogg", 1, std::vector<float>(16000, 0.1F)));
  ASSERT_TRUE(opus.has_value()) << opus.error().display();
  EXPECT_EQ(opus->sample_rate, 48000U);
  EXPECT_EQ(opus->channels, 1U);
}

TEST_F(AudioFileTest, LongFilesStreamIn30SecondChunks) {
  auto all = stream(at("tone75.wav"));
  ASSERT_TRUE(all.result.has_value()) << all.result.error().display();
  ASSERT_EQ(all.ms.size(), 3U);
  EXPECT_GE(all.ms[0], 30000U);
  EXPECT_GE(all.ms[1] - all.ms[0], 30000U);
  EXPECT_EQ(all.ms[2], 75000U);
  // The decoder saying no more ends the reading, successfully.
  auto first = stream(at("tone75.wav"), 1);
  EXPECT_TRUE(first.result.has_value());
  EXPECT_EQ(first.ms.size(), 1U);
}

TEST_F(AudioFileTest, ARecordingReadsBackWithoutItsPreSkip) {
  auto a = load_audio_file(recording("rec.ogg", 1, std::vector<float>(16000, 0.25F)));
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->channels, 1U);
  EXPECT_EQ(a->sample_rate, 16000U);
  // 50 packets of 960 at 48 kHz, less 312 of pre-skip, at a third of the rate.
  EXPECT_EQ(a->samples.size(), (50U * 960U - 312U + 2U) / 3U);
  // The streaming path removes the same pre-skip across packet edges.
  auto s = stream(at("rec.ogg"));
  ASSERT_TRUE(s.result.has_value()) << s.result.error().display();
  ASSERT_EQ(s.ms.size(), 1U);
  EXPECT_EQ(s.ms[0], a->samples.size() / 16);

  // Left a tone, right silence (Opus keeps no constant offset, so no constant samples here).
  std::vector<float> lr;
  for (int i = 0; i < 16000; ++i) {
    lr.push_back(0.4F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000.0)));
    lr.push_back(0.0F);
  }
  auto st = load_audio_file(recording("lr.OPUS", 2, lr));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  EXPECT_EQ(st->channels, 2U);
  EXPECT_EQ(st->sample_rate, 16000U);
  const auto mono = downmix_to_mono(st->samples, 2);
  ASSERT_EQ(mono.size(), st->samples.size() / 2);
  const auto rms = [](const std::vector<float>& v, std::size_t from, std::size_t step) {
    double e = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < v.size(); i += step, ++n) e += v[i] * v[i];
    return std::sqrt(e / static_cast<double>(n));
  };
  EXPECT_NEAR(rms(st->samples, 0, 2), 0.4 / std::sqrt(2.0), 0.04);
  EXPECT_LT(rms(st->samples, 1, 2), 0.02);
  EXPECT_NEAR(rms(mono, 0, 1), 0.2 / std::sqrt(2.0), 0.03);

  // The streaming path gives the same mono samples as the whole file mixed down, from the Opus
  // reader and from the general one.
  for (const fs::path& file : {recording("lr2.opus", 2, lr), at("s16.wav"), at("s16.flac")}) {
    SCOPED_TRACE(file.filename().string());
    auto whole = load_audio_file(file);
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    const auto expected = downmix_to_mono(whole->samples, whole->channels);
    std::vector<float> streamed;
    auto r = decode_file_streaming(file, [&](std::int32_t rate, std::span<const float> chunk) {
      EXPECT_EQ(rate, 16000);
      streamed.insert(streamed.end(), chunk.begin(), chunk.end());
      return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(streamed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(streamed[i], expected[i], 1e-5) << i;
  }
}

// A recording cut off by a killed writer ends after its last whole page, marked as the end
// of the stream, and reads back; a whole one is left alone.
TEST_F(AudioFileTest, ACutOffRecordingIsRepairedAtItsEnd) {
  const fs::path whole = recording("whole.ogg", 2, std::vector<float>(2 * 48000, 0.1F));
  EXPECT_EQ(repaired_ogg_end(whole).value(), std::nullopt);
  const std::string bytes = testing::read_file(whole);
  const auto pages = testing::read_ogg_pages(whole);
  ASSERT_GT(pages.size(), 3U);
  for (std::size_t cut : {std::size_t{100}, std::size_t{1}}) {
    SCOPED_TRACE(cut);
    const fs::path cut_file = at("cut.ogg");
    testing::write_file(cut_file, bytes.substr(0, bytes.size() - cut));
    ASSERT_TRUE(testing::read_ogg_pages(cut_file).empty()) << "not a run of whole pages";
    auto repaired = repaired_ogg_end(cut_file);
    ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
    ASSERT_TRUE(repaired->has_value());
    testing::write_file(cut_file, **repaired);
    const auto kept = testing::read_ogg_pages(cut_file);
    ASSERT_EQ(kept.size(), pages.size() - 1);
    EXPECT_TRUE(kept.back().flags & 0x04) << "the last page ends the stream";
    auto loaded = load_audio_file(cut_file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->channels, 2U);
    EXPECT_GT(loaded->samples.size(), 2U * 16000U) << "all but the last page's audio";
    EXPECT_EQ(repaired_ogg_end(cut_file).value(), std::nullopt) << "repaired once";
  }
  testing::write_file(at("none.ogg"), "OggS but nothing whole");
  EXPECT_FALSE(repaired_ogg_end(at("none.ogg")).has_value());
  testing::write_file(at("empty.ogg"), "");
  EXPECT_FALSE(repaired_ogg_end(at("empty.ogg")).has_value()) << "killed before its first page";
}

// The one-pass mono load gives the whole file mixed down (up to rounding: it mixes before it
// resamples) and the file's own channel count, from the Opus reader and from the general one.
TEST_F(AudioFileTest, MonoLoadIsTheWholeFileMixedDown) {
  std::vector<float> lr;
  for (int i = 0; i < 16000; ++i) {
    lr.push_back(0.4F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000.0)));
    lr.push_back(0.1F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 97.0 * i / 16000.0)));
  }
  const std::vector<float> one(16000, 0.25F);
  for (const fs::path& file : {recording("mono_lr.opus", 2, lr), recording("mono_one.ogg", 1, one), at("s16.wav"),
                               at("tone.mp3"), at("f32.wav"), at("s16.flac")}) {
    SCOPED_TRACE(file.filename().string());
    auto whole = load_audio_file(file);
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    const auto expected = downmix_to_mono(whole->samples, whole->channels);
    auto mono = load_audio_file_mono(file);
    ASSERT_TRUE(mono.has_value()) << mono.error().display();
    EXPECT_EQ(mono->source_channels, whole->channels);
    EXPECT_EQ(mono->sample_rate, 16000U);
    ASSERT_EQ(mono->samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(mono->samples[i], expected[i], 1e-5) << i;
  }
  auto missing = load_audio_file_mono(at("no-such-file.mp3"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), load_audio_file(at("no-such-file.mp3")).error().display());
}

// Rewrites the identification header of a recording (and the page's checksum).
void patch_head(const fs::path& path, std::size_t offset, std::uint8_t value) {
  std::string b = testing::read_file(path);
  const std::size_t header_len = 27 + static_cast<unsigned char>(b[26]);
  b[header_len + offset] = static_cast<char>(value);
  ogg_page page{reinterpret_cast<unsigned char*>(b.data()), static_cast<long>(header_len),
                reinterpret_cast<unsigned char*>(b.data() + header_len), 19};
  ogg_page_checksum_set(&page);
  testing::write_file(path, b);
}

TEST_F(AudioFileTest, ShortFilesAndOddHeaders) {
  // A file shorter than its pre-skip: kept whole by the loader, nothing for the stream.
  const auto short_file = recording("short.ogg", 1, std::vector<float>(100, 0.25F));
  patch_head(short_file, 10, 0xD0);  // pre-skip 0x07D0 = 2000 > the 960 decoded
  patch_head(short_file, 11, 0x07);
  auto a = load_audio_file(short_file);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->samples.size(), 320U);
  auto s = stream(short_file);
  EXPECT_TRUE(s.result.has_value());
  EXPECT_TRUE(s.ms.empty());

  for (std::uint8_t channels : {0, 3, 8}) {
    const auto odd = recording("odd.ogg", 1, std::vector<float>(3200, 0.25F));
    patch_head(odd, 9, channels);
    auto r = stream(odd);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().text(), "Invalid Opus channel count: " + std::to_string(channels));
    EXPECT_FALSE(load_audio_file(odd).has_value());
  }
}

TEST_F(AudioFileTest, BrokenFilesFailCleanly) {
  const std::string flac = testing::read_file(at("s16.flac"));
  testing::write_file(at("cut.flac"), flac.substr(0, 30));
  std::mt19937 rng(7);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  testing::write_file(at("noise.mp3"), noise);
  testing::write_file(at("noise.ogg"), noise);
  testing::write_file(at("empty.ogg"), "");
  const auto png = testing::tiny_png();
  testing::write_file(at("picture.png"), std::string(png.begin(), png.end()));
  for (const char* name : {"cut.flac", "noise.mp3", "noise.ogg", "empty.ogg", "picture.png", "missing.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(load_audio_file(at(name)).has_value());
    EXPECT_FALSE(probe_audio_file(at(name)).has_value());
    EXPECT_FALSE(stream(at(name)).result.has_value());
  }
  EXPECT_EQ(probe_audio_file(at("picture.png")).error().text(), "No supported audio track found");
  EXPECT_EQ(stream(at("empty.ogg")).result.error().text(), "Empty OGG file");
  EXPECT_EQ(stream(at("missing.wav")).result.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvra::audio
