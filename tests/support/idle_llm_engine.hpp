#pragma once
// A language-model engine with no backend and no model, for tests of what holds, drops or
// replaces the application's engine: a weak handle tells when the last holder let it go.

#include <memory>

#include "llm/llm_engine.hpp"

namespace kelvra::testing {

class IdleLlmEngine final : public llm::LlmEngine {
 public:
  IdleLlmEngine() = default;
};

inline std::shared_ptr<llm::LlmEngine> make_idle_llm_engine() { return std::make_shared<IdleLlmEngine>(); }

}  // namespace kelvra::testing
