/*
 * Feeds a long recording to the engine piece by piece and passes each decoded part to a C++
 * callback through a C function. The callback sits in a heap box whose address the engine keeps as
 * its user pointer, so the box must outlive the engine decoder. accept may run the callback before
 * it returns, and finish yields the result for the whole recording.
 */
#include "speech-binding/streaming_offline.hpp"

#include <algorithm>
#include <utility>

#include "speech-binding/offline_config.hpp"
#include "speech-binding/utils.hpp"

namespace kelvra::speech_binding {

namespace {

int32_t trampoline(std::uint32_t chunks, std::uint32_t audio_ms, const SherpaOnnxOfflineRecognizerResult* result,
                   void* user_data) {
  auto& callback = *static_cast<StreamingOfflineCallback*>(user_data);
  // The engine's result is valid only during this call, so the callback gets its own copy, which
  // it may keep. A null result becomes an empty record.
  OfflineRecognizerResult copy = result != nullptr ? copy_offline_result(*result) : OfflineRecognizerResult{};
  try {
    return callback(chunks, audio_ms, std::move(copy)) ? 1 : 0;
  } catch (...) {
    return 0;  // nothing may unwind into the engine; a failing callback stops the decode
  }
}

}  // namespace

std::expected<StreamingOfflineDecoder, std::string> StreamingOfflineDecoder::create(
    const TolvaOfflineRecognizerConfig& c, StreamingOfflineCallback callback) {
  auto e = detail::engine_offline_config(c, c.debug);
  if (!e) return std::unexpected(e.error());
  // Boxing keeps the callback at one address when the decoder object is moved; the engine would
  // otherwise hold a stale pointer. If creation fails, the box is freed on return.
  auto box = std::make_unique<StreamingOfflineCallback>(std::move(callback));
  const SherpaOnnxStreamingOfflineDecoder* handle =
      SherpaOnnxCreateStreamingOfflineDecoder(&(*e)->config, &trampoline, box.get());
  if (handle == nullptr) return std::unexpected(std::string("Failed to create StreamingOfflineDecoder (null pointer)"));
  return StreamingOfflineDecoder(handle, std::move(box));
}

// Both members end up null, so a repeated call does nothing.
void StreamingOfflineDecoder::release() {
  if (handle_ != nullptr) SherpaOnnxDestroyStreamingOfflineDecoder(handle_);
  handle_ = nullptr;
  box_.reset();
}

StreamingOfflineDecoder::~StreamingOfflineDecoder() { release(); }

StreamingOfflineDecoder::StreamingOfflineDecoder(StreamingOfflineDecoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), box_(std::move(other.box_)) {}

StreamingOfflineDecoder& StreamingOfflineDecoder::operator=(StreamingOfflineDecoder&& other) noexcept {
  if (this != &other) {
    // The old decoder and its callback must go in that order before the new pair arrives;
    // assigning box_ first would free a callback the old decoder still points to.
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    box_ = std::move(other.box_);
  }
  return *this;
}

bool StreamingOfflineDecoder::accept(std::int32_t sample_rate, std::span<const float> samples) {
  constexpr std::size_t kMax = 0x7fffffff;  // the engine counts in 32 bits
  // An empty span still makes one engine call, so its answer reports whether decoding was stopped.
  // A refusal midway drops the remaining pieces.
  do {
    const std::size_t n = std::min(samples.size(), kMax);
    if (SherpaOnnxStreamingOfflineAccept(handle_, samples.data(), static_cast<std::int32_t>(n), sample_rate) == 0)
      return false;
    samples = samples.subspan(n);
  } while (!samples.empty());
  return true;
}

std::expected<OfflineRecognizerResult, std::string> StreamingOfflineDecoder::finish() {
  const SherpaOnnxOfflineRecognizerResult* r = SherpaOnnxStreamingOfflineFinish(handle_);
  if (r == nullptr) return std::unexpected(std::string("SherpaOnnxStreamingOfflineFinish returned null"));
  OfflineRecognizerResult out = copy_offline_result(*r);
  SherpaOnnxDestroyOfflineRecognizerResult(r);
  return out;
}

}  // namespace kelvra::speech_binding
