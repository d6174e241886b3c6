#pragma once
// What the running instance does when the user starts the program again: the main window
// comes forward and a dialog says that the program already runs.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "window-shell/shell.hpp"

namespace kelvra::app {

inline constexpr std::string_view kAlreadyRunningTitle = "Application Already Running";
inline constexpr std::string_view kAlreadyRunningMessage = "Nuvrel Kelvra is already running.";

// Shows and focuses "main" when it exists (creating none), then shows the dialog and returns
// once the user has dismissed it. The second start's arguments and working folder are not
// used. Runs on the main thread (the dialog waits in a nested loop there).
void on_second_instance(shell::Shell& app, std::vector<std::string> args, std::string cwd);

// Said to the user when another process of theirs holds the single-instance guard but does
// not take the start: under the dialog's message, and after "reason" on standard error.
inline constexpr std::string_view kNotAnsweringDetail =
    "It does not respond, so this start ends without opening a second copy. Close the running "
    "one, or wait until it responds, and start the program again.";

// The handler to claim the single-instance guard with; holds the shell weakly.
shell::SecondInstanceHandler make_second_instance_handler(std::weak_ptr<shell::Shell> app);

}  // namespace kelvra::app
