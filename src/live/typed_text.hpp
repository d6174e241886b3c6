#pragma once
// The body of the command through which the pages feed a transcript to the streaming typer
// while dictation types.

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/keyboard.hpp"

namespace kelvra::app_state {
class AppState;
}

namespace kelvra::live {

// Types the text through update_text when typing is on (typing_active, then streaming_typer,
// in that order); a poisoned lock answers its error text.
core::TextResult<> update_typed_text(app_state::AppState& state, platform::Keyboard& keyboard,
                                                   std::string_view text);

}  // namespace kelvra::live
