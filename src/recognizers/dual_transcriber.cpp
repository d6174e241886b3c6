/*
 * Turns audio from two sides into transcript segments, using two named streams of a shared
 * recognizer pool. process_local and process_remote share process(), which holds the pool's lock
 * while it decodes, stores finished segments per side and returns partial text. Sides without a
 * name or a loaded recognizer are skipped without an error. A poisoned lock is an error in
 * process() and begin_streams(), but finish() and voice_activity_flags() return empty results
 * instead. reset() restarts the clock that elapsed times are measured from.
 */
#include "core/error.hpp"
#include "recognizers/dual_transcriber.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/clock.hpp"
#include "recognizers/transcribe.hpp"
#include "recognizers/transcriber_pool.hpp"

namespace kelvra::recognizers {

namespace {

// Clamps at the start: with 0.5 s of padding, 2.0 becomes 1.5 and 0.3 becomes 0.
double minus_padding(double t, double padding) { return std::max(0.0, t - padding); }

// Calls fn(remote, recognizer) for each side that names a loaded pool stream, local first,
// under the pool's lock; false when that lock is poisoned.
template <typename Fn>
bool for_each_side(const core::SharedSlot<TranscriberPool>& pool, const std::optional<std::string>& local_stream,
                   const std::optional<std::string>& remote_stream, Fn&& fn) {
  // The guard lives until the return, so fn runs under the lock and its recognizer reference must
  // not be kept. Callers check that pool is set first.
  auto guard = pool->acquire();
  if (pool->poisoned()) return false;
  for (const bool remote : {false, true}) {
    const auto& name = remote ? remote_stream : local_stream;
    if (!name) continue;
    PoolStream* stream = guard->get_stream_mut(*name);
    if (stream == nullptr || !stream->recognizer) continue;
    fn(remote, *stream->recognizer);
  }
  return true;
}

}  // namespace

DualTranscriber::DualTranscriber(core::SharedSlot<TranscriberPool> pool, std::optional<std::string> local_stream,
                                 std::optional<std::string> remote_stream)
    : local_stream_(std::move(local_stream)),
      remote_stream_(std::move(remote_stream)),
      start_(core::clock().now()),
      pool_(std::move(pool)) {}

double DualTranscriber::elapsed() const {
  return std::chrono::duration<double>(core::clock().now() - start_).count();
}

core::TextResult<> DualTranscriber::reset() {
  // Clock and lists are reset before the streams, so they stay reset even if begin_streams()
  // fails. Stream names and the source application carry over.
  start_ = core::clock().now();
  local_segments_.clear();
  remote_segments_.clear();
  return begin_streams({&local_stream_, &remote_stream_});
}

core::TextResult<> DualTranscriber::add_remote_stream(std::string name) {
  // A remote stream already present is kept and the new name ignored. The clock is not restarted,
  // so both sides stay on one time line.
  if (remote_stream_) return {};
  remote_stream_ = std::move(name);
  return begin_streams({&remote_stream_});
}

// Takes pointers to the optional names so that unset ones can be passed and skipped. The first
// failure returns at once, leaving streams installed earlier in the loop in place.
core::TextResult<> DualTranscriber::begin_streams(std::initializer_list<const std::optional<std::string>*> names) {
  if (!pool_) return {};
  auto guard = pool_->acquire();
  if (pool_->poisoned()) return std::unexpected(std::string(kPoisonedPool));
  for (const auto* name : names) {
    if (!*name) continue;
    PoolStream* stream = guard->get_stream_mut(**name);
    if (stream == nullptr || !stream->recognizer) continue;
    auto created = stream->recognizer->recognizer()->create_stream();
    if (!created) return std::unexpected(std::move(created.error()));
    stream->recognizer->install_stream(std::move(*created));
  }
  return {};
}

core::TextResult<DualStep> DualTranscriber::process_local(std::span<const float> samples, std::uint32_t rate) {
  return process(false, samples, rate);
}

core::TextResult<DualStep> DualTranscriber::process_remote(std::span<const float> samples, std::uint32_t rate) {
  return process(true, samples, rate);
}

core::TextResult<DualStep> DualTranscriber::process(bool remote, std::span<const float> samples,
                                                              std::uint32_t sample_rate) {
  // Read before the lock is taken, so time spent waiting for the other side does not move the
  // segment's start.
  const double t0 = elapsed();
  const auto& name = remote ? remote_stream_ : local_stream_;
  if (!name || !pool_) return DualStep{};
  auto guard = pool_->acquire();
  if (pool_->poisoned()) return std::unexpected(std::string(kPoisonedPool));
  PoolStream* stream = guard->get_stream_mut(*name);
  if (stream == nullptr || !stream->recognizer) return DualStep{};
  StreamingRecognizer& recognizer = *stream->recognizer;

  auto accepted = recognizer.accept_waveform(sample_rate, samples);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  DualStep step;
  if (accepted->final_text && !accepted->final_text->empty()) {
    const double t1 = elapsed();
    records::TranscriptSegment segment;
    segment.text = *accepted->final_text;
    // Fallback times cover this call alone: samples arriving at 12.0 and decoded by 12.3 give 12.0
    // to 12.3. Valid engine timestamps replace them below.
    segment.start_time = t0;
    segment.end_time = t1;
    if (accepted->final_json) {
      // The padding is synthetic silence inside the engine's own time line, so only the
      // engine's timestamps carry it; the elapsed times do not.
      const double padding = accepted->padding_offset_secs;
      if (auto t = parse_result_timestamps(*accepted->final_json); t.valid) {
        segment.start_time = minus_padding(t.first, padding);
        segment.end_time = minus_padding(t.last, padding);
      }
      // Words are read even when the overall timestamps are not valid.
      for (const auto& w : parse_result_words(*accepted->final_json))
        segment.word_timestamps.emplace_back(w.text, minus_padding(w.start, padding));
    }
    segment.source = remote ? records::TranscriptSource::Remote : records::TranscriptSource::Local;
    if (remote) segment.source_app = source_app_;
    (remote ? remote_segments_ : local_segments_).push_back(segment);
    // The list already has its own copy, so this one can be moved to the caller.
    step.final_segment = std::move(segment);
  }
  // Without new decoding partial_text stays unset, which also happens when the current text is
  // empty.
  if (accepted->decoded) {
    auto text = recognizer.current_text();
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text->empty()) step.partial_text = std::move(*text);
  }
  return step;
}

