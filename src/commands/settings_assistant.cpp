// The settings of the language model, the cloud provider, the prompts, translation and
// meetings that have bodies of their own: the performance profile and the model it needs, the
// GPU offload, the provider's fields, the custom prompts, the translation languages and the
// default meeting pipeline.

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "commands/llm.hpp"
#include "commands/settings_handlers.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "llm/cloud_providers.hpp"
#include "llm/llm_catalogue.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::commands {

// Both languages change inside one strict_store call, and the save follows once that has
// succeeded. The texts are stored as given, with no check that they name a known language or
// differ from each other. When the save fails, its text is the answer while the new pair stays in
// effect in memory.
core::TextResult<> set_translation_languages(const SettingsState& st, const std::string& source, const std::string& target) {
  core::log_info(kSettingsTarget, "[MAIN] set_translation_languages: source={}, target={}", source, target);
  if (auto r = settings_detail::strict_store(st.prefs.general,
                                             [&](state::GeneralPrefs& g) {
                                               g.translation_source_language = source;
                                               g.translation_target_language = target;
                                             });
      !r)
    return r;
  return save_preferences(st);
}

// Takes the whole list as JSON text and replaces the stored prompts with it; nothing is merged, so
// a prompt left out of the text is gone. Parsing comes before the section is touched, so malformed
// text is answered with an error and the earlier prompts stay as they were.
core::TextResult<> set_custom_prompts(const SettingsState& st, const std::string& prompts) {
  auto parsed = json::from_text<std::vector<records::CustomPrompt>>(prompts);
  if (!parsed) return std::unexpected("Failed to parse prompts JSON: " + parsed.error());
  // The parsed list is moved into the section, so `parsed` must not be read after this call.
  if (auto r = settings_detail::strict_store(st.prefs.general,
                                             [&](state::GeneralPrefs& g) { g.custom_prompts = std::move(*parsed); });
      !r)
    return r;
  return save_preferences(st);
}

// The opposite way to set_custom_prompts: the stored list goes out as JSON text. The guard `g`
// lives until the function returns, so the list cannot be changed by another holder of the lock
// while it is being written out.
core::TextResult<std::string> get_custom_prompts(const SettingsState& st) {
  auto g = core::lock_or_text(st.prefs.general);
  if (!g) return std::unexpected(std::move(g.error()));
  // An exception from the serialiser is turned into an error text here, so that callers see a
  // failure only through the result.
  try {
    return records::serialize_custom_prompts((*g)->custom_prompts);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize prompts: ") + e.what());
  }
}

// An absent id clears the default, as the optional is assigned whole. The id is not checked
// against the pipelines that exist, so whoever reads it later must cope with one that is unknown.
core::TextResult<> set_default_meeting_pipeline(const SettingsState& st, const std::optional<std::string>& pipeline_id) {
  core::log_info(kSettingsTarget, "[SETTINGS] set_default_meeting_pipeline: {}",
                 pipeline_id ? "Some(" + core::debug_quoted(*pipeline_id) + ")" : std::string("None"));
  if (auto r = settings_detail::strict_store(
          st.prefs.general, [&](state::GeneralPrefs& g) { g.default_meeting_pipeline_id = pipeline_id; });
      !r)
    return r;
  return save_preferences(st);
}

// The four fields are replaced as a set: an empty text overwrites the earlier value like any
// other, so a caller that changes one field must pass the other three again. Nothing here checks
// that the provider is known or that the key works.
core::TextResult<> set_cloud_config(const SettingsState& st, const std::string& provider, const std::string& api_key,
                            const std::string& hostname, const std::string& model_id) {
  // Neither the key nor the host (which may hold a password) is logged, and a key pasted into
  // another field stays hidden.
  core::log_info(kSettingsTarget, "[SETTINGS] set_cloud_config: provider={}, model={}",
                 llm::mask_key(provider, api_key), llm::mask_key(model_id, api_key));
  if (auto r = settings_detail::strict_store(st.prefs.general,
                                             [&](state::GeneralPrefs& g) {
                                               g.cloud_provider = provider;
                                               g.cloud_api_key = api_key;
                                               g.cloud_hostname = hostname;
                                               g.cloud_model_id = model_id;
                                             });
      !r)
    return r;
  return save_preferences(st);
}

