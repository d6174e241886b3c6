#pragma once
// The local language-model engine. Placeholder: the real type replaces it.

namespace kelvra::llm {

struct LlmEngine {};

}  // namespace kelvra::llm
