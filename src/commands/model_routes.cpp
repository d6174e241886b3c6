// The page commands of the speech models and of the model downloads: their adapters and routes.
// The bodies are in model.cpp, model_commands.cpp, model_selection.cpp and
// llm_file_download.cpp.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "commands/llm.hpp"
#include "commands/llm_file_download.hpp"
#include "commands/model.hpp"
#include "commands/model_commands.hpp"
#include "commands/model_selection.hpp"
#include "core/slot.hpp"
#include "commands/offline_inference.hpp"
#include "llm/llm_catalogue.hpp"
#include "models/registry.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::commands {
namespace {

// Called like the synchronous commands, but answers from a task of its own: the models
// folder is read on the blocking pool.
core::Task<void> h_get_models(std::shared_ptr<shell::Shell>, shell::Invocation inv, nlohmann::json) {
  std::vector<recognizers::ModelInfo> list;
  std::optional<std::string> failure;
  try {
    co_await core::blocking([&] { list = get_models(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return reject(inv.resolver, "Task join error: " + *failure);
  answer(inv.resolver, list);
}

void h_delete_model(Call& c) {
  auto id = arg<std::string>(c, "modelId");
  if (!id) return reject(c.resolver, id.error());
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, delete_model(*id, (*st)->current_model, *c.owner));
}

void h_cancel_download(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, cancel_download(**st));
}

core::Task<void> h_download_llm_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto id = arg<std::string>(inv, args, "modelId");
  if (!id) co_return reject(inv.resolver, id.error());
  auto owner = app_state_of(*app, inv.command);
  if (!owner) co_return reject(inv.resolver, owner.error());
  std::string translation_repository;
  {
    auto prefs = core::lock_or_text((*owner)->prefs_models);
    if (!prefs) co_return reject(inv.resolver, prefs.error());
    translation_repository = (*prefs)->translation_model_repository;
  }
  auto task = models::download_llm_model(app, llm_download_slots(std::move(*owner)), std::move(*id),
                                         llm_file_lookup(paths::app_data_dir(), std::move(translation_repository)));
  auto done = co_await std::move(task);
  answer(inv.resolver, done);
}

// Whether the standalone transcriber is loaded.
void h_is_model_ready(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  bool ready = *core::lock_or_recover((*st)->transcriber) != nullptr;
  answer(c.resolver, ready);
}

// The file dialog for a .gguf file, then its installation as the model's file: true once
// installed, false when the dialog was cancelled.
core::Task<void> h_install_llm_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto id = arg<std::string>(inv, args, "modelId");
  if (!id) co_return reject(inv.resolver, id.error());
  // An unknown id is refused before the dialog opens.
  if (!llm::find_llm_model(*id)) co_return reject(inv.resolver, fmt::format("Unknown model ID: {}", *id));
  auto pick_task = pick_offline_file(app, PickerKind::LanguageModel);
  auto chosen = co_await std::move(pick_task);
  if (!chosen) co_return (void)inv.resolver.resolve("false");
  core::TextResult<> installed;
  co_await core::blocking([&] { installed = install_llm_model(*id, *chosen, paths::app_data_dir()); });
  if (!installed) co_return reject(inv.resolver, installed.error());
  inv.resolver.resolve("true");
}

const Route kModelRoutes[] = {
    {"cancel_download", CommandKind::Sync, &h_cancel_download},
    {"delete_model", CommandKind::Sync, &h_delete_model},
    {"get_models", CommandKind::Sync, &h_get_models},
    {"is_model_ready", CommandKind::Sync, &h_is_model_ready},
    {"apply_model_update", CommandKind::Async, &apply_model_update_command},
    {"check_model_updates", CommandKind::Async, &check_model_updates_command},
    {"download_diarization_model", CommandKind::Async, &download_diarization_model_command},
    {"install_diarization_model", CommandKind::Async, &install_diarization_model_command},
    {"get_diarization_model_status", CommandKind::Async, &get_diarization_model_status_command},
    {"download_llm_model", CommandKind::Async, &h_download_llm_model},
    {"install_llm_model", CommandKind::Async, &h_install_llm_model},
    {"download_offline_model", CommandKind::Async, &download_offline_model_command},
    {"fetch_tolva_languages", CommandKind::Async, &fetch_tolva_languages_command},
    {"fetch_tolva_models", CommandKind::Async, &fetch_tolva_models_command},
    {"load_offline_model", CommandKind::Async, &load_offline_model_command},
    {"pick_audio_file", CommandKind::Async, &pick_audio_file_command},
    {"pick_model_file", CommandKind::Async, &pick_model_file_command},
    {"pick_silero_file", CommandKind::Async, &pick_silero_file_command},
    {"pick_wav_file", CommandKind::Async, &pick_wav_file_command},
    {"probe_offline_models_in_downloads", CommandKind::Async, &probe_offline_models_command},
    {"reload_main_transcriber", CommandKind::Async, &reload_main_transcriber_command},
    {"select_model", CommandKind::Async, &select_model_command},
    {"select_tolva_model", CommandKind::Async, &select_tolva_model_command},
    {"transcribe_wav_offline", CommandKind::Async, &transcribe_wav_offline_command},
};

}  // namespace

std::span<const Route> model_routes() { return kModelRoutes; }

}  // namespace kelvra::commands
