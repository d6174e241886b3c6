/*
 * Connects the pages' model commands to the functions that do the work. A command reads its
 * arguments, fetches the model context or the application state if it needs one, awaits the task
 * and answers its invocation once, by resolving with JSON text or rejecting with plain text.
 * Helpers at the top turn each kind of result into such an answer, and the helpers that fetch a
 * context or sources reject the call themselves, after which the command must simply return. The
 * last method offers model selection to callers inside the program, who get the outcome as a
 * return value.
 */
#include "commands/model_commands.hpp"

#include <utility>

#include "commands/model.hpp"
#include "commands/model_selection.hpp"
#include "commands/offline_inference.hpp"
#include "app_state/app_state.hpp"
#include "models/artefacts.hpp"
#include "core/json_string.hpp"
#include "json/command.hpp"
#include "models/model_updates.hpp"
#include "models/vendor_lists.hpp"
#include "platform/path_text.hpp"
#include "records/model_catalogue.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {
namespace {

using Json = nlohmann::json;

// The resolver takes finished JSON, so the string is quoted and escaped here; an error goes out as
// plain text.
void answer_text(const shell::Resolver& r, const std::expected<std::string, std::string>& result) {
  if (result) r.resolve(core::json_string(*result));
  else r.reject_text(result.error());
}
// Success carries no value, which the page receives as JSON null.
void answer_void(const shell::Resolver& r, const std::expected<void, std::string>& result) {
  if (result) r.resolve("null");
  else r.reject_text(result.error());
}
template <class T>
void answer_value(const shell::Resolver& r, const T& value) {
  // Turning the value into JSON can itself fail, and then the call is rejected instead of
  // resolved.
  auto text = json::command_result(value);
  if (text) r.resolve(std::move(*text));
  else r.reject_text(text.error());
}

// The context, or nothing with the call rejected.
std::optional<ModelContext> context_for(const std::shared_ptr<shell::Shell>& app, const shell::Invocation& inv) {
  // An empty result means the call has been answered already, so a caller that went on to answer
  // would do so twice.
  auto ctx = model_context(app);
  if (!ctx) {
    inv.resolver.reject_text("state not managed for field `state` on command `" + inv.command +
                             "`: no state of type AppState has been registered");
  }
  return ctx;
}

// A dismissed dialog is no error: it resolves with null, and a chosen file with its path as a JSON
// string.
core::Task<void> pick(std::shared_ptr<shell::Shell> app, shell::Invocation inv, PickerKind kind) {
  auto task = pick_offline_file(app, kind);
  auto chosen = co_await std::move(task);
  inv.resolver.resolve(chosen ? core::json_string(platform::path_bytes(*chosen)) : std::string("null"));
}

}  // namespace

core::Task<void> select_model_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto id = json::arg<std::string>(args, "modelId", inv.command);
  // Arguments are checked before the state, so a malformed call gets the argument's error even
  // when no state is registered. The cast drops whatever the call returns, as the coroutine itself
  // yields nothing.
  if (!id) co_return (void)inv.resolver.reject_text(id.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  // Context and id are moved into the task, so neither may be used after this line.
  auto task = select_model(std::move(*ctx), std::move(*id));
  answer_text(inv.resolver, co_await std::move(task));
}

core::Task<void> reload_main_transcriber_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = reload_main_transcriber(std::move(*ctx));
  answer_text(inv.resolver, co_await std::move(task));
}

// The page is answered when the whole installation has ended, download and selection included, so
// the call can stay open for a long time.
core::Task<void> select_tolva_model_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto model = json::arg<records::TolvaModel>(args, "model", inv.command);
  if (!model) co_return (void)inv.resolver.reject_text(model.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = select_tolva_model(std::move(*ctx), std::move(*model));
  answer_void(inv.resolver, co_await std::move(task));
}

core::Task<void> apply_model_update_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto update = json::arg<records::ModelUpdate>(args, "update", inv.command);
  if (!update) co_return (void)inv.resolver.reject_text(update.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = apply_model_update(std::move(*ctx), std::move(*update));
  answer_void(inv.resolver, co_await std::move(task));
}

// Asks nothing of the shell, so it does not depend on a registered application state.
core::Task<void> check_model_updates_command(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  auto task = models::check_model_updates();
  auto updates = co_await std::move(task);
  answer_value(inv.resolver, updates);
}

core::Task<void> fetch_tolva_languages_command(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  auto task = models::fetch_tolva_languages();
  auto languages = co_await std::move(task);
  // Tested here because answer_value is given the bare list and would have no error to report.
  if (!languages) co_return (void)inv.resolver.reject_text(languages.error());
  answer_value(inv.resolver, *languages);
}

core::Task<void> fetch_tolva_models_command(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json args) {
  auto language = json::arg<std::string>(args, "languageIso", inv.command);
  if (!language) co_return (void)inv.resolver.reject_text(language.error());
  auto task = models::fetch_tolva_models(std::move(*language));
  auto list = co_await std::move(task);
  if (!list) co_return (void)inv.resolver.reject_text(list.error());
  answer_value(inv.resolver, *list);
}

core::Task<void> download_offline_model_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto model = json::arg<records::TolvaModel>(args, "model", inv.command);
  if (!model) co_return (void)inv.resolver.reject_text(model.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = download_offline_model(std::move(*ctx), std::move(*model));
  answer_void(inv.resolver, co_await std::move(task));
}

