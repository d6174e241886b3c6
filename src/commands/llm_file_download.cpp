#include "commands/llm_file_download.hpp"

#include <utility>

#include "app_state/app_state.hpp"
#include "commands/slot_lock.hpp"
#include "core/error.hpp"

namespace kelvra::commands {
namespace {

using detail::lock;

class StateLlmSlots final : public models::LlmDownloadSlots {
 public:
  explicit StateLlmSlots(std::shared_ptr<app_state::AppState> state) : state_(std::move(state)) {}

  std::expected<bool, std::string> try_reserve() override {
    auto slot = lock(*state_->llm_download_abort_handle);
    if (!slot) return std::unexpected(slot.error());
    if (slot->get().has_value()) return false;
    // A handle of no task: aborting it does nothing, and it counts as a running download.
    **slot = app_state::AbortHandle(core::TaskHandle<int>());
    return true;
  }
  void release_reservation() override { *core::lock_or_recover(*state_->llm_download_abort_handle) = std::nullopt; }
  std::expected<void, std::string> store_path(const std::filesystem::path& path) override {
    auto slot = lock(*state_->llm_download_path);
    if (!slot) return std::unexpected(slot.error());
    **slot = path;
    return {};
  }
  std::expected<void, std::string> store_task(core::TaskHandle<models::LlmDownloadResult> task) override {
    auto slot = lock(*state_->llm_download_abort_handle);
    if (!slot) return std::unexpected(slot.error());
    **slot = app_state::AbortHandle(std::move(task));
    return {};
  }
  void clear() override {
    *core::lock_or_recover(*state_->llm_download_path) = std::nullopt;
    *core::lock_or_recover(*state_->llm_download_abort_handle) = std::nullopt;
  }

 private:
  std::shared_ptr<app_state::AppState> state_;
};

}  // namespace

std::shared_ptr<models::LlmDownloadSlots> llm_download_slots(std::shared_ptr<app_state::AppState> state) {
  return std::make_shared<StateLlmSlots>(std::move(state));
}

}  // namespace kelvra::commands
