/*
 * Walks the chunks of a RIFF file held whole in memory and turns the first usable data chunk into
 * floats. The fmt chunk has to come before the data, because the channel count and bit depth it
 * leaves behind decide whether the data is taken and how wide a frame is. Any other input, an
 * unreadable file included, ends in nullopt.
 */
#pragma once
// Reads 16-bit PCM WAV files (as festival's text2wave writes them) into mono floats.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace kelvra::testing {

struct WavAudio {
  int sample_rate = 0;
  std::vector<float> samples;  // mono: the first channel
};

inline std::optional<WavAudio> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  WavAudio out;
  int channels = 0, bits = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    // A chunk that claims more bytes than are left ends the walk, so a cut-off recording gives
    // nullopt instead of a shorter one.
    if (body + size > bytes.size()) break;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      channels = u16(body + 2);
      out.sample_rate = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && channels > 0 && bits == 16) {
      // With two channels, 8 bytes make 2 frames, and the samples at offsets 0 and 4 are kept.
      const std::size_t frames = size / (2U * static_cast<unsigned>(channels));
      out.samples.reserve(frames);
      for (std::size_t f = 0; f < frames; ++f)
        out.samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(body + f * 2U * channels))) / 32768.0F);
      return out;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 6.
    at = body + size + (size & 1U);
  }
  return std::nullopt;
}

}  // namespace kelvra::testing
