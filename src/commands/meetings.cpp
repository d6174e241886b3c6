#include "commands/meetings.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "models/model_services.hpp"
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
  const std::string key = recognizers::pool_model_key(model->id, params);
  bool cached = false;
  {
    auto pool = core::lock_or_err(c.pool);
    if (!pool) co_return std::unexpected(core::app_error_to_string(pool.error()));
    cached = pool.value()->has_model(key);
  }
  if (cached) {
    core::log_info(T, "[Pool] Reusing cached model: {}", key);
  } else {
    const recognizers::ModelInfo& entry = *model;
    auto made = co_await core::blocking([&] { return recognizers::load_model_outside_lock(entry, params); });
    if (!made) co_return std::unexpected("Failed to pre-load model: " + made.error());
    auto pool = core::lock_or_err(c.pool);
    if (!pool) co_return std::unexpected(core::app_error_to_string(pool.error()));
    pool.value()->insert_loaded_model(made->key, made->handle);
  }
  const auto t3 = now_millis();
  core::log_info(T, "[MEETING] [{}] Model loaded into pool. Total prepare time: {}ms", t3, t3 - t2);
  co_return fmt::format("Meeting mode ready: {}", *model_id);
}

}  // namespace kelvra::commands
