/*
 * Keeps the pipelines as a list in memory and mirrors that list to a JSON file. Loading picks the
 * file's content or the built-ins, brings the built-ins up to date and writes the result back.
 * Saving and deleting change the list under its lock, then hand over to write_pipelines_file,
 * which locks it again to serialise it. The change is made in memory first, so when the write
 * fails the caller gets an error while the list already holds the change.
 */
#include "automation/pipeline_store.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "json/record.hpp"
#include "paths/app_paths.hpp"
#include "state/atomic_write.hpp"
#include "state/text_file.hpp"

namespace kelvra::automation {

namespace fs = std::filesystem;
using records::Pipeline;
using records::PipelineStep;
using records::PipelineStepType;

namespace {

using List = std::vector<Pipeline>;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

std::string lock_poisoned_text() { return fmt::format("Pipeline lock poisoned: {}", kPoisoned); }

// Save, delete and write refuse a poisoned list; readers use it all the same.
std::optional<core::SlotGuard<List>> lock_strict(PipelineStore& store) {
  // The poison flag is read while the lock is held, and the guard is handed to the caller so that
  // the check stays valid for as long as the list is used. On the nullopt path the guard is
  // released on return.
  auto guard = store.pipelines->acquire();
  if (store.pipelines->poisoned()) return std::nullopt;
  return guard;
}

// The index matters only in the fallback, where the second step of builtin-translate becomes
// "builtin-translate-step-1".
std::string new_step_id(std::string_view pipeline_id, std::size_t index) {
  if (auto id = core::new_uuid_v4()) return std::move(*id);
  // Without random bytes from the system the ids still have to be unique within the file.
  core::log_error(kPipelineStoreTarget, "[PipelineStore] No random step id for {}; using a fixed one", pipeline_id);
  return fmt::format("{}-step-{}", pipeline_id, index);
}

Pipeline builtin(std::string id, std::string name, std::string description, bool is_default,
                 std::initializer_list<PipelineStepType> types, const std::string& now) {
  Pipeline p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.description = std::move(description);
  p.is_default = is_default;
  p.is_builtin = true;
  std::size_t index = 0;
  for (PipelineStepType type : types) {
    // Steps keep the order of the type list, and each starts with an empty JSON object rather than
    // null.
    p.steps.push_back(PipelineStep{new_step_id(p.id, index++), type, true, nlohmann::json::object()});
  }
  p.created_at = now;
  p.updated_at = now;
  return p;
}

// The pointer refers into the list itself, so a push_back or erase can invalidate it; use it
// before changing the list and while its lock is held. With duplicate ids the first match wins.
Pipeline* find_in(List& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Pipeline& p) { return p.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// A read failure and a parse failure both come back as text, so the loader handles them in one
// branch.
core::TextResult<List> read_file(const fs::path& path) {
  auto text = state::read_text_file(path);
  if (!text) return std::unexpected(fmt::format("Failed to read pipelines file: {}", text.error().display()));
  auto parsed = json::from_text<List>(*text);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse pipelines JSON: {}", parsed.error()));
  return parsed;
}

// Built-ins always carry the current definition; a user pipeline that took a built-in's id
// keeps it.
void refresh_builtins(List& list) {
  for (Pipeline& fresh : builtin_pipelines()) {
    if (Pipeline* existing = find_in(list, fresh.id)) {
      // The whole entry is replaced, timestamps and step ids included, so edits saved to a
      // built-in last only until the next load. Its position in the list stays the same.
      if (existing->is_builtin) *existing = std::move(fresh);
    } else {
      // A built-in absent from the file is appended after the existing entries.
      list.push_back(std::move(fresh));
    }
  }
}

}  // namespace

std::vector<Pipeline> builtin_pipelines() {
  using T = PipelineStepType;
  const std::string now = core::rfc3339_utc(core::clock().system_now(), core::Rfc3339Fraction::shortest);
  List list;
  list.push_back(builtin("builtin-transcription-only", "Transcription Only",
                         "Basic transcription without any post-processing.", true, {T::transcribe}, now));
  list.push_back(builtin("builtin-transcribe-diarize", "Transcribe + Diarize",
                         "Transcription with speaker identification.", false, {T::transcribe, T::diarize}, now));
  list.push_back(builtin("builtin-full-meeting", "Full Meeting",
                         "Complete meeting processing: diarization, speaker stats, summary, and chapters.", false,
                         {T::transcribe, T::diarize, T::speaker_statistics, T::summarize, T::topic_chapters}, now));
  list.push_back(builtin("builtin-translate", "Translate",
                         "Transcription followed by translation to another language.", false,
                         {T::transcribe, T::translate}, now));
  return list;
}

fs::path pipelines_path() { return paths::app_data_dir() / "pipelines.json"; }

PipelineStore load_pipeline_store() {
  PipelineStore store;
  store.path = pipelines_path();
  List list;
  std::error_code ec;
  (void)fs::status(store.path, ec);
  // A missing file shows up as an error here, so a first run gets the built-ins without any
  // quarantine.
  if (ec) {
    core::log_info(kPipelineStoreTarget, "[PipelineStore] No pipelines.json found, creating default pipelines.");
    list = builtin_pipelines();
  } else if (auto loaded = read_file(store.path)) {
    core::log_info(kPipelineStoreTarget, "[PipelineStore] Loaded {} pipelines from {}", loaded->size(),
                   store.path.string());
    list = std::move(*loaded);
  } else {
    core::log_error(kPipelineStoreTarget, "[PipelineStore] Failed to load pipelines: {}. Quarantining and creating defaults.",
                    loaded.error());
    // This has to come before the write at the end of loading, which puts the new list at the same
    // path. A failed move is logged and loading goes on.
    if (auto moved = state::quarantine_corrupted(store.path); !moved) {
      core::log_error(kPipelineStoreTarget, "[PipelineStore] Quarantine also failed: {}", moved.error().display());
    }
    list = builtin_pipelines();
  }
  // Runs whichever branch filled the list; for a list just made from the built-ins it merely
  // replaces each one with an equivalent that has new step ids.
  refresh_builtins(list);
  *store.pipelines->acquire() = std::move(list);
  // A failed write is only logged, since the store in memory is complete and can be used without
  // the file.
  if (auto written = write_pipelines_file(store); !written) {
    core::log_error(kPipelineStoreTarget, "[PipelineStore] Failed to save initial pipelines: {}", written.error());
  }
  return store;
}

core::TextResult<> write_pipelines_file(PipelineStore& store) {
  std::string bytes;
  {
    // The guard lives only in this block, so the list is not locked during the disk write. A
    // poisoned list returns here, before the file is touched.
    auto list = lock_strict(store);
    if (!list) return std::unexpected(lock_poisoned_text());
    bytes = records::serialize_pipelines_pretty(**list);
  }
  if (auto written = state::atomic_write(store.path, bytes); !written) {
    return std::unexpected(fmt::format("Failed to write pipelines file: {}", written.error().display()));
  }
  return {};
}

std::optional<Pipeline> find_pipeline(PipelineStore& store, std::string_view id) {
  // The result is copied out while the guard is held, so it stays valid after later changes to the
  // list.
  auto list = core::lock_or_recover(*store.pipelines);
  if (const Pipeline* found = find_in(*list, id)) return *found;
  return std::nullopt;
}

// The temporary guard lives until the end of the return expression, so the copy is made under the
// lock.
std::vector<Pipeline> list_pipelines(PipelineStore& store) { return *core::lock_or_recover(*store.pipelines); }

core::TextResult<> save_pipeline_to_store(PipelineStore& store, Pipeline pipeline) {
  // Any updated_at passed in by the caller is overwritten.
  pipeline.updated_at = core::rfc3339_utc(core::clock().system_now(), core::Rfc3339Fraction::shortest);
  {
    auto list = lock_strict(store);
    if (!list) return std::unexpected(lock_poisoned_text());
    if (Pipeline* existing = find_in(**list, pipeline.id)) {
      // Taken over before the assignment below replaces the old entry, so saving over a pipeline
      // cannot change whether it counts as built-in.
      pipeline.is_builtin = existing->is_builtin;
      *existing = std::move(pipeline);
    } else {
      // A creation time supplied by the caller is kept; an empty one gets the save time, making
      // both timestamps equal.
      if (pipeline.created_at.empty()) pipeline.created_at = pipeline.updated_at;
      (*list)->push_back(std::move(pipeline));
    }
  }
  if (auto written = write_pipelines_file(store); !written) return written;
  core::log_info(kPipelineStoreTarget, "[PipelineStore] Pipeline saved successfully.");
  return {};
}

core::TextResult<> delete_pipeline_from_store(PipelineStore& store, std::string_view id) {
  {
    // The guard must be gone before the write at the end, because write_pipelines_file acquires
    // the same slot.
    auto list = lock_strict(store);
    if (!list) return std::unexpected(lock_poisoned_text());
    List& items = **list;
    // Searches directly instead of through find_in because erase needs an iterator.
    auto it = std::find_if(items.begin(), items.end(), [&](const Pipeline& p) { return p.id == id; });
    if (it == items.end()) return std::unexpected(fmt::format("Pipeline '{}' not found.", id));
    // Both refusals return before the erase, leaving list and file as they were.
    if (it->is_builtin) return std::unexpected(std::string("Cannot delete a built-in pipeline."));
    // Copied because the erase destroys the entry that the log line names.
    const std::string name = it->name;
    items.erase(it);
    core::log_info(kPipelineStoreTarget, "[PipelineStore] Deleted pipeline: {}", name);
  }
  return write_pipelines_file(store);
}

}  // namespace kelvra::automation
