#pragma once
// The streaming speaker diarizer of one meeting or one replay: a worker thread of its own runs
// one Diarizer over the audio pushed into an unbounded channel, cut into chunks of 9.92 s,
// collects every segment found, announces each chunk's segments as "diarization-update" and
// writes them as JSON lines to an output file. The handle lives in the "diarizer" slot; the
// live service pushes through that slot, the meeting stop stops it, the replay drains it.
//
// A default-constructed stream has no worker: it takes no audio, and stopping it does nothing
// (tests derive fakes from it). Releasing a stream stops its worker and waits for it.
//
// A stop waits a few seconds at most for the block in progress and the flush of the samples
// the worker holds: a model slower than the machine can bear (seconds per block, all of it
// in the model's runs) would otherwise hold the end of a meeting for two of its runs. Past
// that budget the run in progress is interrupted and what is left is not diarized; the
// segments found so far are kept.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "diarization/diarizer.hpp"
#include "records/diarization.hpp"

namespace kelvra::diarization {

inline constexpr std::string_view kStreamLogTarget = "nuvrel_kelvra::diarization::stream";

// Every chunk given to the diarizer holds exactly this many samples (9.92 s at 16 kHz).
inline constexpr std::size_t kStreamChunkSamples = 158720;
inline constexpr std::uint32_t kStreamSampleRate = 16000;
inline constexpr std::chrono::milliseconds kStopBudget{3000};

// The model's threads for a stream's diarizer: half the cores, at most four. The live service
// runs beside the stream, and with the runtime's default of one thread per core the model's
// threads keep waiting for one another behind the service's: each block is several times
// slower on a busy machine.
int stream_threads();

// Makes the diarizer on the worker thread (the model loads there, not in start()).
using DiarizerFactory = std::function<core::Result<std::unique_ptr<Diarizer>>()>;

struct DiarizationStream {
  DiarizationStream();
  virtual ~DiarizationStream();
  DiarizationStream(const DiarizationStream&) = delete;
  DiarizationStream& operator=(const DiarizationStream&) = delete;

  // Checks the model file ("Sortformer model not found at {}") and its folder ("Could not
  // determine models directory from model path"), initialises ONNX Runtime from that folder
  // (its error unchanged), then starts the worker over the Sortformer diarizer of the model.
  static core::TextResult<std::shared_ptr<DiarizationStream>> start(
      std::shared_ptr<core::EventSink> app, const std::filesystem::path& model_path,
      const std::filesystem::path& output_path);

  // The worker over a diarizer that `make` gives on the worker thread.
  static core::TextResult<std::shared_ptr<DiarizationStream>> start_with(
      std::shared_ptr<core::EventSink> app, DiarizerFactory make, const std::filesystem::path& output_path);

  // Sends a chunk of 16 kHz mono samples to the worker; fails once the channel is closed.
  virtual core::TextResult<> push_audio(std::vector<float> chunk);
  // Sets the stop flag, wakes the worker, closes the channel and joins the worker: blocks still
  // queued are dropped, the samples the worker holds are still flushed, unless the stop budget
  // runs out first. A second call does nothing.
  virtual void stop();
  // The stop's budget (kStopBudget unless set).
  void set_stop_budget(std::chrono::milliseconds budget);
  // Closes the channel without the stop flag, so every queued block is processed, and joins.
  virtual void drain_and_stop();
  // Copies of what the worker found so far (the pairs only once it has ended).
  virtual std::vector<records::SpeakerSegment> segments() const;
  virtual std::vector<SpeakerSimilarityPair> similarity_pairs() const;
  // True while the channel is open (neither stopped nor drained).
  virtual bool running() const;

  // The channel, the lists and the worker, shared with the worker thread.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  void close_and_join(bool stop_flag);
};

}  // namespace kelvra::diarization
