/*
 * Keeps the prompts sent with AI tasks: three built-in ones, overlaid by the user's own from
 * ai_prompts.json. Loading starts from the built-in set and lets each stored entry replace or add
 * to it, so the file holds only what was saved and never a copy of the defaults. Saving and
 * resetting hold one mutex while they read the whole file, change a single entry and write
 * everything back. The route handlers at the end turn command arguments into these calls, and run
 * the two that write through core::blocking.
 */
#include "commands/ai_prompts.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "paths/app_paths.hpp"
#include "state/atomic_write.hpp"
#include "state/text_file.hpp"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;
using records::SavedPrompt;
using records::SavedPrompts;

// The failures are kept apart from missing because a save may start a new file when there is none,
// but must first move aside one that exists and can't be read or parsed.
enum class FileState { missing, unreadable, unparsable, read };

// prompts is filled only in the read state, and error only in the unreadable and unparsable ones.
struct PromptFile {
  FileState state = FileState::missing;
  SavedPrompts prompts;
  std::string error;
};

PromptFile read_prompt_file(const fs::path& path) {
  std::error_code ec;
  // Only a definite not-found counts as missing. Any other status failure falls through to the
  // read, so that its error is reported instead of the file being taken as absent.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return {};
  auto text = state::read_text_file(path);
  if (!text) return {FileState::unreadable, {}, text.error().display()};
  auto parsed = json::from_text<SavedPrompts>(*text);
  if (!parsed) return {FileState::unparsable, {}, parsed.error()};
  return {FileState::read, std::move(*parsed), {}};
}

core::TextResult<> write_prompt_file(const fs::path& path, const SavedPrompts& prompts) {
  if (auto written = state::atomic_write(path, records::serialize_saved_prompts_pretty(prompts)); !written)
    return std::unexpected(fmt::format("Failed to write prompts file: {}", written.error().display()));
  return {};
}

// Each save and reset reads, changes and rewrites the whole file: without this, two that
// overlap would lose the earlier one's change.
std::mutex& file_mutex() {
  // A function-local static is built on first use, and C++ makes that safe when two threads arrive
  // together.
  static std::mutex m;
  return m;
}

}  // namespace

fs::path ai_prompts_path() { return paths::app_data_dir() / "ai_prompts.json"; }

// The ids are the keys a saved prompt must use to override a default. {{text}} is plain text here:
// nothing in these functions fills it in.
SavedPrompts builtin_ai_prompts() {
  return {
      {"core-summarize",
       SavedPrompt{"You are a helpful assistant that summarizes text concisely and accurately.",
                   "Please summarize the following transcript, highlighting key points:\n\n{{text}}"}},
      {"core-action-items",
       SavedPrompt{"You are a helpful assistant that extracts action items from meeting transcripts.",
                   "Extract all action items, tasks, and to-dos from this transcript as a checklist:\n\n{{text}}"}},
      {"core-key-points",
       SavedPrompt{"You are a helpful assistant that identifies key points and decisions.",
                   "List the key points, decisions, and important information from this transcript:\n\n{{text}}"}},
  };
}

// Never fails: if the file is missing or bad, the built-in prompts are returned alone.
SavedPrompts load_ai_prompts() {
  SavedPrompts prompts = builtin_ai_prompts();
  const fs::path path = ai_prompts_path();
  PromptFile file = read_prompt_file(path);
  switch (file.state) {
    case FileState::missing:
      break;
    case FileState::unreadable:
      core::log_error(kAiPromptsTarget, "[AI Prompts] Failed to read prompts file: {}", file.error);
      break;
    case FileState::unparsable:
      core::log_error(kAiPromptsTarget, "[AI Prompts] Failed to parse prompts: {}", file.error);
      break;
    case FileState::read:
      core::log_info(kAiPromptsTarget, "[AI Prompts] Loaded {} user prompts from {}", file.prompts.size(), path.string());
      // The user's entry wins over a built-in one with the same id. With core-summarize and one
      // new id in the file, the logs report 2 user prompts and 4 in total.
      for (auto& [id, prompt] : file.prompts) prompts.insert_or_assign(id, std::move(prompt));
      break;
  }
  core::log_info(kAiPromptsTarget, "[AI Prompts] Returning {} total prompts", prompts.size());
  return prompts;
}

