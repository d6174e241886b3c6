#pragma once
// Offline decoding of long audio fed in pieces: the engine calls back with each decoded part.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "speech-binding/offline_tolva.hpp"

struct SherpaOnnxStreamingOfflineDecoder;

namespace kelvra::speech_binding {

// Called with the count of decoded chunks, the milliseconds of audio decoded and the part's
// result; false asks the engine to stop.
using StreamingOfflineCallback = std::function<bool(std::uint32_t, std::uint32_t, OfflineRecognizerResult)>;

class StreamingOfflineDecoder {
 public:
  // The engine's debug output follows the config's `debug`.
  static std::expected<StreamingOfflineDecoder, std::string> create(const TolvaOfflineRecognizerConfig& config,
                                                                    StreamingOfflineCallback callback);
  // The engine decoder goes first, then the callback it may still call.
  ~StreamingOfflineDecoder();
  StreamingOfflineDecoder(StreamingOfflineDecoder&& other) noexcept;
  StreamingOfflineDecoder& operator=(StreamingOfflineDecoder&& other) noexcept;
  StreamingOfflineDecoder(const StreamingOfflineDecoder&) = delete;
  StreamingOfflineDecoder& operator=(const StreamingOfflineDecoder&) = delete;

  // False once the engine will take no more (the callback asked it to stop).
  bool accept(std::int32_t sample_rate, std::span<const float> samples);
  std::expected<OfflineRecognizerResult, std::string> finish();

 private:
  StreamingOfflineDecoder(const SherpaOnnxStreamingOfflineDecoder* handle,
                          std::unique_ptr<StreamingOfflineCallback> box)
      : handle_(handle), box_(std::move(box)) {}
  void release();
  const SherpaOnnxStreamingOfflineDecoder* handle_;
  std::unique_ptr<StreamingOfflineCallback> box_;
};

}  // namespace kelvra::speech_binding
