#pragma once
// What the recording modes reach of the program's user interface: the toast window, made from
// the window commands' table, and the tray's refresh. The modes and their toggles live a layer
// below and find both in the shell's state registry.

namespace kelvra::shell {
class Shell;
}

namespace kelvra::app {

// Registers the window maker and the tray refresher in the shell's state registry.
void register_mode_ui(shell::Shell& app);

}  // namespace kelvra::app
