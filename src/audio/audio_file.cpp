#include "audio/audio_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "audio/opus_calls.hpp"
#include "audio/resampler.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/library_calls.hpp"

namespace kelvra::audio {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAudioFileTarget = "nuvrel_kelvra::audio_file";
// An Opus stream's positions (pre-skip, granule positions) count samples at 48 kHz, whatever
// rate it is decoded at. It is decoded at 16 kHz, the rate every reader hands on: libopus
// band-limits and decimates inside its synthesis, which costs less than decoding at 48 kHz and
// resampling after.
constexpr std::uint32_t kOpusRate = 48000;
constexpr std::uint32_t kOpusDecodeRate = 16000;
constexpr std::size_t kOpusStep = kOpusRate / kOpusDecodeRate;  // 48-kHz samples per decoded one
constexpr int kOpusMaxFrame = 1920;  // 120 ms at 16 kHz, the longest Opus packet
constexpr std::size_t kChunkSeconds = 30;
constexpr std::size_t kReadBlock = 64 * 1024;
// A length a file states is trusted for reserving its result up to this many samples (about
// an hour of stereo at 16 kHz); past that the result grows as it comes.
constexpr double kMostReserved = static_cast<double>(std::size_t{1} << 27);

core::AppError audio_error(std::string text) { return core::AppError::audio(std::move(text)); }
core::AppError file_os_error(int code) { return audio_error(core::IoError::from_errno(code).display()); }

// FFmpeg's libraries are opened on the first use of its readers, not when the program starts:
// with the codec libraries they bring they are some sixty libraries, whose loading and
// symbol binding every start would pay for in time and memory, whether or not a file is ever
// decoded. The calls used here, found in them by name.
#define KELVRA_FFMPEG_CALLS(X) \
  X(av_frame_alloc) \
  X(av_frame_free) \
  X(av_frame_unref) \
  X(av_freep) \
  X(av_get_packed_sample_fmt) \
  X(av_mallocz) \
  X(av_packet_alloc) \
  X(av_packet_free) \
  X(av_packet_get_side_data) \
  X(av_packet_unref) \
  X(av_read_frame) \
  X(av_sample_fmt_is_planar) \
  X(av_strerror) \
  X(avcodec_alloc_context3) \
  X(avcodec_find_decoder) \
  X(avcodec_free_context) \
  X(avcodec_get_name) \
  X(avcodec_open2) \
  X(avcodec_parameters_to_context) \
  X(avcodec_receive_frame) \
  X(avcodec_send_packet) \
  X(avformat_close_input) \
  X(avformat_find_stream_info) \
  X(avformat_open_input)

struct FfmpegCalls : platform::LibraryCalls {
  KELVRA_FFMPEG_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

const FfmpegCalls& ff() {
  static const FfmpegCalls calls = [] {
    FfmpegCalls c;
    // The libraries of the headers' major versions; libavutil comes with them.
    const std::string format = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
    const std::string codec = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
    if (c.open("FFmpeg", {format.c_str(), codec.c_str()})) {
      KELVRA_FFMPEG_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

std::string ff_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(code, text, sizeof text);
  return text;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_ogg_extension(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "ogg" || ext == "opus";
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

core::Result<File> open_file(const fs::path& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return core::fail(file_os_error(errno));
  return f;
}

// Room for a whole file's result. A long one is asked to be backed by huge pages where the
// system offers them on request: written once from start to end, its tens of megabytes would
// otherwise take a page fault per 4 kB, which costs more than the resampling that fills them.
void reserve_result(std::vector<float>& out, std::size_t samples) {
  out.reserve(samples);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t bytes = out.capacity() * sizeof(float);
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// ---------------------------------------------------------------------------------------------
// Ogg packets in file order, whatever logical stream they belong to, each with its stream's
// serial number and, for the last packet of a stream, the end's granule position.
struct OggPacket {
  std::vector<unsigned char> bytes;
  int serial = 0;
  // The granule position of a stream's last packet (the stream's length in samples at 48 kHz,
  // pre-skip included); nothing for every other packet.
  std::optional<std::uint64_t> end_granule;
};

class OggPacketReader {
 public:
  explicit OggPacketReader(File file) : file_(std::move(file)) { libopus().ogg_sync_init(&sync_); }
  ~OggPacketReader() {
    for (auto& [serial, stream] : streams_) libopus().ogg_stream_clear(&stream);
    libopus().ogg_sync_clear(&sync_);
  }
  OggPacketReader(const OggPacketReader&) = delete;
  OggPacketReader& operator=(const OggPacketReader&) = delete;

  // The next packet; nullopt at the end of the file; the system's error text when reading fails.
  core::TextResult<std::optional<OggPacket>> next() {
    while (queue_.empty()) {
      ogg_page page;
      const int got = libopus().ogg_sync_pageout(&sync_, &page);
      if (got < 0) continue;  // bytes skipped to find the next page
      if (got == 0) {
        char* buffer = libopus().ogg_sync_buffer(&sync_, static_cast<long>(kReadBlock));
        const std::size_t n = std::fread(buffer, 1, kReadBlock, file_.get());
        if (n == 0) {
          if (std::ferror(file_.get()) != 0) return std::unexpected(core::IoError::from_errno(errno != 0 ? errno : EIO).display());
          return std::nullopt;
        }
        libopus().ogg_sync_wrote(&sync_, static_cast<long>(n));
        continue;
      }
      const int serial = libopus().ogg_page_serialno(&page);
      auto it = streams_.find(serial);
      if (it == streams_.end()) {
        it = streams_.emplace(serial, ogg_stream_state{}).first;
        libopus().ogg_stream_init(&it->second, serial);
      }
      if (libopus().ogg_stream_pagein(&it->second, &page) != 0) continue;
      ogg_packet packet;
      for (int r; (r = libopus().ogg_stream_packetout(&it->second, &packet)) != 0;) {
        if (r < 0) continue;  // a hole in the data: that packet is lost
        OggPacket& out = queue_.emplace_back();
        out.bytes.assign(packet.packet, packet.packet + packet.bytes);
        out.serial = serial;
        if (packet.e_o_s != 0 && packet.granulepos >= 0) out.end_granule = static_cast<std::uint64_t>(packet.granulepos);
      }
    }
    auto packet = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return packet;
  }

 private:
  File file_;
  ogg_sync_state sync_{};
  std::map<int, ogg_stream_state> streams_;
  std::vector<OggPacket> queue_;
};

// The end of an Opus stream: its last packet decodes whole frames, of which only as many
// samples belong to the audio as the end's granule position says (the encoder pads the last
// frame). Counts the samples per channel decoded for each stream and cuts the last packet's
// surplus, as every conforming decoder does.
class OpusEndTrim {
 public:
  // How many of this packet's `decoded` frames (at the decoding rate) to keep; `kept_48k`
  // gets what they stand for at 48 kHz. A cut inside a decoded frame keeps that frame, as a
  // resampler of the 48-kHz samples would give one output frame for it.
  std::size_t keep_decoded(const OggPacket& packet, std::size_t decoded, std::size_t& kept_48k) {
    kept_48k = keep(packet, decoded * kOpusStep);
    return std::min(decoded, (kept_48k + kOpusStep - 1) / kOpusStep);
  }

 private:
  // How many of this packet's samples per channel at 48 kHz to keep.
  std::size_t keep(const OggPacket& packet, std::size_t frames) {
    std::uint64_t& before = decoded_[packet.serial];
    std::size_t kept = frames;
    if (packet.end_granule) {
      const std::uint64_t room = *packet.end_granule > before ? *packet.end_granule - before : 0;
      kept = static_cast<std::size_t>(std::min<std::uint64_t>(frames, room));
    }
    before += frames;
    return kept;
  }

  std::map<int, std::uint64_t> decoded_;
};

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const { libopus().opus_decoder_destroy(d); }
};
using OpusDecoderPtr = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

core::Result<OpusDecoderPtr> make_opus_decoder(std::uint32_t channels) {
  if (auto r = opus_available(); !r) return core::fail(r.error());
  int err = OPUS_OK;
  OpusDecoderPtr d(libopus().opus_decoder_create(kOpusDecodeRate, channels < 2 ? 1 : 2, &err));
  if (err != OPUS_OK || !d) {
    return core::fail(audio_error(fmt::format("Failed to create Opus decoder: {}", libopus().opus_strerror(err))));
  }
  return d;
}

// Only mono and stereo Opus streams (mapping family 0) are decoded: a header that declares
// more channels would be read with a two-channel decoder and counted with its own count.
core::Result<void> check_opus_channels(std::uint32_t channels) {
  if (channels != 1 && channels != 2) return core::fail(audio_error(fmt::format("Invalid Opus channel count: {}", channels)));
  return {};
}

struct OpusHeader {
  std::uint32_t channels;
  std::uint16_t pre_skip;
  std::uint32_t input_rate;
};

core::Result<std::pair<std::unique_ptr<OggPacketReader>, OpusHeader>> open_opus(const fs::path& path) {
  if (auto r = opus_available(); !r) return core::fail(r.error());
  auto file = open_file(path);
  if (!file) return core::fail(file.error());
  auto reader = std::make_unique<OggPacketReader>(std::move(*file));
  auto first = reader->next();
  if (!first) return core::fail(audio_error(fmt::format("Failed to read OGG packet: {}", first.error())));
  if (!*first) return core::fail(audio_error("Empty OGG file"));
  const auto& p = (*first)->bytes;
  if (p.size() < 19 || std::memcmp(p.data(), "OpusHead", 8) != 0) {
    return core::fail(audio_error("Not an Opus file (missing OpusHead)"));
  }
  OpusHeader h{p[9], static_cast<std::uint16_t>(p[10] | (p[11] << 8)),
               static_cast<std::uint32_t>(p[12]) | (static_cast<std::uint32_t>(p[13]) << 8) |
                   (static_cast<std::uint32_t>(p[14]) << 16) | (static_cast<std::uint32_t>(p[15]) << 24)};
  if (auto c = check_opus_channels(h.channels); !c) return core::fail(c.error());
  return std::pair{std::move(reader), h};
}

// Room for the longest Opus packet; decoding into it once per packet, rather than growing the
// result by that much each time, spares clearing 23 kB per channel for every 20 ms decoded.
class OpusScratch {
 public:
  explicit OpusScratch(std::uint32_t channels)
      : channels_(channels), buffer_(static_cast<std::size_t>(kOpusMaxFrame) * channels) {}

  // Decodes one packet; its samples (empty on an error), and the count per channel or the
  // negative error.
  std::pair<std::span<const float>, int> decode(OpusDecoder* d, std::span<const unsigned char> packet) {
    const int n = libopus().opus_decode_float(d, packet.data(), static_cast<opus_int32>(packet.size()), buffer_.data(),
                                              kOpusMaxFrame, 0);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) * channels_ : 0;
    return {std::span<const float>(buffer_.data(), len), n};
  }

 private:
  std::uint32_t channels_;
  std::vector<float> buffer_;
};

// The whole-file readers' last step: each piece of decoded frames, mixed down first when a
// mono result is wanted (the cubic interpolation is linear in the samples, so this gives what
// resampling every channel and mixing those down would, up to rounding, in one pass and at a
// fraction of the work), goes through the piecewise resampler into the result.
class ResultSink {
 public:
  static core::Result<ResultSink> create(std::uint32_t rate, std::uint32_t channels, bool mono) {
    const bool mix = mono && channels >= 2;
    auto r = PiecewiseCubicResampler::create(rate, 16000, mix ? 1 : channels);
    if (!r) return core::fail(r.error());
    return ResultSink(std::move(*r), channels, mix);
  }
  // The channel count of the result.
  std::uint32_t channels() const { return mix_ ? 1 : channels_; }
  void push(std::span<const float> frames, std::vector<float>& out) {
    if (!mix_) {
      resampler_.push(frames, out);
      return;
    }
    downmix_to_mono(frames, channels_, mixed_);
    resampler_.push(mixed_, out);
  }
  core::Result<void> finish(std::vector<float>& out) { return resampler_.finish(out); }

 private:
  ResultSink(PiecewiseCubicResampler r, std::uint32_t channels, bool mix)
      : resampler_(std::move(r)), channels_(channels), mix_(mix) {}
  PiecewiseCubicResampler resampler_;
  std::uint32_t channels_;
  bool mix_;
  std::vector<float> mixed_;
};

// The buffers of the streaming path, kept from one chunk to the next: a fresh buffer per chunk
// costs more in the first writes to its pages than the resampling itself.
struct ChunkBuffers {
  std::vector<float> resampled;
  std::vector<float> mono;
};

// Mixes a chunk down to mono, resamples it and hands it to the decoder: false when it takes no
// more. The cubic interpolation is linear in the samples, so mixing down first gives what
// resampling every channel and mixing those down would (up to rounding), at a fraction of
// the work.
core::Result<bool> send_chunk(std::span<const float> chunk, std::uint32_t channels, std::uint32_t rate,
                              const AcceptChunk& decoder, ChunkBuffers& buffers) {
  std::span<const float> mono = chunk;
  if (channels >= 2) {
    downmix_to_mono(chunk, channels, buffers.mono);
    mono = buffers.mono;
  }
  if (auto r = resample_cubic_interleaved(mono, 1, rate, 16000, buffers.resampled); !r) return core::fail(r.error());
  return decoder(16000, buffers.resampled);
}

// Calls fn with every whole page (checksum verified) in the bytes, in order; bytes before the
// first page boundary are skipped.
template <class Fn>
void for_each_ogg_page(std::span<const unsigned char> bytes, Fn&& fn) {
  ogg_sync_state sync;
  libopus().ogg_sync_init(&sync);
  char* buffer = libopus().ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  libopus().ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_page page;
  for (int got; (got = libopus().ogg_sync_pageout(&sync, &page)) != 0;) {
    if (got > 0) fn(page);
  }
  libopus().ogg_sync_clear(&sync);
}

// The granule position of the last page of the file's first logical stream, read from the
// file's tail: the stream's length in 48-kHz samples, pre-skip included. Nothing when the tail
// holds no such page (a chained or damaged file: the caller only loses its size hint).
std::optional<std::uint64_t> last_granule(const fs::path& path) {
  constexpr long kTail = 64 * 1024;
  if (!opus_available()) return std::nullopt;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  auto read_at = [&](long from, std::size_t length) -> std::optional<std::vector<unsigned char>> {
    std::vector<unsigned char> bytes(length);
    if (std::fseek(f.get(), from, SEEK_SET) != 0 || std::fread(bytes.data(), 1, length, f.get()) != length) {
      return std::nullopt;
    }
    return bytes;
  };
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(f.get());
  if (size <= 0) return std::nullopt;
  const auto head = read_at(0, static_cast<std::size_t>(std::min(size, kTail)));
  if (!head) return std::nullopt;
  std::optional<int> serial;
  for_each_ogg_page(*head, [&](ogg_page& page) {
    if (!serial) serial = libopus().ogg_page_serialno(&page);
  });
  if (!serial) return std::nullopt;
  const long from = std::max(0L, size - kTail);
  const auto tail = read_at(from, static_cast<std::size_t>(size - from));
  if (!tail) return std::nullopt;
  std::optional<std::uint64_t> last;
  for_each_ogg_page(*tail, [&](ogg_page& page) {
    const ogg_int64_t granule = libopus().ogg_page_granulepos(&page);
    if (libopus().ogg_page_serialno(&page) == *serial && granule >= 0) last = static_cast<std::uint64_t>(granule);
  });
  return last;
}

core::Result<DecodedAudio> load_ogg_opus(const fs::path& path, bool mono, std::uint32_t& source_channels) {
  auto opened = open_opus(path);
  if (!opened) return core::fail(opened.error());
  auto& [reader, h] = *opened;
  core::log_info(kAudioFileTarget, "[OPUS_DECODE] Opus header: {} channels, pre_skip={}, orig_rate={}", h.channels, h.pre_skip,
                 h.input_rate);
  auto decoder = make_opus_decoder(h.channels);
  if (!decoder) return core::fail(decoder.error());
  if (auto comment = reader->next(); !comment) {
    return core::fail(audio_error(fmt::format("Failed to read comment packet: {}", comment.error())));
  }
  source_channels = h.channels;
  auto resampler = ResultSink::create(kOpusDecodeRate, h.channels, mono);
  if (!resampler) return core::fail(resampler.error());
  OpusScratch scratch(h.channels);
  OpusEndTrim end_trim;
  const std::size_t skip = static_cast<std::size_t>(h.pre_skip / kOpusStep) * h.channels;
  const std::size_t skip_48k = static_cast<std::size_t>(h.pre_skip) * h.channels;
  // The samples go into the result as they come. The first pre-skip of them wait until the
  // file proves longer than that: a file no longer than its pre-skip is kept whole.
  std::vector<float> head;
  bool past_skip = skip == 0;
  std::size_t total = 0;
  std::size_t total_48k = 0;  // what the log counts: samples at 48 kHz
  DecodedAudio out{{}, resampler->channels(), 16000};
  // Room for the whole result at once, from the stream's stated length: grown by doubling
  // instead, the result is copied several times and takes up to twice its size.
  if (const auto granule = last_granule(path)) {
    const double frames = static_cast<double>(*granule) / 3.0 + 16000.0;  // a second to spare
    const double wanted = frames * out.channels;
    if (wanted <= kMostReserved) reserve_result(out.samples, static_cast<std::size_t>(wanted));
  }
  while (true) {
    auto packet = reader->next();
    // A read failure in the middle is not the end of the file: a shortened result would pass
    // for the whole recording.
    if (!packet) return core::fail(audio_error(fmt::format("Failed to read OGG packet: {}", packet.error())));
    if (!*packet) break;
    const auto& p = (*packet)->bytes;
    if (p.empty()) continue;
    if (p.size() > static_cast<std::size_t>(INT_MAX)) {
      core::log_info(kAudioFileTarget, "[OPUS_DECODE] Packet wrap error: {}", "packet too large");
      continue;
    }
    const auto [whole, n] = scratch.decode(decoder->get(), p);
    if (n < 0) core::log_info(kAudioFileTarget, "[OPUS_DECODE] Skipping bad packet: {}", libopus().opus_strerror(n));
    std::size_t kept_48k = 0;
    const auto decoded = whole.first(end_trim.keep_decoded(**packet, whole.size() / h.channels, kept_48k) * h.channels);
    total += decoded.size();
    total_48k += kept_48k * h.channels;
    if (past_skip) {
      resampler->push(decoded, out.samples);
      continue;
    }
    head.insert(head.end(), decoded.begin(), decoded.end());
    if (head.size() > skip) {
      resampler->push(std::span<const float>(head).subspan(skip), out.samples);
      head = {};
      past_skip = true;
    }
  }
  if (total > skip) {
    total_48k -= std::min(skip_48k, total_48k);
    core::log_info(kAudioFileTarget, "[OPUS_DECODE] Stripped {} pre-skip samples ({:.1f}ms at 48kHz)", skip_48k,
                   h.pre_skip / 48.0);
  } else {
    resampler->push(head, out.samples);
  }
  core::log_info(kAudioFileTarget, "[OPUS_DECODE] Decoded {} total samples ({} channels, {:.1f}s at 48kHz)", total_48k,
                 h.channels, static_cast<double>(total_48k) / (h.channels * 48000.0));
  if (auto r = resampler->finish(out.samples); !r) return core::fail(r.error());
  return out;
}

core::Result<void> stream_ogg_opus(const fs::path& path, const AcceptChunk& target) {
  auto opened = open_opus(path);
  if (!opened) return core::fail(opened.error());
  auto& [reader, h] = *opened;
  auto decoder = make_opus_decoder(h.channels);
  if (!decoder) return core::fail(decoder.error());
  (void)reader->next();  // the comment header, whatever it holds
  const std::size_t chunk_len = kChunkSeconds * kOpusDecodeRate * h.channels;
  std::size_t to_skip = static_cast<std::size_t>(h.pre_skip / kOpusStep) * h.channels;
  std::size_t total = 0;  // what the log counts: samples at 48 kHz
  OpusScratch scratch(h.channels);
  OpusEndTrim end_trim;
  ChunkBuffers buffers;
  std::vector<float> chunk;
  chunk.reserve(chunk_len + static_cast<std::size_t>(kOpusMaxFrame) * h.channels);
  while (true) {
    auto packet = reader->next();
    if (!packet) return core::fail(audio_error(fmt::format("Failed to read OGG packet: {}", packet.error())));
    if (!*packet) break;
    const auto& p = (*packet)->bytes;
    if (p.empty() || p.size() > static_cast<std::size_t>(INT_MAX)) continue;
    const auto [whole, n] = scratch.decode(decoder->get(), p);
    if (n < 0) continue;
    std::size_t kept_48k = 0;
    const auto decoded = whole.first(end_trim.keep_decoded(**packet, whole.size() / h.channels, kept_48k) * h.channels);
    total += kept_48k * h.channels;
    const std::size_t skipped = std::min(to_skip, decoded.size());
    to_skip -= skipped;
    chunk.insert(chunk.end(), decoded.begin() + static_cast<std::ptrdiff_t>(skipped), decoded.end());
    if (chunk.size() >= chunk_len) {
      auto go_on = send_chunk(chunk, h.channels, kOpusDecodeRate, target, buffers);
      if (!go_on) return core::fail(go_on.error());
      if (!*go_on) return {};
      chunk.clear();
    }
  }
  if (!chunk.empty()) {
    auto go_on = send_chunk(chunk, h.channels, kOpusDecodeRate, target, buffers);
    if (!go_on) return core::fail(go_on.error());
  }
  core::log_info(kAudioFileTarget, "[OPUS_DECODE] Streamed {} total samples incrementally", total);
  return {};
}

// ---------------------------------------------------------------------------------------------
// FFmpeg.

struct FormatCloser {
  void operator()(AVFormatContext* f) const { ff().avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct Track {
  int index = -1;
  AVStream* stream = nullptr;
  std::uint32_t channels = 1;
  std::uint32_t rate = 48000;
};

struct Container {
  FormatPtr format;
  Track track;
};

core::Result<Container> open_container(const fs::path& path) {
  if (!ff().error.empty()) {
    return core::fail(audio_error(ff().unavailable()));
  }
  // The system's own text when the file cannot be opened at all.
  if (auto f = open_file(path); !f) return core::fail(f.error());
  AVFormatContext* raw = nullptr;
  if (const int r = ff().avformat_open_input(&raw, path.c_str(), nullptr, nullptr); r < 0) {
    return core::fail(audio_error(ff_error(r)));
  }
  FormatPtr format(raw);
  if (const int r = ff().avformat_find_stream_info(format.get(), nullptr); r < 0) return core::fail(audio_error(ff_error(r)));
  Track t;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      t.index = static_cast<int>(i);
      t.stream = format->streams[i];
      t.channels = par->ch_layout.nb_channels > 0 ? static_cast<std::uint32_t>(par->ch_layout.nb_channels) : 1;
      t.rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 48000;
      break;
    }
  }
  if (t.index < 0) return core::fail(audio_error("No supported audio track found"));
  return Container{std::move(format), t};
}

core::Result<CodecPtr> open_codec(const Track& t, const AVCodec* codec, std::span<const std::uint8_t> extradata = {}) {
  CodecPtr cc(ff().avcodec_alloc_context3(codec));
  if (!cc) return core::fail(audio_error("Failed to create decoder: out of memory"));
  if (const int r = ff().avcodec_parameters_to_context(cc.get(), t.stream->codecpar); r < 0) {
    return core::fail(audio_error(fmt::format("Failed to create decoder: {}", ff_error(r))));
  }
  if (!extradata.empty()) {
    ff().av_freep(&cc->extradata);
    cc->extradata = static_cast<std::uint8_t*>(ff().av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (cc->extradata == nullptr) return core::fail(audio_error("Failed to create decoder: out of memory"));
    std::memcpy(cc->extradata, extradata.data(), extradata.size());
    cc->extradata_size = static_cast<int>(extradata.size());
  }
  cc->pkt_timebase = t.stream->time_base;
  if (const int r = ff().avcodec_open2(cc.get(), codec, nullptr); r < 0) {
    return core::fail(audio_error(fmt::format("Failed to create decoder: {}", ff_error(r))));
  }
  return cc;
}

// Appends the frame as floats, interleaved, with the track's channel count (a channel the
// frame lacks is silent); or, with `mix`, mixed down to mono in the same pass, as
// downmix_to_mono mixes them (the channels summed in order, then divided by their count).
// Formats outside the table add nothing.
void append_frame(const AVFrame& f, std::uint32_t channels, bool mix, std::vector<float>& out) {
  const auto fmt_id = static_cast<AVSampleFormat>(f.format);
  const bool planar = ff().av_sample_fmt_is_planar(fmt_id) != 0;
  const AVSampleFormat packed = ff().av_get_packed_sample_fmt(fmt_id);
  if (packed != AV_SAMPLE_FMT_U8 && packed != AV_SAMPLE_FMT_S16 && packed != AV_SAMPLE_FMT_S32 &&
      packed != AV_SAMPLE_FMT_FLT && packed != AV_SAMPLE_FMT_DBL) {
    return;
  }
  const int fc = f.ch_layout.nb_channels > 0 ? f.ch_layout.nb_channels : 1;
  const std::size_t at = out.size();
  const auto n = static_cast<std::size_t>(f.nb_samples);
  out.resize(at + n * (mix ? 1 : channels), 0.0F);
  float* dst = out.data() + at;
  // One pass per channel, the format decided once per channel rather than once per sample.
  auto copy = [&](std::uint32_t c, auto read) {
    const std::size_t plane = planar ? c : 0;
    const std::size_t step = planar ? 1 : static_cast<std::size_t>(fc);
    const std::size_t first = planar ? 0 : c;
    const std::uint8_t* data = f.extended_data[plane];
    if (mix) {
      for (std::size_t i = 0; i < n; ++i) dst[i] += read(data, first + i * step);
    } else {
      for (std::size_t i = 0; i < n; ++i) dst[i * channels + c] = read(data, first + i * step);
    }
  };
  for (std::uint32_t c = 0; c < channels && static_cast<int>(c) < fc; ++c) {
    switch (packed) {
      case AV_SAMPLE_FMT_U8:
        copy(c, [](const std::uint8_t* d, std::size_t k) { return static_cast<float>(d[k]) / 128.0F - 1.0F; });
        break;
      case AV_SAMPLE_FMT_S16:
        copy(c, [](const std::uint8_t* d, std::size_t k) {
          return static_cast<float>(reinterpret_cast<const std::int16_t*>(d)[k]) / 32768.0F;
        });
        break;
      case AV_SAMPLE_FMT_S32:
        copy(c, [](const std::uint8_t* d, std::size_t k) {
          return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(d)[k]) / 2147483648.0);
        });
        break;
      case AV_SAMPLE_FMT_FLT:
        copy(c, [](const std::uint8_t* d, std::size_t k) { return reinterpret_cast<const float*>(d)[k]; });
        break;
      default:
        copy(c, [](const std::uint8_t* d, std::size_t k) {
          return static_cast<float>(reinterpret_cast<const double*>(d)[k]);
        });
        break;
    }
  }
  if (mix) {
    const auto count = static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i) dst[i] /= count;
  }
}

// Reads and decodes the audio track; sink gets the growing sample buffer after every packet
// and answers false to stop. The samples are mixed down to mono as they are converted when
// `mix`. The chained-stream reset is logged when log_resets.
template <class Sink>
core::Result<void> run_decoder(Container& in, CodecPtr cc, const AVCodec* codec, bool log_resets, bool mix, Sink&& sink,
                               std::vector<float>& samples) {
  PacketPtr pkt(ff().av_packet_alloc());
  FramePtr frame(ff().av_frame_alloc());
  if (!pkt || !frame) return core::fail(audio_error("Error decoding: out of memory"));
  auto receive = [&]() -> core::Result<void> {
    while (true) {
      const int r = ff().avcodec_receive_frame(cc.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || r == AVERROR_INVALIDDATA) return {};
      if (r < 0) return core::fail(audio_error(fmt::format("Error decoding: {}", ff_error(r))));
      append_frame(*frame, in.track.channels, mix, samples);
      ff().av_frame_unref(frame.get());
    }
  };
  while (true) {
    const int r = ff().av_read_frame(in.format.get(), pkt.get());
    if (r == AVERROR_EOF) break;
    // Any other failure, input/output ones included, is reported: taken as the end, it would
    // pass a shortened file off as the whole one.
    if (r < 0) return core::fail(audio_error(fmt::format("Error reading packet: {}", ff_error(r))));
    if (pkt->stream_index != in.track.index) {
      ff().av_packet_unref(pkt.get());
      continue;
    }
    std::size_t extra_size = 0;
    if (const std::uint8_t* extra = ff().av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &extra_size);
        extra != nullptr && extra_size > 0) {
      // A new chained stream: a decoder of its own headers.
      if (log_resets) core::log_info(kAudioFileTarget, "[AUDIO_FILE] Resetting the decoder for a chained stream");
      auto fresh = open_codec(in.track, codec, {extra, extra_size});
      if (!fresh) return core::fail(fresh.error());
      cc = std::move(*fresh);
    }
    int s = ff().avcodec_send_packet(cc.get(), pkt.get());
    if (s == AVERROR(EAGAIN)) {
      if (auto rr = receive(); !rr) return rr;
      s = ff().avcodec_send_packet(cc.get(), pkt.get());
    }
    ff().av_packet_unref(pkt.get());
    if (s == AVERROR_INVALIDDATA) continue;  // that packet is skipped
    if (s < 0) return core::fail(audio_error(fmt::format("Error decoding: {}", ff_error(s))));
    if (auto rr = receive(); !rr) return rr;
    auto go_on = sink(false);
    if (!go_on) return core::fail(go_on.error());
    if (!*go_on) return {};
  }
  ff().avcodec_send_packet(cc.get(), nullptr);
  if (auto rr = receive(); !rr) return rr;
  auto go_on = sink(true);
  if (!go_on) return core::fail(go_on.error());
  return {};
}

core::Result<DecodedAudio> opus_fallback(const fs::path& path, Container& in, bool mono) {
  core::log_info(kAudioFileTarget, "[AUDIO] The decoder does not support the track of {}; trying the Opus fall-back", path.string());
  if (auto c = check_opus_channels(in.track.channels); !c) return core::fail(c.error());
  auto decoder = make_opus_decoder(in.track.channels);
  if (!decoder) return core::fail(decoder.error());
  PacketPtr pkt(ff().av_packet_alloc());
  OpusScratch scratch(in.track.channels);
  std::vector<float> samples;
  while (true) {
    const int r = ff().av_read_frame(in.format.get(), pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return core::fail(audio_error(fmt::format("Error reading packet: {}", ff_error(r))));
    if (pkt->stream_index == in.track.index && pkt->size > 0) {
      const auto [decoded, n] = scratch.decode(decoder->get(), {pkt->data, static_cast<std::size_t>(pkt->size)});
      samples.insert(samples.end(), decoded.begin(), decoded.end());
      if (n < 0) core::log_info(kAudioFileTarget, "[AUDIO] Skipping bad Opus packet: {}", libopus().opus_strerror(n));
    }
    ff().av_packet_unref(pkt.get());
  }
  const std::size_t samples_48k = samples.size() * kOpusStep;
  core::log_info(kAudioFileTarget, "[AUDIO] Opus fallback decoded {} samples ({} channels, {:.1f}s at 48kHz)", samples_48k,
                 in.track.channels, static_cast<double>(samples_48k) / (in.track.channels * 48000.0));
  if (mono && in.track.channels >= 2) {
    return resample_to_16k(downmix_to_mono(std::move(samples), in.track.channels), 1, kOpusDecodeRate);
  }
  return resample_to_16k(std::move(samples), in.track.channels, kOpusDecodeRate);
}

core::AppError unsupported_codec(const Track& t) {
  return audio_error(fmt::format("Failed to create decoder: unsupported codec {}", ff().avcodec_get_name(t.stream->codecpar->codec_id)));
}

// Room for the result at 16 kHz when the container states the duration: grown by doubling
// instead, a long file's result is copied several times and takes twice the memory at the end.
// A stated length beyond about an hour of stereo is not trusted that far.
void reserve_for_duration(const Container& in, std::uint32_t channels, std::vector<float>& out) {
  const AVStream* st = in.track.stream;
  double secs = 0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    secs = static_cast<double>(st->duration) * av_q2d(st->time_base);
  } else if (in.format->duration != AV_NOPTS_VALUE && in.format->duration > 0) {
    secs = static_cast<double>(in.format->duration) / AV_TIME_BASE;
  }
  // A second more than stated, for the rounding and a decoder's extra samples.
  const double wanted = (secs + 1.0) * 16000.0 * channels;
  if (secs > 0 && wanted <= kMostReserved) reserve_result(out, static_cast<std::size_t>(wanted));
}

core::Result<DecodedAudio> load_general(const fs::path& path, bool mono, std::uint32_t& source_channels) {
  auto in = open_container(path);
  if (!in) return core::fail(in.error());
  source_channels = in->track.channels;
  const AVCodec* codec = ff().avcodec_find_decoder(in->track.stream->codecpar->codec_id);
  if (codec == nullptr) {
    // Only an Opus track may be decoded as Opus; any other codec without a decoder is refused.
    if (in->track.stream->codecpar->codec_id == AV_CODEC_ID_OPUS) return opus_fallback(path, *in, mono);
    return core::fail(unsupported_codec(in->track));
  }
  auto cc = open_codec(in->track, codec);
  if (!cc) return core::fail(cc.error());
  // Each packet's samples are resampled as they come, so the file is never held at its own
  // rate, which for a long file is several hundred megabytes written once and thrown away.
  // A mono result is mixed down as the samples are converted, in the same pass.
  const bool mix = mono && in->track.channels >= 2;
  auto resampler = ResultSink::create(in->track.rate, mix ? 1 : in->track.channels, mono);
  if (!resampler) return core::fail(resampler.error());
  DecodedAudio out{{}, resampler->channels(), 16000};
  reserve_for_duration(*in, out.channels, out.samples);
  std::vector<float> samples;
  auto sink = [&](bool) -> core::Result<bool> {
    resampler->push(samples, out.samples);
    samples.clear();
    return true;
  };
  if (auto r = run_decoder(*in, std::move(*cc), codec, true, mix, sink, samples); !r) return core::fail(r.error());
  if (auto r = resampler->finish(out.samples); !r) return core::fail(r.error());
  return out;
}

core::Result<void> stream_general(const fs::path& path, const AcceptChunk& target) {
  auto in = open_container(path);
  if (!in) return core::fail(in.error());
  const AVCodec* codec = ff().avcodec_find_decoder(in->track.stream->codecpar->codec_id);
  if (codec == nullptr) return core::fail(unsupported_codec(in->track));
  auto cc = open_codec(in->track, codec);
  if (!cc) return core::fail(cc.error());
  // The chunks are mixed down to mono as they are converted.
  const std::size_t chunk_len = kChunkSeconds * in->track.rate;
  std::vector<float> samples;
  samples.reserve(chunk_len);
  ChunkBuffers buffers;
  const Track track = in->track;
  auto sink = [&](bool final) -> core::Result<bool> {
    if (samples.empty() || (!final && samples.size() < chunk_len)) return true;
    auto go_on = send_chunk(samples, 1, track.rate, target, buffers);
    samples.clear();
    return go_on;
  };
  return run_decoder(*in, std::move(*cc), codec, false, track.channels >= 2, sink, samples);
}

}  // namespace

core::Result<AudioFileInfo> probe_audio_file(const fs::path& path) {
  auto in = open_container(path);
  if (!in) return core::fail(in.error());
  AudioFileInfo info{std::nullopt, in->track.channels, in->track.rate};
  const AVStream* st = in->track.stream;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    info.duration_secs = static_cast<double>(st->duration) * av_q2d(st->time_base);
  } else if (st->time_base.den != 0) {
    PacketPtr pkt(ff().av_packet_alloc());
    std::int64_t last_end = 0;
    while (ff().av_read_frame(in->format.get(), pkt.get()) >= 0) {
      if (pkt->stream_index == in->track.index && pkt->pts != AV_NOPTS_VALUE) {
        last_end = std::max(last_end, pkt->pts + pkt->duration);
      }
      ff().av_packet_unref(pkt.get());
    }
    if (last_end > 0) info.duration_secs = static_cast<double>(st->time_base.num) * static_cast<double>(last_end) / st->time_base.den;
  }
  return info;
}

