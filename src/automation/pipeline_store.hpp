#pragma once
// The pipeline store (pipelines.json and the built-in pipelines). Placeholder: the real type replaces it.

namespace kelvra::automation {

struct PipelineStore {};

}  // namespace kelvra::automation
