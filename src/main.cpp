// Entry point: only wires the libraries together.

#include "core/log.hpp"

int main(int /*argc*/, char** /*argv*/) {
  kelvra::core::log_info(kelvra::core::kRootTarget, "nuvrel-kelvra starting");
  return 0;
}
