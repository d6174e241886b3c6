#include "commands/dictation.hpp"

#include <optional>
#include <utility>

#include "core/json_string.hpp"
#include "core/log.hpp"
#include "models/turn_detector_download.hpp"
#include "recognizers/turn_detector.hpp"

namespace kelvra::commands {

namespace {
constexpr std::string_view kTarget = "nuvrel_kelvra::commands::recording::dictation";
constexpr std::string_view kStatus = "turn-detector-status";
}  // namespace

core::Task<std::expected<std::string, std::string>> init_turn_detector(
    std::shared_ptr<core::EventSink> events, core::SharedSlot<std::shared_ptr<recognizers::TurnDetector>> slot,
    TurnDetectorFactory factory) {
  core::log_info(kTarget, "DEBUG: init_turn_detector command received");
  {
    auto held = core::lock_or_err(slot);
    if (!held) co_return std::unexpected(core::app_error_to_string(std::move(held.error())));
    if (*held.value()) {
      core::log_info(kTarget, "DEBUG: Turn detector already initialized");
      co_return std::string(kAlreadyInitialized);
    }
  }
  (void)events->emit_all(kStatus, core::json_string("Initializing Turn Detector..."));
  if (!factory) {
    factory = [](core::EventSink& sink) { return models::download_turn_detector_model(sink); };
  }
  std::optional<core::Result<std::shared_ptr<recognizers::TurnDetector>>> made;
  std::optional<std::string> task_error;
  try {
    co_await core::blocking([&] { made = factory(*events); });
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  if (task_error || !made) co_return std::unexpected(task_error.value_or("the creation task was cancelled"));
  if (!*made) {
    const std::string text = "Turn Detector failed: " + made->error().display();
    (void)events->emit_all(kStatus, core::json_string(text));
    co_return std::unexpected(text);
  }
  {
    auto held = core::lock_or_err(slot);
    if (!held) co_return std::unexpected(core::app_error_to_string(std::move(held.error())));
    *held.value() = std::move(**made);
  }
  (void)events->emit_all(kStatus, core::json_string("Turn Detector Ready"));
  co_return std::string(kTurnDetectorInitialized);
}

}  // namespace kelvra::commands
