/*
 * Hands a transcript to typing::update_text with the typing_active lock still held, so that the
 * switch cannot change in the middle of an update.
 */
#include "core/error.hpp"
#include "live/typed_text.hpp"

#include "app_state/app_state.hpp"
#include "core/log.hpp"
#include "typing/streaming_typer.hpp"

namespace kelvra::live {

namespace {
constexpr std::string_view kTarget = "nuvrel_kelvra::commands::recording";
}

core::TextResult<> update_typed_text(app_state::AppState& state, platform::Keyboard& keyboard,
                                                   std::string_view text) {
  core::log_info(kTarget, "DEBUG: update_typed_text command received. Text: '{}'", text);
  auto typing = core::lock_or_text(state.typing_active);
  if (!typing) return std::unexpected(std::move(typing.error()));
  core::log_info(kTarget, "DEBUG: typing_active state: {}", **typing);
  // The first star opens the result, the second the guard. Typing switched off counts as success,
  // so a caller can send its text without asking first.
  if (!**typing) {
    core::log_info(kTarget, "DEBUG: Typing skipped because typing_active is false");
    return {};
  }
  auto typer = core::lock_or_text(state.streaming_typer);
  if (!typer) return std::unexpected(std::move(typer.error()));
  typing::update_text(**typer, text, keyboard);
  return {};
}

}  // namespace kelvra::live
