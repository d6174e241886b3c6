/*
 * Formats the error text for shell.hpp's call templates, outside the header.
 */
#include "window-shell/shell.hpp"

#include <fmt/format.h>

namespace kelvra::shell::detail {

std::string main_call_failed_text(std::string_view what) { return fmt::format("main-thread call failed: {}", what); }

}  // namespace kelvra::shell::detail