core::TextResult<> save_ai_prompt(std::string_view task_id, std::string system_prompt,
                                                std::string user_prompt_template) {
  std::lock_guard lock(file_mutex());
  const fs::path path = ai_prompts_path();
  PromptFile file = read_prompt_file(path);
  if (file.state == FileState::unreadable || file.state == FileState::unparsable) {
    // The user's earlier prompts may still be in it: moved aside, not written over.
    if (auto moved = state::quarantine_corrupted(path); !moved) {
      core::log_error(kAiPromptsTarget, "[AI Prompts] Prompts file {} ({}) could not be moved aside: {}", path.string(),
                      file.error, moved.error().display());
      // Returning before any write leaves the old file in place when it can't be moved.
      return std::unexpected(fmt::format("Failed to move aside the unreadable prompts file: {}", moved.error().display()));
    }
    file.prompts.clear();
  }
  file.prompts.insert_or_assign(std::string(task_id), SavedPrompt{std::move(system_prompt), std::move(user_prompt_template)});

  std::error_code ec;
  // An existing directory is not an error here; a missing one is created along with its parents.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to create directory: {}", core::IoError::from_error_code(ec).display()));
  if (auto written = write_prompt_file(path, file.prompts); !written) return written;
  core::log_info(kAiPromptsTarget, "[AI Prompts] Saved prompt for task '{}' to {}", task_id, path.string());
  return {};
}

// Removing the stored entry is enough to bring a built-in prompt back, since the next load finds
// nothing to lay over it. An id without a default disappears altogether.
core::TextResult<> reset_ai_prompt(std::string_view task_id) {
  std::lock_guard lock(file_mutex());
  const fs::path path = ai_prompts_path();
  PromptFile file = read_prompt_file(path);
  // A file that cannot be parsed holds no entry to remove, and is left as it is.
  if (file.state != FileState::read) return {};
  auto entry = file.prompts.find(std::string(task_id));
  // An id that was never saved counts as success, and the file is not rewritten.
  if (entry == file.prompts.end()) return {};
  file.prompts.erase(entry);
  if (auto written = write_prompt_file(path, file.prompts); !written) return written;
  core::log_info(kAiPromptsTarget, "[AI Prompts] Reset prompt for task '{}'", task_id);
  return {};
}

// ---- routes ----

namespace {

// Has no reject path, because loading falls back to the built-in prompts on failure.
void h_load_ai_prompts(Call& c) { c.resolver.resolve(records::serialize_saved_prompts(load_ai_prompts())); }

// The parameters are taken by value so that they live in the coroutine frame across the
// suspension. The first argument that fails ends the call before the file is touched.
core::Task<void> h_save_ai_prompt(std::shared_ptr<shell::Shell>, shell::Invocation inv, nlohmann::json args) {
  auto task_id = arg<std::string>(inv, args, "taskId");
  if (!task_id) co_return reject(inv.resolver, task_id.error());
  auto system_prompt = arg<std::string>(inv, args, "systemPrompt");
  if (!system_prompt) co_return reject(inv.resolver, system_prompt.error());
  auto user_template = arg<std::string>(inv, args, "userPromptTemplate");
  if (!user_template) co_return reject(inv.resolver, user_template.error());
  core::TextResult<> saved;
  // The lambda captures locals by reference, which holds because the frame stays alive while the
  // co_await is pending. saved must not be read before it completes.
  co_await core::blocking(
      [&] { saved = save_ai_prompt(*task_id, std::move(*system_prompt), std::move(*user_template)); });
  answer(inv.resolver, saved);
}

core::Task<void> h_reset_ai_prompt(std::shared_ptr<shell::Shell>, shell::Invocation inv, nlohmann::json args) {
  auto task_id = arg<std::string>(inv, args, "taskId");
  if (!task_id) co_return reject(inv.resolver, task_id.error());
  core::TextResult<> reset;
  co_await core::blocking([&] { reset = reset_ai_prompt(*task_id); });
  answer(inv.resolver, reset);
}

const Route kAiPromptsRoutes[] = {
    {"load_ai_prompts", CommandKind::Sync, &h_load_ai_prompts},
    {"reset_ai_prompt", CommandKind::Async, &h_reset_ai_prompt},
    {"save_ai_prompt", CommandKind::Async, &h_save_ai_prompt},
};

}  // namespace

// The span points at an array with static storage, so callers may keep it.
std::span<const Route> ai_prompts_routes() { return kAiPromptsRoutes; }

}  // namespace kelvra::commands