std::pair<std::optional<records::TranscriptSegment>, std::optional<records::TranscriptSegment>> DualTranscriber::finish() {
  std::pair<std::optional<records::TranscriptSegment>, std::optional<records::TranscriptSegment>> out;
  if (!pool_) return out;
  // One time serves both sides and both ends of each segment, since flushed text comes without
  // timestamps here.
  const double t = elapsed();
  (void)for_each_side(pool_, local_stream_, remote_stream_, [&](bool remote, StreamingRecognizer& recognizer) {
    if (auto text = recognizer.flush_stream()) {
      records::TranscriptSegment segment;
      segment.text = std::move(*text);
      segment.start_time = t;
      segment.end_time = t;
      segment.source = remote ? records::TranscriptSource::Remote : records::TranscriptSource::Local;
      if (remote) segment.source_app = source_app_;
      (remote ? remote_segments_ : local_segments_).push_back(segment);
      (remote ? out.second : out.first) = std::move(segment);
    }
    // Stops the stream even if the flush gave no text.
    recognizer.stop_stream();
  });
  return out;
}

// A skipped side leaves its flag default-constructed.
std::pair<SharedFlag, SharedFlag> DualTranscriber::voice_activity_flags() {
  std::pair<SharedFlag, SharedFlag> out;
  if (!pool_) return out;
  (void)for_each_side(pool_, local_stream_, remote_stream_, [&](bool remote, StreamingRecognizer& recognizer) {
    (remote ? out.second : out.first) = recognizer.voice_activity_flag();
  });
  return out;
}

records::MeetingTranscripts DualTranscriber::finish_session() {
  (void)finish();
  // The segments finish() returned are already in these lists, so its result can be dropped.
  return records::MeetingTranscripts{local_segments_, remote_segments_, source_app_};
}

}  // namespace kelvra::recognizers