// The switch and the layer map are copied under one lock, so the pair matches even if a setter
// runs right after.
core::TextResult<records::LlmGpuSettings> get_llm_gpu_settings(const SettingsState& st) {
  auto m = core::lock_or_text(st.prefs.models);
  if (!m) return std::unexpected(std::move(m.error()));
  return records::LlmGpuSettings{(*m)->llm_gpu_offload, (*m)->llm_gpu_layers_per_model};
}

// The order is store, unload, save. The new values must be in the section before the engine goes,
// because a generation that starts right after the unload loads the model with whatever the
// section holds then.
core::TextResult<> set_llm_gpu_settings(const SettingsState& st, const LlmEngineSlots& engine, bool enabled,
                                std::uint32_t layers, const std::string& model_id) {
  core::log_info(kSettingsTarget, "[SETTINGS] set_llm_gpu_settings: model_id={}, enabled={}, layers={}", model_id,
                 enabled, layers);
  if (auto r = settings_detail::strict_store(st.prefs.models,
                                             [&](state::ModelPrefs& m) {
                                               m.llm_gpu_offload = enabled;
                                               // Only this model's entry is added or replaced; the
                                               // counts of other models stay. The cap works
                                               // silently: a request for 999 layers stores 200, one
                                               // for 35 stores 35, and 0 is kept as 0. The switch
                                               // above, by contrast, is one value for all models.
                                               m.llm_gpu_layers_per_model[model_id] =
                                                   std::min(layers, kMaxLlmGpuLayers);
                                             });
      !r)
    return r;
  auto unloaded = unload_llm_engine(
      engine, [] { core::log_info(kSettingsTarget, "[SETTINGS] Unloading LLM engine (GPU settings changed)"); });
  // A failed unload ends the call before the save: the new values are then in memory but not yet
  // on disk, and the next setter that saves the record writes them too.
  if (!unloaded) return std::unexpected(std::move(unloaded.error()));
  return save_preferences(st);
}

// The flag is only ever raised here; no argument can lower it. A repeated call changes nothing in
// memory but saves again.
core::TextResult<> set_performance_setup_complete(const SettingsState& st) {
  core::log_info(kSettingsTarget, "[SETTINGS] set_performance_setup_complete: true");
  if (auto r = settings_detail::strict_store(
          st.prefs.general, [&](state::GeneralPrefs& g) { g.has_completed_performance_setup = true; });
      !r)
    return r;
  return save_preferences(st);
}

// The match is exact, so "Light" is no profile. An empty result does not tell "off" and "cloud"
// from an unknown text; set_performance_profile makes that distinction itself. The views point at
// string literals and stay valid for the whole run. An id added here must also be in the
// catalogue, or its profile is refused.
std::optional<std::string_view> profile_llm_model_id(std::string_view profile) {
  if (profile == "light") return "qwen3-0.6b";
  if (profile == "standard") return "lfm2-2.6b-transcript";
  if (profile == "advanced") return "qwen3-4b";
  if (profile == "maximum") return "qwen3-8b";
  if (profile == "gemma-e2b") return "gemma-4-e2b";
  if (profile == "gemma-e4b") return "gemma-4-e4b";
  if (profile == "gemma-12b") return "gemma-4-12b";
  return std::nullopt;
}

// All refusals come before the store, so a rejected profile leaves the earlier one in force. Take
// "light": it maps to "qwen3-0.6b", the catalogue entry is looked up, the profile is stored and
// saved, and the entry's id, name and size are returned if the model is not yet under data_root.
core::TextResult<PerformanceProfileResult> set_performance_profile(const SettingsState& st,
                                                                            const std::string& profile,
                                                                            const std::filesystem::path& data_root) {
  core::log_info(kSettingsTarget, "[SETTINGS] set_performance_profile: {}", profile);
  const auto model_id = profile_llm_model_id(profile);
  // "off" and "cloud" have no local model yet are valid, so they are let through by name; a text
  // such as "turbo" ends here. A new profile without a local model must be added to this condition
  // and to the message.
  if (!model_id && profile != "off" && profile != "cloud") {
    return std::unexpected(fmt::format("Invalid profile: '{}'. Must be off, light, standard, advanced, maximum, "
                                       "gemma-e2b, gemma-e4b, gemma-12b, or cloud.",
                                       profile));
  }
  // Empty for "off" and "cloud", which also makes the download check at the end pass them by.
  const auto model = model_id ? llm::find_llm_model(*model_id) : std::nullopt;
  if (model_id && !model) {
    // Every local step of this profile would fail to load its model: the choice is refused
    // rather than stored as one that needs nothing.
    return std::unexpected(fmt::format(
        "Profile '{}' is not available: its model '{}' is not in the model catalogue and cannot be downloaded.",
        profile, *model_id));
  }
  // The result type differs from strict_store's, so the error is wrapped anew instead of returning
  // `r`.
  if (auto r = settings_detail::strict_store(st.prefs.general,
                                             [&](state::GeneralPrefs& g) { g.performance_profile = profile; });
      !r)
    return std::unexpected(std::move(r.error()));
  // When the save fails the caller gets the error and no download report, although the profile is
  // already in effect in memory.
  if (auto saved = save_preferences(st); !saved) return std::unexpected(std::move(saved.error()));
  // A missing model does not undo the choice: the profile is stored first, and the answer tells
  // the page what to fetch.
  if (model && !llm::is_llm_downloaded(*model, data_root)) {
    core::log_info(kSettingsTarget, "[SETTINGS] Profile '{}' requires model '{}' which is not downloaded", profile,
                   model->id);
    return PerformanceProfileResult{true, model->id, model->name, model->size_mb};
  }
  // The default result, with no download needed and no model named, covers both a profile without
  // a local model and one whose model is already there.
  return PerformanceProfileResult{};
}

