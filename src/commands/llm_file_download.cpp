#include "commands/llm_file_download.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"

namespace kelvra::commands {
namespace {

class StateLlmSlots final : public models::LlmDownloadSlots {
 public:
  explicit StateLlmSlots(std::shared_ptr<app_state::AppState> state) : state_(std::move(state)) {}

  core::TextResult<bool> try_reserve() override {
    auto slot = core::lock_or_text(*state_->llm_download_abort_handle);
    if (!slot) return std::unexpected(slot.error());
    if (slot->get().has_value()) return false;
    // A handle of a task that never runs: aborting it only marks it, which tells this request
    // that a cancel took its reservation; it counts as a running download.
    core::TaskHandle<int> reservation(std::make_shared<core::detail::TaskState<int>>());
    own_ = reservation.shared_state();
    **slot = app_state::AbortHandle(std::move(reservation));
    return true;
  }
  void release_reservation() override {
    auto slot = core::lock_or_recover(*state_->llm_download_abort_handle);
    if (ours()) *slot = std::nullopt;
  }
  core::TextResult<> store_path(const std::filesystem::path& path) override {
    auto slot = core::lock_or_text(*state_->llm_download_path);
    if (!slot) return std::unexpected(slot.error());
    **slot = path;
    path_ = path;
    return {};
  }
  core::TextResult<bool> store_task(core::TaskHandle<core::TextResult<>> task) override {
    {
      auto slot = core::lock_or_text(*state_->llm_download_abort_handle);
      if (!slot) return std::unexpected(slot.error());
      // Under the slot's lock, as the cancel takes and aborts what it holds.
      if (ours()) {
        own_ = task.shared_state();
        **slot = app_state::AbortHandle(std::move(task));
        return true;
      }
    }
    auto path = core::lock_or_recover(*state_->llm_download_path);
    if (path_ && *path == path_) *path = std::nullopt;
    return false;
  }
  void clear() override {
    if (!ours()) return;
    *core::lock_or_recover(*state_->llm_download_path) = std::nullopt;
    *core::lock_or_recover(*state_->llm_download_abort_handle) = std::nullopt;
  }

 private:
  // Neither this request's reservation nor its task has been aborted by a cancel.
  bool ours() const { return own_ && !own_->abort_requested.load(); }

  std::shared_ptr<app_state::AppState> state_;
  std::shared_ptr<core::detail::TaskStateBase> own_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace

std::shared_ptr<models::LlmDownloadSlots> llm_download_slots(std::shared_ptr<app_state::AppState> state) {
  return std::make_shared<StateLlmSlots>(std::move(state));
}

}  // namespace kelvra::commands
