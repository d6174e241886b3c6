#include "commands/meetings.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "models/model_services.hpp"
#include "recognizers/pool_loading.hpp"
#include "recognizers/transcriber_pool.hpp"

namespace kelvra::commands {

namespace {

constexpr std::string_view T = kMeetingCommandsTarget;

// Milliseconds since the Unix epoch; a clock before the epoch counts as 0.
std::int64_t now_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

core::Task<std::expected<std::string, std::string>> prepare_meeting_mode(MeetingPreparation c) {
  const auto t0 = now_millis();
  core::log_info(T, "[MEETING] [{}] prepare_meeting_mode called, waiting for lock...", t0);
  auto held = co_await c.model_loading_lock.lock();
  const auto t1 = now_millis();
  core::log_info(T, "[MEETING] [{}] Lock acquired (waited {}ms)", t1, t1 - t0);
  core::log_info(T, "{}", "[MEETING] Preparing meeting mode (pre-loading model into pool)...");

  std::optional<std::string> model_id;
  {
    auto current = core::lock_or_err(c.current_model, "current_model");
    if (!current) co_return std::unexpected(core::app_error_to_string(current.error()));
    model_id = *current.value();
  }
  if (!model_id) co_return std::unexpected(std::string(kNoModelForMeeting));
  std::optional<recognizers::ModelInfo> model;
  if (c.models != nullptr) model = c.models->get_model_by_id(*model_id);
  if (!model) co_return std::unexpected(fmt::format("Model '{}' not found", *model_id));

  const records::StreamingParams params = state::streaming_params_from_prefs(c.preferences);
  const auto t2 = now_millis();
  core::log_info(T, "[MEETING] [{}] Loading model into pool...", t2);
  const recognizers::ModelInfo& entry = *model;
  auto in_pool = co_await recognizers::load_into_pool(c.pool, entry, params);
  if (!in_pool) co_return std::unexpected(in_pool.error().message("Failed to pre-load model: "));
  if (in_pool->reused) core::log_info(T, "[Pool] Reusing cached model: {}", in_pool->key);
  const auto t3 = now_millis();
  core::log_info(T, "[MEETING] [{}] Model loaded into pool. Total prepare time: {}ms", t3, t3 - t2);
  co_return fmt::format("Meeting mode ready: {}", *model_id);
}

}  // namespace kelvra::commands