namespace settings_detail {

// The adapters below share one shape: the arguments are read in order, the first bad one rejects
// the call, and only then is the state fetched and the setter run, so a malformed call changes
// nothing. view.st refers into the state that `owner` leads to, so both must stay alive until the
// answer is given.
void h_set_translation_languages(Call& c) {
  auto source = arg<std::string>(c, "source");
  if (!source) return reject(c.resolver, source.error());
  auto target = arg<std::string>(c, "target");
  if (!target) return reject(c.resolver, target.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_translation_languages(view.st, *source, *target));
}

void h_set_custom_prompts(Call& c) {
  auto prompts = arg<std::string>(c, "prompts");
  if (!prompts) return reject(c.resolver, prompts.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_custom_prompts(view.st, *prompts));
}

// Two layers are unpacked here: `id` itself fails when the argument is malformed, while the
// optional inside it is empty when no pipeline was given, which the setter takes as clearing the
// default.
void h_set_default_meeting_pipeline(Call& c) {
  auto id = optional_arg<std::string>(c, "pipelineId");
  if (!id) return reject(c.resolver, id.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_default_meeting_pipeline(view.st, *id));
}

void h_set_cloud_config(Call& c) {
  auto provider = arg<std::string>(c, "provider");
  if (!provider) return reject(c.resolver, provider.error());
  auto api_key = arg<std::string>(c, "apiKey");
  if (!api_key) return reject(c.resolver, api_key.error());
  auto hostname = arg<std::string>(c, "hostname");
  if (!hostname) return reject(c.resolver, hostname.error());
  auto model_id = arg<std::string>(c, "modelId");
  if (!model_id) return reject(c.resolver, model_id.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_cloud_config(view.st, *provider, *api_key, *hostname, *model_id));
}

void h_get_llm_gpu_settings(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, get_llm_gpu_settings(view.st));
}

// The layer count is read as an unsigned 32-bit number and passed on uncapped; the limit is
// applied in set_llm_gpu_settings.
void h_set_llm_gpu_settings(Call& c) {
  auto enabled = arg<bool>(c, "enabled");
  if (!enabled) return reject(c.resolver, enabled.error());
  auto layers = arg<std::uint32_t>(c, "layers");
  if (!layers) return reject(c.resolver, layers.error());
  auto model_id = arg<std::string>(c, "modelId");
  if (!model_id) return reject(c.resolver, model_id.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  // The engine and the id of its loaded model are handed over together, so that the unload can
  // deal with both slots.
  const LlmEngineSlots engine{(*owner)->llm_engine, (*owner)->llm_loaded_model_id};
  answer(c.resolver, set_llm_gpu_settings(view.st, engine, *enabled, *layers, *model_id));
}

void h_set_performance_setup_complete(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_performance_setup_complete(view.st));
}

// The application's data folder is passed in from here, which keeps set_performance_profile free
// of a fixed location for the downloaded models.
void h_set_performance_profile(Call& c) {
  auto profile = arg<std::string>(c, "profile");
  if (!profile) return reject(c.resolver, profile.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_performance_profile(view.st, *profile, paths::app_data_dir()));
}

}  // namespace settings_detail

}  // namespace kelvra::commands
