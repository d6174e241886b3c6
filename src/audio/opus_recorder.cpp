/*
 * Encodes interleaved float samples with Opus and writes them as an Ogg stream, calling both
 * libraries through a table opened at run time. create opens the file, prepares the encoder and
 * any resamplers, and writes the headers. write_samples collects samples in a pending buffer and
 * turns each full frame into a packet, and every tenth packet closes a page. finish pads a partial
 * frame, marks the end of the stream and closes the file. All resources belong to State, whose
 * path stays in a process-wide list for as long as it lives.
 */
#include "audio/opus_recorder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "audio/opus_calls.hpp"
#include "audio/resampler.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"

namespace kelvra::audio {

namespace {

constexpr std::string_view kTarget = "nuvrel_kelvra::audio_recording";
constexpr int kMaxPacketBytes = 4000;
constexpr std::size_t kWriteBuffer = 8192;
// Frames of samples the waiting buffer keeps room for between calls (a second of audio).
constexpr std::size_t kPendingKeptFrames = 50;
constexpr std::string_view kVendor = "TolvaVoiceKelvra";

core::AppError os_error(int code) { return core::AppError::audio(core::IoError::from_errno(code).display()); }

// A listed rate is kept, so 16000 stays 16000, while 44100 becomes 48000 and needs resampling.
// 48000 itself takes the default branch and comes back unchanged, so it gets no resampler.
std::uint32_t encoder_rate_for(std::uint32_t rate) {
  switch (rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
      return rate;
    default:
      return 48000;
  }
}

// Writes the lowest byte first: 312 (0x0138) in two bytes becomes 0x38, 0x01.
void put_le(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
}

// The files this process's recorders have open, so that nothing else here takes one for a
// recording somebody left behind.
struct OpenFiles {
  std::mutex lock;
  // A multiset, because two recorders may hold the same path and each adds its own entry.
  std::multiset<std::filesystem::path> paths;
};
OpenFiles& open_files() {
  static OpenFiles files;
  return files;
}

// Brings different spellings of one path to the same key, so the list and is_open must both go
// through it. The weak form accepts a path whose last parts do not exist; on an error the path is
// only tidied as text.
std::filesystem::path comparable(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

struct OpusRecorder::State {
  std::FILE* file = nullptr;
  // Listed among the open files from the file's opening to the recorder's end.
  std::filesystem::path open_path;
  // The stdio buffer of the file, so it must neither be resized nor freed while the file is open.
  std::vector<char> file_buffer;
  ogg_stream_state ogg{};
  bool ogg_ready = false;
  OpusEncoder* encoder = nullptr;
  // Interleaved samples at the encoder's rate, waiting to fill a frame.
  std::vector<float> pending;
  // One per channel, only when the caller's rate is not one Opus takes.
  std::vector<StatefulResampler> resamplers;
  // Counts audio packets only; the two header packets are not included.
  std::uint64_t packets = 0;
  // Samples per channel, so a whole frame takes frame_size * channels floats.
  std::uint32_t frame_size = 0;
  std::uint32_t channels = 1;
  std::uint32_t serial = 0;
  std::uint32_t encoder_rate = 0;
  // The last page written, and where: the end-of-stream flag is set on it afterwards when
  // the stream ends with no packet pending.
  std::vector<unsigned char> last_header, last_body;
  // Negative until a first page has been written in full.
  long last_offset = -1;

  // Also cleans up after a create that fails halfway, which is why each resource is tested before
  // it is released.
  ~State() {
    if (encoder != nullptr) libopus().opus_encoder_destroy(encoder);
    if (ogg_ready) libopus().ogg_stream_clear(&ogg);
    if (file != nullptr) std::fclose(file);
    if (!open_path.empty()) {
      std::scoped_lock held(open_files().lock);
      // Erases through the iterator to remove one entry; erasing by value would also remove that
      // of another recorder on the same path.
      if (auto it = open_files().paths.find(open_path); it != open_files().paths.end()) open_files().paths.erase(it);
    }
  }

  core::Result<void> write_page(const ogg_page& page) {
    // Taken before the write, since finish may have to come back to the start of this page.
    const long offset = std::ftell(file);
    if (std::fwrite(page.header, 1, static_cast<std::size_t>(page.header_len), file) !=
            static_cast<std::size_t>(page.header_len) ||
        std::fwrite(page.body, 1, static_cast<std::size_t>(page.body_len), file) !=
            static_cast<std::size_t>(page.body_len)) {
      return core::fail(os_error(errno != 0 ? errno : EIO));
    }
    last_offset = offset;
    // Copied, because the page points into memory of the Ogg stream that later calls reuse.
    last_header.assign(page.header, page.header + page.header_len);
    last_body.assign(page.body, page.body + page.body_len);
    return {};
  }

  // Ends the open page (all packets handed over so far) and writes it.
  core::Result<void> flush_pages() {
    ogg_page page;
    // A fill limit above any page size: the page ends where we say, never by size.
    while (libopus().ogg_stream_flush_fill(&ogg, &page, 1 << 30) != 0) {
      if (auto w = write_page(page); !w) return w;
    }
    return {};
  }

  core::Result<void> submit(std::span<unsigned char> bytes, std::uint64_t granule, bool bos, bool eos) {
    ogg_packet packet{};
    packet.packet = bytes.data();
    packet.bytes = static_cast<long>(bytes.size());
    packet.b_o_s = bos ? 1 : 0;
    packet.e_o_s = eos ? 1 : 0;
    packet.granulepos = static_cast<ogg_int64_t>(granule);
    // The headers are packets 0 and 1 and add_packet has already raised the count, so the first
    // audio packet gets number 2.
    packet.packetno = static_cast<ogg_int64_t>(packets + 1);
    // libogg copies the packet's bytes, so the caller's buffer may go away after this call.
    if (libopus().ogg_stream_packetin(&ogg, &packet) != 0) {
      return core::fail(core::AppError::audio("Ogg packet rejected"));
    }
    return {};
  }

  core::Result<std::vector<unsigned char>> encode_frame(const float* frame) {
    std::vector<unsigned char> out(kMaxPacketBytes);
    const opus_int32 n =
        libopus().opus_encode_float(encoder, frame, static_cast<int>(frame_size), out.data(), kMaxPacketBytes);
    if (n < 0) {
      return core::fail(core::AppError::audio(fmt::format("Opus encode error: {}", libopus().opus_strerror(n))));
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  core::Result<void> add_packet(std::vector<unsigned char>& bytes, bool eos) {
    ++packets;
    // The granule position is the one at the packet's end: 960 for the first packet, 9600 for the
    // tenth, after which the page is flushed.
    if (auto s = submit(bytes, packets * kGranulePerPacket, false, eos); !s) return s;
    if (eos || packets % kPacketsPerPage == 0) return flush_pages();
    return {};
  }

  void append(std::span<const float> interleaved) {
    if (resamplers.empty()) {
      pending.insert(pending.end(), interleaved.begin(), interleaved.end());
      return;
    }
    // Counts whole frames only: seven samples on two channels give three frames, and the last
    // sample is left out.
    const std::size_t frames = interleaved.size() / channels;
    std::vector<std::vector<float>> per_channel(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::vector<float> in(frames);
      // Picks one channel out of the interleaved input: with two channels, channel 1 is read from
      // positions 1, 3, 5 and so on. Each resampler carries state between calls, so it must always
      // be fed the same channel.
      for (std::size_t i = 0; i < frames; ++i) in[i] = interleaved[i * channels + c];
      per_channel[c] = resamplers[c].process(in);
    }
    // The resamplers share the same rates and receive equal amounts, so the first channel's length
    // serves for all of them.
    const std::size_t out_frames = per_channel[0].size();
    for (std::size_t i = 0; i < out_frames; ++i) {
      for (std::uint32_t c = 0; c < channels; ++c) pending.push_back(per_channel[c][i]);
    }
  }
};

OpusRecorder::OpusRecorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpusRecorder::OpusRecorder(OpusRecorder&&) noexcept = default;
OpusRecorder& OpusRecorder::operator=(OpusRecorder&&) noexcept = default;
OpusRecorder::~OpusRecorder() {
  // state_ is null after a move or a finish, and then there is nothing to flush.
  if (state_ && state_->file != nullptr) std::fflush(state_->file);
}

core::Result<OpusRecorder> OpusRecorder::create(const std::filesystem::path& path, std::uint32_t channels,
                                                std::uint32_t sample_rate) {
  // This and the library check come before fopen, which truncates: a refused call leaves an
  // existing file as it was.
  if (channels != 1 && channels != 2) {
    return core::fail(core::AppError::audio(fmt::format("Unsupported channel count for recording: {}", channels)));
  }
  if (auto r = opus_available(); !r) return core::fail(r.error());
  auto s = std::make_unique<State>();
  s->file = std::fopen(path.c_str(), "wb");
  if (s->file == nullptr) return core::fail(os_error(errno));
  // Worked out after the file is opened, so that it exists and its whole path can be resolved.
  s->open_path = comparable(path);
  {
    std::scoped_lock held(open_files().lock);
    open_files().paths.insert(s->open_path);
  }
  s->file_buffer.resize(kWriteBuffer);
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(s->file, s->file_buffer.data(), _IOFBF, s->file_buffer.size());

  s->channels = channels;
  s->encoder_rate = encoder_rate_for(sample_rate);
  if (auto ec = platform::fill_random(&s->serial, sizeof s->serial)) {
    return core::fail(core::AppError::audio(core::IoError::from_error_code(ec).display()));
  }
  // One resampler per channel, as each keeps the history of a single signal.
  if (sample_rate != s->encoder_rate) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      auto r = StatefulResampler::create(sample_rate, s->encoder_rate);
      if (!r) return core::fail(r.error());
      s->resamplers.push_back(std::move(*r));
    }
  }
  int err = OPUS_OK;
  s->encoder = libopus().opus_encoder_create(static_cast<opus_int32>(s->encoder_rate), static_cast<int>(channels),
                                             OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || s->encoder == nullptr) {
    s->encoder = nullptr;
    return core::fail(
        core::AppError::audio(fmt::format("Failed to create Opus encoder: {}", libopus().opus_strerror(err))));
  }
  libopus().opus_encoder_ctl(s->encoder, OPUS_SET_BITRATE(64000));
  libopus().opus_encoder_ctl(s->encoder, OPUS_SET_COMPLEXITY(10));
  // A fiftieth of a second: 960 samples at 48000 Hz, 320 at 16000 Hz.
  s->frame_size = s->encoder_rate / 50;
  s->pending.reserve(static_cast<std::size_t>(s->frame_size) * channels);

  libopus().ogg_stream_init(&s->ogg, static_cast<int>(s->serial));
  // From here on the destructor has a stream to clear.
  s->ogg_ready = true;

  std::vector<unsigned char> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<unsigned char>(channels)};
  put_le(head, kPreSkip, 2);
  put_le(head, sample_rate, 4);
  // Zero output gain, followed by channel mapping family 0, which covers mono and stereo only, the
  // two counts accepted above.
  put_le(head, 0, 2);
  head.push_back(0);
  std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(tags, kVendor.size(), 4);
  tags.insert(tags.end(), kVendor.begin(), kVendor.end());
  // No user comments follow the vendor string.
  put_le(tags, 0, 4);

  ogg_packet packet{};
  packet.packet = head.data();
  packet.bytes = static_cast<long>(head.size());
  packet.b_o_s = 1;
  packet.packetno = 0;
  libopus().ogg_stream_packetin(&s->ogg, &packet);
  // Flushed at once because the Ogg mapping of Opus wants the identification header alone on the
  // first page. The tags are flushed in the same way, so that audio begins on a fresh page.
  if (auto f = s->flush_pages(); !f) return core::fail(f.error());
  // Starting from an empty packet also clears the beginning-of-stream mark, which belongs to the
  // first packet alone.
  packet = ogg_packet{};
  packet.packet = tags.data();
  packet.bytes = static_cast<long>(tags.size());
  packet.packetno = 1;
  libopus().ogg_stream_packetin(&s->ogg, &packet);
  if (auto f = s->flush_pages(); !f) return core::fail(f.error());
  // The headers go out now: a recorder killed before its first page of audio leaves a file
  // that says what it is rather than an empty one.
  if (std::fflush(s->file) != 0) return core::fail(os_error(errno));

  core::log_info(kTarget, "[OpusRecorder] Created: rate={}Hz, channels={}, frame_size={}, pre_skip={}", s->encoder_rate,
                 channels, s->frame_size, kPreSkip);
  return OpusRecorder(std::move(s));
}

core::Result<void> OpusRecorder::write_samples(std::span<const float> interleaved) {
  State& s = *state_;
  s.append(interleaved);
  const std::size_t frame = static_cast<std::size_t>(s.frame_size) * s.channels;
  // Position in the pending buffer up to which frames are consumed. They are erased in one go
  // after the loop rather than shifting the rest for each frame. In mono at 16000 Hz, 1000 waiting
  // samples give three frames of 320 and leave 40.
  std::size_t used = 0;
  core::Result<void> outcome;
  while (s.pending.size() - used >= frame) {
    auto packet = s.encode_frame(s.pending.data() + used);
    // Advanced before the result is looked at, so a frame that fails to encode is dropped and the
    // next call carries on behind it.
    used += frame;
    if (!packet) {
      outcome = core::fail(packet.error());
      break;
    }
    if (auto a = s.add_packet(*packet, false); !a) {
      outcome = a;
      break;
    }
  }
  s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(used));
  // Less than a frame is left: the room a long piece took goes back rather than stay for good.
  if (s.pending.capacity() > kPendingKeptFrames * frame) s.pending.shrink_to_fit();
  return outcome;
}

core::Result<void> OpusRecorder::finish() && {
  // Taking the state over means that each return below, failed or not, releases the file and its
  // list entry. The recorder is empty afterwards, so its accessors must not be called again.
  std::unique_ptr<State> owned = std::move(state_);
  State& s = *owned;
  bool ended = false;
  if (!s.pending.empty()) {
    // Fills up with silence: 40 samples left of a 320-sample frame get 280 zeros.
    s.pending.resize(static_cast<std::size_t>(s.frame_size) * s.channels, 0.0F);
    // A failure to encode or write the padded last frame loses that frame only.
    if (auto packet = s.encode_frame(s.pending.data())) ended = s.add_packet(*packet, true).has_value();
  }
  if (!ended && s.last_offset >= 0 && !s.last_header.empty()) {
    // Nothing was pending: the page already written last becomes the end of the stream.
    s.last_header[5] |= 0x04;
    ogg_page page{s.last_header.data(), static_cast<long>(s.last_header.size()), s.last_body.data(),
                  static_cast<long>(s.last_body.size())};
    // The checksum covers the header flags as well as the body, so it is computed again after the
    // flag is set and before the header is rewritten.
    libopus().ogg_page_checksum_set(&page);
    const long end = std::ftell(s.file);
    if (std::fseek(s.file, s.last_offset, SEEK_SET) != 0 ||
        std::fwrite(s.last_header.data(), 1, s.last_header.size(), s.file) != s.last_header.size() ||
        std::fseek(s.file, end, SEEK_SET) != 0) {
      const int code = errno != 0 ? errno : EIO;
      return core::fail(os_error(code));
    }
  }
  if (std::fflush(s.file) != 0) {
    const int code = errno;
    return core::fail(os_error(code));
  }
  const int closed = std::fclose(s.file);
  // fclose gives up the stream even when it reports an error, so the pointer is cleared before the
  // result is checked; otherwise State would close it a second time.
  s.file = nullptr;
  if (closed != 0) return core::fail(os_error(errno));
  return {};
}

bool OpusRecorder::is_open(const std::filesystem::path& path) {
  // Resolved before the lock is taken, which keeps file system access out of the locked section.
  const std::filesystem::path key = comparable(path);
  std::scoped_lock held(open_files().lock);
  return open_files().paths.contains(key);
}

std::uint32_t OpusRecorder::encoder_rate() const { return state_->encoder_rate; }
std::uint32_t OpusRecorder::frame_size() const { return state_->frame_size; }
std::uint64_t OpusRecorder::packets_written() const { return state_->packets; }
std::uint32_t OpusRecorder::serial() const { return state_->serial; }

const OpusCalls& libopus() {
  // Built once, on the first call from whichever thread comes first. A failed opening is kept too,
  // so it is not tried again while the process runs.
  static const OpusCalls calls = [] {
    OpusCalls c;
    if (c.open("Opus", {"libopus.so.0", "libogg.so.0"})) {
      KELVRA_OPUS_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

core::Result<void> opus_available() {
  if (const std::string why = libopus().unavailable(); !why.empty()) return core::fail(core::AppError::audio(why));
  return {};
}

}  // namespace kelvra::audio
