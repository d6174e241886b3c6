/*
 * Keeps one process-wide atomic count of the replays under way, which a guard's lifetime raises
 * and lowers without locks.
 */
#include "live/replay_running.hpp"

#include <atomic>

namespace kelvra::live {

namespace {
std::atomic<int> g_replays_running{0};
}  // namespace

bool replay_running() { return g_replays_running.load() > 0; }
ReplayInProgress::ReplayInProgress() { g_replays_running.fetch_add(1); }
ReplayInProgress::~ReplayInProgress() { g_replays_running.fetch_sub(1); }

}  // namespace kelvra::live
