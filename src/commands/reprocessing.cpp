/*
 * Turns a page's request to re-process a history item into a queued job, and reports whether the
 * softphone's folder was found. A request enters through the route table at the end; its handler
 * reads the argument and the registered state, then runs the lookup and queueing on the blocking
 * pool. The history store is locked only while the input path is chosen, and the queue is called
 * after that lock has gone.
 */
#include "commands/reprocessing.hpp"

#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "integrations/nuvrel.hpp"
#include "records/job.hpp"

namespace kelvra::commands {
namespace {

std::optional<std::string> first_ending_with(const std::vector<std::string>& paths, std::string_view suffix) {
  for (const auto& p : paths)
    if (p.ends_with(suffix)) return p;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> choose_reprocess_input(const records::HistoryItem& item) {
  if (item.artifact_paths) {
    // The suffix loop is the outer one, so rank beats list order: for "a.diarized.json" followed
    // by "a.speaker-turns.txt" the turns file is returned. Only the path text is compared; the
    // disk is not consulted.
    for (std::string_view suffix : {".corrected-transcript.txt", ".speaker-turns.txt", ".diarized.json"}) {
      if (auto found = first_ending_with(*item.artifact_paths, suffix)) return found;
    }
  }
  if (item.audio_paths && !item.audio_paths->empty()) return item.audio_paths->front();
  return std::nullopt;
}

core::TextResult<> reprocess_artifacts(HistorySlot& history, automation::JobQueue& queue,
                                                     std::string_view history_id) {
  std::optional<std::string> input;
  {
    auto store = lock_history_store(history);
    if (!store) return std::unexpected(std::move(store.error()));
    const auto items = state::history_list_items(**store);
    const records::HistoryItem* item = nullptr;
    for (const auto& candidate : items) {
      if (candidate.id == history_id) {
        item = &candidate;
        break;
      }
    }
    if (item == nullptr) return std::unexpected(fmt::format("History item '{}' not found", history_id));
    // The path is copied out here because `item` points into `items`, which ends with this block,
    // as does the lock.
    input = choose_reprocess_input(*item);
  }
  // A job without a file would only fail in the worker, with nothing to show for it.
  if (!input)
    return std::unexpected(
        fmt::format("History item '{}' has no transcript, speaker turns or recording to re-process", history_id));

  // The job id is built from the item's id alone, so repeated requests for item "7" all carry
  // "reprocess-7".
  records::Job job = records::new_job(records::SourceType::reprocess, fmt::format("reprocess-{}", history_id),
                                      std::move(*input), std::string(history_id));
  job.current_step = "Re-processing";
  auto queued = automation::enqueue_job(queue, std::move(job));
  // A failed save is told apart before the general refusal, whose message names a job already
  // waiting.
  if (queued.outcome == automation::Enqueued::not_saved) {
    core::log_error(kReprocessTarget, "[TRANSCRIPT] Re-processing for history item {} not queued: it could not be saved: {}",
                    history_id, queued.error);
    return std::unexpected(automation::not_saved_text(queued));
  }
  if (!queued.accepted()) {
    core::log_info(kReprocessTarget, "[TRANSCRIPT] Re-processing for history item {} skipped: job {} is already queued",
                   history_id, queued.id);
    return std::unexpected(fmt::format("Re-processing of history item '{}' was skipped: job {} is already queued for it",
                                       history_id, queued.id));
  }
  core::log_info(kReprocessTarget, "[TRANSCRIPT] Queued re-processing for history item {}", history_id);
  return {};
}

std::optional<std::string> check_nuvrel_installation() {
  auto folder = integrations::detect_nuvrel_directory();
  if (!folder) return std::nullopt;
  return core::to_valid_utf8(folder->string());
}

// ---- routes ----

namespace {

core::Task<void> h_reprocess_artifacts(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto id = arg<std::string>(inv, args, "historyId");
  if (!id) co_return reject(inv.resolver, id.error());
  auto st = app_state_of(*app, inv.command);
  if (!st) co_return reject(inv.resolver, st.error());
  auto queue = managed_state<automation::JobQueue>(*app, inv.command, "queue", "JobQueue");
  if (!queue) co_return reject(inv.resolver, queue.error());
  // Starts out as success and is overwritten on the pool before it is read. The lambda may capture
  // by reference because the coroutine's frame, with the state handles in it, outlives the awaited
  // call.
  core::TextResult<> queued;
  co_await core::blocking([&] { queued = reprocess_artifacts(*(*st)->history_store, **queue, *id); });
  answer(inv.resolver, queued);
}

void h_check_nuvrel_installation(Call& c) {
  auto folder = check_nuvrel_installation();
  // An absent folder is a normal answer, null, and not a rejection.
  if (!folder) return answer_null(c.resolver);
  answer_string(c.resolver, *folder);
}

// The handler's signature picks the Route constructor, and run_route goes by the pointer that is
// set, not by the kind, so the two must be kept in agreement.
const Route kReprocessingRoutes[] = {
    {"check_nuvrel_installation", CommandKind::Sync, &h_check_nuvrel_installation},
    {"reprocess_artifacts", CommandKind::Async, &h_reprocess_artifacts},
};

}  // namespace

std::span<const Route> reprocessing_routes() { return kReprocessingRoutes; }

}  // namespace kelvra::commands
