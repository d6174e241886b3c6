#pragma once
// Hands memory that the program has freed back to the system.

namespace kelvra::platform {

// Asks the allocator for a forced collection of freed memory (mimalloc's mi_collect when the
// process runs on mimalloc; the program links it as its allocator, tests usually do not).
// True when an allocator took the request.
bool collect_freed_memory();

}  // namespace kelvra::platform
