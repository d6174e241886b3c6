#pragma once
// The one-button switch of live subtitles (the toolbar's): stops them when they run and
// starts them otherwise, and tells the user how it goes in the toast window. A toggle that
// finds another one under way is dropped, not queued. The toast window and the tray's refresh
// come from the shell's state registry (mode_ui.hpp).

#include <memory>

#include "core/tasks.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::live {

// Never fails: every outcome is reported through toasts. Schedules a tray refresh at the end.
core::Task<void> toggle_subtitles(std::shared_ptr<shell::Shell> app);

}  // namespace kelvra::live
