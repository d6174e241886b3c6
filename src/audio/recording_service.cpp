#include "audio/recording_service.hpp"

#include <system_error>

#include "core/log.hpp"
#include "core/uuid.hpp"

namespace kelvra::audio {

namespace {
constexpr std::string_view kRecordingTarget = "nuvrel_kelvra::audio_recording";
// How far one source may run ahead of the other before the other counts as silent: 200 ms.
// A loopback that delivers nothing (no sound playing) must not hold the microphone back, and
// more than a few cycles of lead is no longer delivery jitter.
constexpr std::size_t kMaxLeadMs = 200;
}  // namespace

core::Result<RecordingService> RecordingService::create(std::filesystem::path output_folder, RecordingFormat format) {
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(core::AppError::audio(id.error().display()));
  RecordingService s;
  s.output_folder_ = std::move(output_folder);
  s.session_id_ = std::move(*id);
  s.format_ = format;
  return s;
}

core::Result<void> RecordingService::start(std::string_view prefix, std::uint32_t sample_rate) {
  std::error_code ec;
  std::filesystem::create_directories(output_folder_, ec);
  if (ec) return core::fail(core::AppError::audio(core::IoError::from_error_code(ec).display()));
  sample_rate_ = sample_rate;
  const std::string base = std::string(prefix) + "_" + session_id_;
  struct Track {
    std::string name;
    std::uint32_t channels;
  };
  std::vector<Track> tracks;
  switch (format_) {
    case RecordingFormat::Mixed:
      tracks = {{base + ".ogg", 1}};
      break;
    case RecordingFormat::Stereo:
      tracks = {{base + ".ogg", 2}};
      break;
    case RecordingFormat::Separate:
      tracks = {{base + "_mic.ogg", 1}, {base + "_speaker.ogg", 1}};
      break;
  }
  if (format_ != RecordingFormat::Separate) mixer_.emplace(format_, kMaxLeadMs * sample_rate / 1000);
  for (const auto& t : tracks) {
    const auto path = output_folder_ / t.name;
    auto r = OpusRecorder::create(path, t.channels, sample_rate);
    if (!r) return core::fail(r.error());
    recorders_.push_back(std::move(*r));
    paths_.push_back(path);
  }
  core::log_info(kRecordingTarget, "[RecordingService] Started {} track(s) at {} Hz: {}", recorders_.size(), sample_rate,
                 base);
  return {};
}

core::Result<void> RecordingService::push_samples(std::span<const float> mic, std::span<const float> system) {
  if (recorders_.empty() || (mic.empty() && system.empty())) return {};
  if (mixer_) {
    const auto samples = mixer_->push(mic, system);
    if (samples.empty()) return {};
    return recorders_.front().write_samples(samples);
  }
  if (recorders_.size() == 1) return recorders_.front().write_samples(mic.empty() ? system : mic);
  if (!mic.empty()) {
    if (auto r = recorders_[0].write_samples(mic); !r) return r;
  }
  if (!system.empty()) return recorders_[1].write_samples(system);
  return {};
}

core::Result<std::vector<std::filesystem::path>> RecordingService::stop() {
  std::optional<core::AppError> first;
  if (mixer_ && !recorders_.empty()) {
    const auto rest = mixer_->drain();
    if (!rest.empty()) {
      if (auto r = recorders_.front().write_samples(rest); !r) first = r.error();
    }
  }
  mixer_.reset();
  // Every track is finished even when an earlier one fails: the others stay whole files.
  for (auto& recorder : recorders_) {
    if (auto r = std::move(recorder).finish(); !r && !first) first = r.error();
  }
  recorders_.clear();
  if (first) return core::fail(*first);
  return paths_;
}

}  // namespace kelvra::audio
