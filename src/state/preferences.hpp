#pragma once
// The four preference sections built from settings.json. Placeholders: the real sections,
// their fields and the function that builds them from the settings record replace these.

#include <cstdint>

namespace kelvra::state {

struct VadPrefs {};
struct AudioPrefs {};
struct ModelPrefs {
  // Idle time after which the speech models and the language model are unloaded, in
  // minutes; 0 switches that unloading off.
  std::uint32_t asr_idle_timeout_minutes = 0;
  std::uint32_t llm_idle_timeout_minutes = 0;
};
struct GeneralPrefs {};

struct PreferenceSections {
  VadPrefs vad;
  AudioPrefs audio;
  ModelPrefs models;
  GeneralPrefs general;
};

// Stands in for loading settings.json and building the sections from it.
inline PreferenceSections preferences_from_defaults() { return {}; }

}  // namespace kelvra::state
