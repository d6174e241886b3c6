#pragma once

// The commands' strict slot lock (internal to the library): a failure as the text the
// command reports.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/slot.hpp"

namespace kelvra::commands::detail {

template <class Slot>
auto lock(Slot& slot) -> std::expected<std::remove_cvref_t<decltype(core::lock_or_err(slot).value())>, std::string> {
  auto g = core::lock_or_err(slot);
  if (!g) return std::unexpected(core::app_error_to_string(std::move(g.error())));
  return std::move(*g);
}

}  // namespace kelvra::commands::detail
