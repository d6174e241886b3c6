#pragma once
// The pipeline store: every pipeline (the four built-in ones and the user's) in
// pipelines.json in the data folder, loaded once at start-up and rewritten after each change.
//
// Two locks: the application state's slot `pipeline_store` around the store, which callers
// take first and hold across each call, and the store's own "pipelines" around the list.
// Save and delete release the list before they write, and the write takes it again and
// serialises a snapshot, so the file always holds one whole list.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "records/pipeline.hpp"

namespace kelvra::automation {

inline constexpr std::string_view kPipelineStoreTarget = "nuvrel_kelvra::automation::pipeline_store";

struct PipelineStore {
  std::filesystem::path path;
  core::SharedSlot<std::vector<records::Pipeline>> pipelines =
      core::make_shared_slot<std::vector<records::Pipeline>>("pipelines");
};

// The data folder joined with "pipelines.json".
std::filesystem::path pipelines_path();

// Reads pipelines.json (missing: the built-ins; unreadable or damaged: moved aside, then the
// built-ins), refreshes the built-ins in it, and writes the file. Never fails; logs problems.
PipelineStore load_pipeline_store();

core::TextResult<> write_pipelines_file(PipelineStore& store);

// A copy of the first pipeline with exactly this id.
std::optional<records::Pipeline> find_pipeline(PipelineStore& store, std::string_view id);

// A copy of the whole list, in the file's order.
std::vector<records::Pipeline> list_pipelines(PipelineStore& store);

// Insert or replace (an existing id keeps its place and its is_builtin), then write.
core::TextResult<> save_pipeline_to_store(PipelineStore& store, records::Pipeline pipeline);

// Removes a user pipeline, then writes; built-ins cannot be removed.
core::TextResult<> delete_pipeline_from_store(PipelineStore& store, std::string_view id);

// The four built-in pipelines, made afresh: one timestamp for all, new step ids.
std::vector<records::Pipeline> builtin_pipelines();

}  // namespace kelvra::automation
