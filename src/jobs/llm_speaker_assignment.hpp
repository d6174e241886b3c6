#pragma once
// The language-model speaker assignment job, with the model call it makes per batch passed
// in, so that the batches, the prompts and the answers can be followed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/job.hpp"
#include "records/transcript.hpp"

namespace kelvra::jobs {

inline constexpr std::size_t kSpeakerAssignmentBatch = 40;

// The largest end time of the segments (times that are not numbers skipped); 0 without any.
float segments_duration(const std::vector<records::TranscriptSegment>& segments);

// One model call: the system prompt and the numbered turns in, the answer or the error out.
using SpeakerAssignmentCall =
    std::function<core::Task<core::TextResult<std::string>>(std::string system_text, std::string user_text)>;

core::Task<core::TextResult<>> run_llm_speaker_assignment(const automation::JobContext& ctx,
                                                          std::shared_ptr<app_state::AppState> state, records::Job& job,
                                                          const SpeakerAssignmentCall& ask);

}  // namespace kelvra::jobs
