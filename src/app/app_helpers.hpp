#pragma once

// Small helpers several of the application's sources share (internal to the library): one
// definition each, so that the sources can be compiled together.
#include <string_view>

#include "core/log.hpp"

namespace kelvra::app::detail {

// A line of the application's own log.
inline void info(std::string_view line) { core::log_info(core::kRootTarget, "{}", line); }

inline std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace kelvra::app::detail
