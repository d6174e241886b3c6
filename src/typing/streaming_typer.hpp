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
#include <vector>

#include "core/slot.hpp"
#include "platform/keyboard.hpp"

namespace kelvra::typing {

inline constexpr std::string_view kTyperTarget = "nuvrel_kelvra::streaming_typer";

// What the typing meant to leave on screen and did not: the characters skipped after their
// attempts failed, by their places among all the characters meant to be on screen (counted
// from the first ever typed, erased ones taken off the end). An erase of n characters that
// reaches a skipped one needs one Backspace less for it: the screen never had it, and one
// Backspace more would take a character that was there before.
struct Shortfall {
  std::size_t meant = 0;
  std::vector<std::size_t> missing;

  void typed(bool reached_the_screen);
  // The Backspace clicks that erase the last n characters meant to be on screen.
  std::size_t clicks_to_erase(std::size_t n);
};

struct StreamingTyper {
  // The transcript as update_text last typed it; empty after a reset.
  std::string typed;
  // Cleared together with the text by every reset.
  std::uint32_t counter = 0;
  // Of everything typed through this typer (update_text and run_type_edit). A reset keeps it:
  // it forgets the transcript, not what is on screen.
  Shortfall shortfall;

  // Forgets what was typed (nothing is erased on screen), under the lock "typer".
  static void reset(const core::SharedSlot<StreamingTyper>& typer);
};

// Brings the screen from the typed text to the new one: Backspace over the characters after
// the common prefix, then the rest of the new text. An empty new text changes nothing.
void update_text(StreamingTyper& typer, std::string_view new_text, platform::Keyboard& keyboard);

// Backspace `backspaces` times, then types the text; leaves the typer's record alone.
void type_edit(platform::Keyboard& keyboard, std::size_t backspaces, std::string_view text);

// One edit posted to the main thread: the separator ("", " " or ". ") first, then the
// backspaces and the text, all while the typer is held. The typer's transcript stays; its
// shortfall counts the edit's keys.
struct TypeEditTask {
  std::string text;
  core::SharedSlot<StreamingTyper> typer;
  std::string_view separator;
  std::size_t backspaces = 0;
};
void run_type_edit(TypeEditTask task, platform::Keyboard& keyboard);

}  // namespace kelvra::typing
