#pragma once
// Giving freed memory back to the system after large objects (models, web views) went away.

#include <string_view>

namespace kelvra::app {

// Asks the allocator for a forced collection, then logs "[MEMORY] <reason> — mi_collect".
void collect_memory(std::string_view reason);

}  // namespace kelvra::app