// The diarization files' sources as the settings name them, or nothing with the call rejected.
std::optional<models::ProvisioningSources> diarization_sources_for(const std::shared_ptr<shell::Shell>& app,
                                                                   const shell::Invocation& inv) {
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) {
    inv.resolver.reject_text("state not managed for field `state` on command `" + inv.command +
                             "`: no state of type AppState has been registered");
    return std::nullopt;
  }
  auto prefs = core::lock_or_text(state->prefs_models);
  if (!prefs) {
    inv.resolver.reject_text(prefs.error());
    return std::nullopt;
  }
  // The sources are built while the guard is held and returned by value, so the settings are not
  // locked during the download that follows.
  return diarization_sources(**prefs);
}

core::Task<void> download_diarization_model_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto sources = diarization_sources_for(app, inv);
  if (!sources) co_return;
  // The shell itself serves as the event sink, and the task shares ownership of it.
  auto task = download_diarization_model(app, std::move(*sources));
  answer_void(inv.resolver, co_await std::move(task));
}

// The file dialog for a .onnx file, then its installation: true once installed, false when the
// dialog was cancelled.
core::Task<void> install_diarization_model_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  // Fetched before the dialog opens, so the user is not asked for a file that could not be
  // installed anyway.
  auto sources = diarization_sources_for(app, inv);
  if (!sources) co_return;
  auto pick_task = pick_offline_file(app, PickerKind::DiarizationModel);
  auto chosen = co_await std::move(pick_task);
  // Resolved and not rejected, so the page can tell a cancelled dialog from a failed installation.
  if (!chosen) co_return (void)inv.resolver.resolve("false");
  auto task = install_diarization_model(app, std::move(*chosen), std::move(*sources));
  auto installed = co_await std::move(task);
  if (!installed) co_return (void)inv.resolver.reject_text(installed.error());
  inv.resolver.resolve("true");
}

// Whether the diarization model file is in the models folder.
core::Task<void> get_diarization_model_status_command(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  bool present = false;
  co_await core::blocking([&] {
    std::error_code ec;
    // A folder of that name counts as absent, and so does a check that fails, since the error code
    // is not looked at.
    present = std::filesystem::is_regular_file(models::artefact_path(models::ArtefactKind::DiarizationModel), ec);
  });
  inv.resolver.resolve(present ? "true" : "false");
}

// This picker and the three after it differ only in the kind they pass. The invocation moves into
// pick, which gives the answer, so nothing is left to answer here.
core::Task<void> pick_wav_file_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto task = pick(std::move(app), std::move(inv), PickerKind::Wav);
  co_await std::move(task);
}
core::Task<void> pick_audio_file_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto task = pick(std::move(app), std::move(inv), PickerKind::Audio);
  co_await std::move(task);
}
core::Task<void> pick_model_file_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto task = pick(std::move(app), std::move(inv), PickerKind::Model);
  co_await std::move(task);
}
core::Task<void> pick_silero_file_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto task = pick(std::move(app), std::move(inv), PickerKind::Silero);
  co_await std::move(task);
}

core::Task<void> probe_offline_models_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto id = json::arg<std::string>(args, "modelId", inv.command);
  if (!id) co_return (void)inv.resolver.reject_text(id.error());
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return (void)inv.resolver.reject_text("no state of type AppState has been registered");
  std::string result;
  // The probe runs on the blocking pool; state, id and result stay in this frame until it is done.
  co_await core::blocking([&] { result = probe_offline_models_in_downloads(*state, *id); });
  // Passed on unquoted, so the probe's result has to be JSON text already.
  inv.resolver.resolve(std::move(result));
}

core::Task<void> load_offline_model_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto model = json::arg<std::string>(args, "modelPath", inv.command);
  if (!model) co_return (void)inv.resolver.reject_text(model.error());
  // Two levels: the outer result fails on a malformed argument, the inner optional is empty when
  // no path was given. Only the first rejects the call; the second is handed on to the loader.
  auto silero = json::optional_arg<std::string>(args, "sileroPath", inv.command);
  if (!silero) co_return (void)inv.resolver.reject_text(silero.error());
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return (void)inv.resolver.reject_text("no state of type AppState has been registered");
  auto task = load_offline_model(state, std::move(*model), std::move(*silero));
  answer_text(inv.resolver, co_await std::move(task));
}

core::Task<void> transcribe_wav_offline_command(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto wav = json::arg<std::string>(args, "wavPath", inv.command);
  if (!wav) co_return (void)inv.resolver.reject_text(wav.error());
  auto silero = json::optional_arg<std::string>(args, "sileroPath", inv.command);
  if (!silero) co_return (void)inv.resolver.reject_text(silero.error());
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return (void)inv.resolver.reject_text("no state of type AppState has been registered");
  auto task = transcribe_wav_offline(state, std::move(*wav), std::move(*silero));
  auto result = co_await std::move(task);
  if (!result) co_return (void)inv.resolver.reject_text(result.error());
  // The result is already JSON at this point; sent through answer_text it would be quoted once
  // more and reach the page as a string.
  inv.resolver.resolve(offline_result_json(*result));
}

// Selection without an invocation: errors come back as the return value, and the text that a
// successful selection yields is dropped, since the caller only learns whether it worked.
core::Task<std::expected<void, std::string>> ProgramModels::select_model(std::shared_ptr<shell::Shell> app,
                                                                         std::string id) {
  auto ctx = model_context(app);
  if (!ctx) co_return std::unexpected(std::string("the application state is not registered"));
  // The namespace must be spelled out, because inside this member the bare name would find the
  // member itself and not the free function.
  auto task = commands::select_model(std::move(*ctx), std::move(id));
  auto selected = co_await std::move(task);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace kelvra::commands
