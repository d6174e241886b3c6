#pragma once
// The one processing thread of the live modes (the transcription service's or dictation's)
// and what its join yields. The application state holds it; its names are those of the live
// modes, which spawn and join it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "records/transcript.hpp"

namespace kelvra::live {

struct ProcessingResult {
  std::vector<std::filesystem::path> recording_paths;
  std::vector<records::TranscriptSegment> local_segments;
  std::vector<records::TranscriptSegment> remote_segments;
};

// A named thread whose body's value is collected by join(). A body that throws ends the
// thread; join() then reports the exception's text as the panic payload. Dropping a handle
// whose thread still runs detaches it (a joinable std::thread must never be destroyed).
class ProcessingThread {
 public:
  using Body = std::function<ProcessingResult()>;

  // Fails when the system refuses a new thread.
  static core::TextResult<ProcessingThread> spawn(std::string name, Body body);

  ProcessingThread(ProcessingThread&&) noexcept = default;
  ProcessingThread& operator=(ProcessingThread&& other) noexcept;
  ProcessingThread(const ProcessingThread&) = delete;
  ProcessingThread& operator=(const ProcessingThread&) = delete;
  ~ProcessingThread();

  // Waits for the thread: its result, or the panic payload's text.
  core::TextResult<ProcessingResult> join();
  bool joinable() const { return thread_.joinable(); }
  // Whether the body has returned or thrown.
  bool finished() const;
  void detach();

 private:
  struct Outcome;
  ProcessingThread(std::thread thread, std::shared_ptr<Outcome> outcome);
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace kelvra::live
