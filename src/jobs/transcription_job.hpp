#pragma once
// The transcription job: a user's file or a watched folder's, transcribed (offline first when
// wanted, the job's own streaming stream otherwise), its outputs written, diarized where asked
// or where its pipeline needs speakers, its pipeline run, and one new history item stored.

#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "jobs/runner.hpp"
#include "records/diarization.hpp"
#include "records/job.hpp"

namespace kelvra::jobs {

core::Task<core::TextResult<>> run_transcription_job(const automation::JobContext& ctx,
                                                     std::shared_ptr<app_state::AppState> state, records::Job& job,
                                                     const JobEnvironment& env);

// The history text of a diarized transcript: "[12.3s] SPEAKER_1: Hello", one line per turn.
std::string transcript_by_turns(const std::vector<records::SpeakerTurn>& turns);

}  // namespace kelvra::jobs
