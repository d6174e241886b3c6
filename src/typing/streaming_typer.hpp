#pragma once
// The streaming typer: puts recognised text into the program with the keyboard focus by
// simulated key presses while the recogniser still revises it. update_text keeps the screen
// in step with a transcript that changes as a whole (only the changed tail is erased and
// retyped); type_edit performs one explicit edit; run_type_edit is the task the dictation
// thread posts to the main thread. The record below is what update_text last typed.
//
// Pauses between keys are real sleeps on the process clock: the focused program needs time
// to take each key. Failures are logged, never returned.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/slot.hpp"
#include "platform/keyboard.hpp"

namespace kelvra::typing {

inline constexpr std::string_view kTyperTarget = "nuvrel_kelvra::streaming_typer";

struct StreamingTyper {
  // The transcript as update_text last typed it; empty after a reset.
  std::string typed;
  // Cleared together with the text by every reset.
  std::uint32_t counter = 0;

  // Forgets what was typed (nothing is erased on screen), under the lock "typer".
  static void reset(const core::SharedSlot<StreamingTyper>& typer);
};

// Brings the screen from the typed text to the new one: Backspace over the characters after
// the common prefix, then the rest of the new text. An empty new text changes nothing.
void update_text(StreamingTyper& typer, std::string_view new_text, platform::Keyboard& keyboard);

// Backspace `backspaces` times, then types the text; leaves the typer's record alone.
void type_edit(platform::Keyboard& keyboard, std::size_t backspaces, std::string_view text);

// One edit posted to the main thread: the separator ("", " " or ". ") first, then the
// backspaces and the text, all while the typer is held.
struct TypeEditTask {
  std::string text;
  core::SharedSlot<StreamingTyper> typer;
  std::string_view separator;
  std::size_t backspaces = 0;
};
void run_type_edit(TypeEditTask task, platform::Keyboard& keyboard);

}  // namespace kelvra::typing
