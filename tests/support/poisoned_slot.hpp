#pragma once
// Leaves a slot poisoned, as a holder that threw while it held the slot's lock would.

#include "core/slot.hpp"

namespace kelvra::testing {

template <class T>
void poison(const core::SharedSlot<T>& slot) {
  try {
    auto guard = slot->acquire();
    throw 1;
  } catch (int) {
  }
}

}  // namespace kelvra::testing
