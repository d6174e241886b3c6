#pragma once
// What the recording modes reach of the program's user interface: the toast window, made from
// the window commands' table, the tray's refresh, and the tray's meeting and scratchpad actions
// for the voice triggers that ask for them. The modes and their toggles live a layer
// below and find both in the shell's state registry.

namespace kelvra::shell {
class Shell;
}

namespace kelvra::app {

// Registers the window maker, the tray refresher and the voice-trigger actions in the shell's
// state registry.
void register_mode_ui(shell::Shell& app);
// The voice-trigger actions alone: the tray's scratchpad, and a meeting started (the dictation
// that heard the phrase ended first) or stopped.
void register_voice_trigger_actions(shell::Shell& app);

}  // namespace kelvra::app