core::Result<DecodedAudio> load_audio_file(const fs::path& path) {
  std::uint32_t channels = 0;
  if (is_ogg_extension(path)) {
    if (auto opus = load_ogg_opus(path, false, channels)) return opus;
  }
  return load_general(path, false, channels);
}

core::Result<MonoAudio> load_audio_file_mono(const fs::path& path) {
  std::uint32_t channels = 1;
  auto decoded = [&]() -> core::Result<DecodedAudio> {
    if (is_ogg_extension(path)) {
      if (auto opus = load_ogg_opus(path, true, channels)) return opus;
    }
    return load_general(path, true, channels);
  }();
  if (!decoded) return core::fail(decoded.error());
  return MonoAudio{std::move(decoded->samples), std::max<std::uint32_t>(channels, 1), decoded->sample_rate};
}

core::Result<void> decode_file_streaming(const fs::path& path, const AcceptChunk& decoder) {
  if (is_ogg_extension(path)) return stream_ogg_opus(path, decoder);
  return stream_general(path, decoder);
}

core::Result<std::optional<std::string>> repaired_ogg_end(const fs::path& path) {
  if (auto ok = opus_available(); !ok) return core::fail(ok.error());
  std::string bytes;
  {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return core::fail(core::AppError::io(core::IoError::last_os_error()));
    char block[64 * 1024];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, f.get())) > 0;) bytes.append(block, n);
    if (std::ferror(f.get())) return core::fail(core::AppError::io(core::IoError::from_errno(EIO)));
  }
  // A file the writer never reached holds no page (and gives the sync state no buffer).
  if (bytes.empty()) return core::fail(audio_error("No whole Ogg page in " + path.string()));
  // The whole file in one buffer of the sync state: each page's place in it is its offset in
  // the file.
  ogg_sync_state sync;
  libopus().ogg_sync_init(&sync);
  char* buffer = libopus().ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  libopus().ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::optional<std::size_t> last_start;
  std::size_t last_end = 0;
  ogg_page page;
  for (int got; (got = libopus().ogg_sync_pageout(&sync, &page)) != 0;) {
    if (got < 0) continue;
    last_start = static_cast<std::size_t>(reinterpret_cast<char*>(page.header) - buffer);
    last_end = static_cast<std::size_t>(reinterpret_cast<char*>(page.body) - buffer) + static_cast<std::size_t>(page.body_len);
  }
  libopus().ogg_sync_clear(&sync);
  if (!last_start) return core::fail(audio_error("No whole Ogg page in " + path.string()));
  constexpr unsigned char kEndOfStream = 0x04;
  const bool marked = (static_cast<unsigned char>(bytes[*last_start + 5]) & kEndOfStream) != 0;
  if (marked && last_end == bytes.size()) return std::optional<std::string>();
  bytes.resize(last_end);
  bytes[*last_start + 5] = static_cast<char>(static_cast<unsigned char>(bytes[*last_start + 5]) | kEndOfStream);
  ogg_page last{};
  last.header = reinterpret_cast<unsigned char*>(bytes.data() + *last_start);
  last.header_len = 27 + static_cast<unsigned char>(bytes[*last_start + 26]);
  last.body = last.header + last.header_len;
  last.body_len = static_cast<long>(last_end - *last_start) - last.header_len;
  libopus().ogg_page_checksum_set(&last);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kelvra::audio
