/*
 * Collects freed memory first and logs afterwards, so the record follows the collection's return.
 */
#include "app/memory.hpp"

#include "core/log.hpp"
#include "platform/memory.hpp"

namespace kelvra::app {

void collect_memory(std::string_view reason) {
  (void)platform::collect_freed_memory();
  core::log_info(core::kRootTarget, "[MEMORY] {} — mi_collect", reason);
}

}  // namespace kelvra::app
