/*
 * Reads and writes the settings text through the codec built on Describe<PersistentSettings>. On
 * reading, SettingsF32::decode marks a number that a float cannot hold as NaN, and parse_settings
 * then replaces each mark with the default, so one such number does not cost the user the other
 * settings. On writing, SettingsF32::encode prepares the floats and the finite writer refuses NaN
 * and infinity.
 */
#include "core/error.hpp"
#include "records/settings_file.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "json/finite.hpp"
#include "json/messages.hpp"
#include "json/number_text.hpp"

namespace kelvra::records {

// Three example prompts, one entry per line, the closing bracket indented by four blanks.
const std::string_view kDefaultCustomPrompts = R"json([
        {"id":"example-bingo","name":"Corporate Buzzword Bingo","template":"Read this meeting transcript through the lens of corporate jargon. List every buzzword and piece of business-speak that was used (for example \"synergy\", \"circling back\", \"low-hanging fruit\", \"move the needle\"). Then score the meeting out of 10 for buzzword density, and finish with a \"BS Translation\" section that rewrites the three worst phrases in plain English, as a patient colleague would explain them to a newcomer on their very first day in the office.\n\n{{text}}"},
        {"id":"example-poem","name":"Turn into a Poem","template":"Retell this meeting as a dramatic, rhyming epic poem. Use vivid metaphors and keep a steady meter throughout. Treat the participants as heroes of legend, and raise every small disagreement to the scale of a legendary clash, so that even the smallest decision reads like the turning point of a great saga. Give the poem a title, divide it into cantos, and end with a solemn closing stanza on what the meeting achieved.\n\n{{text}}"},
        {"id":"example-therapy","name":"Therapy Session Notes","template":"Write clinical therapy-session notes as if a therapist had silently observed this meeting. Include a diagnosis of the group dynamics, behavioural observations about each participant (their coping mechanisms, defence strategies and unspoken needs), and close with a \"Recommended Follow-Up treatment plan\" for the participants, with concrete exercises for the team's next meeting. Keep a calm, warm, professional and gently humorous tone throughout.\n\n{{text}}"}
    ])json";

PersistentSettings default_persistent_settings() { return PersistentSettings{}; }

std::optional<std::size_t> persistent_settings_field_id(std::string_view key) {
  using C = json::Codec<PersistentSettings>;
  for (std::size_t i = 0; i < C::N; ++i) {
    // The index counts from 0 and the result from 1, so "first_run_completed" gives 1. Without the
    // test for an empty alias, an empty key would match the first field that has no second name.
    if (C::names[i] == key || (!C::aliases[i].empty() && C::aliases[i] == key)) return i + 1;
  }
  return std::nullopt;
}

namespace detail {

core::TextResult<float> SettingsF32::decode(double v) {
  float out = 0.0F;
  // An error here would fail the whole record, so 1e39, above the float limit of about 3.4e38,
  // becomes NaN instead.
  if (!std::isfinite(v) || !json::detail::narrow_to_f32(v, out)) return std::numeric_limits<float>::quiet_NaN();
  return out;
}

// Plain widening would turn 0.1F into 0.10000000149011612 in the file. NaN and infinity pass
// through unchanged for the writer to refuse.
double SettingsF32::encode(float v) { return std::isfinite(v) ? json::f32_as_f64(v) : static_cast<double>(v); }

}  // namespace detail

core::TextResult<PersistentSettings> parse_settings(std::string_view text,
                                                              std::vector<std::string>* out_of_range) {
  // The file holds one object. The record framework would also take the array form (values
  // in field order), which no writer of this file produces: such a file is unreadable.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Empty or blank text gives npos, which must not be used as an index; it goes on to from_text.
  if (first != std::string_view::npos && text[first] == '[') {
    return std::unexpected(json::text::invalid_type(json::text::kFoundSequence, "an object"));
  }
  auto parsed = json::from_text<PersistentSettings>(text);
  if (!parsed) return parsed;
  static const PersistentSettings kDefaults;
  std::apply(
      [&](const auto&... f) {
        const auto one = [&](const auto& field) {
          using F = std::decay_t<decltype(field)>;
          // The test must be made at compile time, since a float reference cannot bind to the
          // string, bool or map members.
          if constexpr (std::is_same_v<typename F::via_type, detail::SettingsF32>) {
            float& value = (*parsed).*(field.member);
            // With "snr_threshold_db": 1e39 the member arrives as NaN, becomes -65 and its key is
            // reported. Keys are only appended, so a list passed in again keeps its earlier
            // entries.
            if (std::isnan(value)) {
              value = kDefaults.*(field.member);
              if (out_of_range) out_of_range->emplace_back(field.name);
            }
          }
        };
        (one(f), ...);
      },
      json::Describe<PersistentSettings>::fields);
  return parsed;
}

core::TextResult<std::string> serialize_settings(const PersistentSettings& settings) {
  return json::to_pretty_finite(settings);
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::PersistentSettings)
