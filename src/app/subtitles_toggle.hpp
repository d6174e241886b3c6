#pragma once
// The one-button switch of live subtitles (the toolbar's): stops them when they run and
// starts them otherwise, and tells the user how it goes in the toast window. A toggle that
// finds another one under way is dropped, not queued.

#include <memory>

#include "core/tasks.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::app {

// Never fails: every outcome is reported through toasts. Schedules a tray refresh at the end.
core::Task<void> toggle_subtitles(std::shared_ptr<shell::Shell> app);

}  // namespace kelvra::app
