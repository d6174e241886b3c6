#pragma once
// The four preference sections the running program works on, built from settings.json at
// start-up and turned back into the settings record for every save (each section is copied
// as a whole: the record has the sections' stored settings as its bases); the streaming
// recogniser's parameters and their hash; the echo canceller's default switches.
//
// Lock order wherever sections nest: prefs.vad, prefs.audio, prefs.models, prefs.general.
// A section's lock is never held while the settings are saved.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "records/settings_file.hpp"
#include "records/settings_parts.hpp"

namespace kelvra::state {

inline constexpr std::string_view kPreferencesTarget = "nuvrel_kelvra::state::preferences";

// Each section is the settings the file stores for it (records/settings_file.hpp, where every
// setting is declared with its default) and, for two of them, a value the file holds in a
// form of its own.
struct VadPrefs : records::VadSettings {};

// The echo-delay estimate carried from one session to the next.
struct AecCachedStats {
  std::uint64_t delay_samples = 0;
  float correlation_peak = 0.0F;
  bool initialized = false;
};

struct AudioPrefs : records::AudioSettings {
  // The file's three aec_cached_* keys; there only when the file marked the estimate valid.
  std::optional<AecCachedStats> aec_cached_stats;
};

struct ModelPrefs : records::ModelSettings {};

struct GeneralPrefs : records::GeneralSettings {
  // The file's custom_prompts text, read.
  std::vector<records::CustomPrompt> custom_prompts;
};

// The four sections as values: what start-up builds the application state's slots from.
struct PreferenceSections {
  VadPrefs vad;
  AudioPrefs audio;
  ModelPrefs models;
  GeneralPrefs general;
};

// The application state's four section slots, shared: copies of the handles reach the same
// sections. Named prefs.vad, prefs.audio, prefs.models and prefs.general.
struct Preferences {
  core::SharedSlot<VadPrefs> vad;
  core::SharedSlot<AudioPrefs> audio;
  core::SharedSlot<ModelPrefs> models;
  core::SharedSlot<GeneralPrefs> general;
};

// New slots holding the sections, under their lock names.
Preferences make_preferences(PreferenceSections sections);

// The sections of the record loaded at start-up, with the migrations of older values
// (each logged as it is applied; they reach the file with the next save).
PreferenceSections preferences_from_settings(const records::PersistentSettings& settings);

// The sections of the default record (no settings file).
PreferenceSections preferences_from_defaults();

// The settings record of the four sections at one instant: all four are held (leniently, in
// lock order) while they are copied.
records::PersistentSettings build_persistent_settings(const Preferences& prefs);

// Builds the record and saves it to settings_path() outside the section locks; the save's
// error text on failure.
core::TextResult<> persist_preferences(const Preferences& prefs);

records::StreamingParams streaming_params_from_prefs(const Preferences& prefs);
// The models section's eleven recogniser fields, copied from or into it.
records::StreamingParams streaming_params_of(const ModelPrefs& models);
void apply_streaming_params(ModelPrefs& models, const records::StreamingParams& params);

// SipHash-1-3 (keys zero) over the parameters that change what a recogniser does; the hot
// words count only while they are on, and the word-piece model path never.
std::uint64_t streaming_params_hash(const records::StreamingParams& params);
// The hash as 16 lowercase hexadecimal digits, leading zeros kept.
std::string streaming_params_hash_text(const records::StreamingParams& params);
// The bytes that are hashed.
std::string streaming_params_hash_input(const records::StreamingParams& params);

// The echo canceller's switches.
struct AecSettings {
  std::string noise_suppression;
  std::string echo_suppression;
  bool transient_suppressor = false;
  bool high_pass_filter = false;
};

// Noise suppression "off", echo suppression "high", both filters off.
AecSettings default_aec_settings();

}  // namespace kelvra::state
