#include "records/settings_file.hpp"

#include "json/finite.hpp"
#include "json/messages.hpp"

namespace kelvra::records {

// Three example prompts, one entry per line.
const std::string_view kDefaultCustomPrompts = R"json([
        {"id": "example-bingo", "name": "Corporate Buzzword Bingo", "template": "List every corporate buzzword used in this meeting. Score the meeting out of 10 for buzzword density, then translate the three worst phrases into plain English.\n\n{{text}}"},
        {"id": "example-poem", "name": "Turn into a Poem", "template": "Rewrite this transcript as a dramatic, rhyming epic poem.\n\n{{text}}"},
        {"id": "example-therapy", "name": "Therapy Session Notes", "template": "Write mock clinical notes on the group dynamics of this conversation, ending with a follow-up plan.\n\n{{text}}"}
])json";

PersistentSettings default_persistent_settings() {
  PersistentSettings s;
  s.turn_detection_enabled = false;
  return s;
}

std::optional<std::size_t> persistent_settings_field_id(std::string_view key) {
  using C = json::Codec<PersistentSettings>;
  for (std::size_t i = 0; i < C::N; ++i) {
    if (C::names[i] == key || (!C::aliases[i].empty() && C::aliases[i] == key)) return i + 1;
  }
  return std::nullopt;
}

std::expected<PersistentSettings, std::string> parse_settings(std::string_view text) {
  // The file holds one object. The record framework would also take the array form (values
  // in field order), which no writer of this file produces: such a file is unreadable.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    return std::unexpected(json::text::invalid_type(json::text::kFoundSequence, "an object"));
  }
  return json::from_text<PersistentSettings>(text);
}

std::expected<std::string, std::string> serialize_settings(const PersistentSettings& settings) {
  return json::to_pretty_finite(settings);
}

}  // namespace kelvra::records

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::records::PersistentSettings)
