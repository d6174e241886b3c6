#pragma once
// The four preference sections built from settings.json. Placeholders: the real sections,
// their fields and the function that builds them from the settings record replace these.

namespace kelvra::state {

struct VadPrefs {};
struct AudioPrefs {};
struct ModelPrefs {};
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
