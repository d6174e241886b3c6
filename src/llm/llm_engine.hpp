#pragma once
// The local language-model engine. Placeholder: the real type replaces it. Releasing it frees
// the engine and its loaded model.

namespace kelvra::llm {

struct LlmEngine {
  virtual ~LlmEngine() = default;
};

}  // namespace kelvra::llm
