#pragma once
// Two small commands over what lies beside the program: re-processing a recording of the
// history through the job queue (after the user corrected speaker names, for example), and
// whether the maker's softphone is installed, so that the pages can offer its integration.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "automation/queue.hpp"
#include "commands/history.hpp"
#include "core/error.hpp"
#include "records/history_item.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kReprocessTarget = "nuvrel_kelvra::commands::transcript";

// The best input of an item for re-processing, first match wins: the corrected transcript
// (".corrected-transcript.txt"), the speaker turns (".speaker-turns.txt"), the diarized
// segments (".diarized.json") among its artefacts, then its first recording; absent when it
// has none of them.
std::optional<std::string> choose_reprocess_input(const records::HistoryItem& item);

// Queues the job "reprocess-<id>" (source "reprocess") over the item's best input. Fails with
// "poisoned lock: another task failed inside", "History item '<id>' not found", when the item
// has nothing to re-process, or when the queue skipped the job because one for the same item
// or file is waiting already.
core::TextResult<> reprocess_artifacts(HistorySlot& history, automation::JobQueue& queue,
                                                     std::string_view history_id);

// The softphone's data folder as text (what is not valid UTF-8 replaced), or absent.
std::optional<std::string> check_nuvrel_installation();

}  // namespace kelvra::commands
