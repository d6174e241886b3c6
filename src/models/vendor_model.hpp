#pragma once
// A model of the vendor's catalogue as it is installed in models/asr: its registry entry, the
// metadata file written beside it, the check of an installed file against the catalogue's
// size, and the language a vendor model id stands for.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "records/model_catalogue.hpp"
#include "recognizers/model_info.hpp"

namespace kelvra::models {

// The metadata language of a catalogue entry: its language_iso with "-Medical" or "-Legal"
// when the name says so and the language does not.
std::string meta_language(std::string_view name, std::string_view language_iso);
// Whether a catalogue entry is a streaming model, by its flag or its name.
bool is_streaming_entry(const records::TolvaModel& model);

// The registry entry of a catalogue model (models/asr/<model_id>.data), with its kind decided
// once by is_streaming_entry; nothing for a model id that cannot name a file there.
std::optional<recognizers::ModelInfo> registry_entry(const records::TolvaModel& model);

// Writes the metadata file beside the model file (its extension replaced by "meta.json").
// Error: the writer's text.
core::TextResult<> write_model_meta(const std::filesystem::path& model_file,
                                                  const records::TolvaModel& model, bool streaming);

// The length of an installed file when the catalogue gives a size and the file has another;
// nothing when the size is right, unknown, or the file cannot be measured.
std::optional<std::uint64_t> wrong_size(const std::filesystem::path& file, std::optional<std::uint64_t> expected);

// An upper-case language code for a model id: the registry entry's language, else the middle
// parts of "tolva-<parts>-<last>" (each shorter than 20 characters), else the whole id; upper
// case in the Unicode sense. (model_language of registry.hpp takes the first part only.)
std::string language_code_of_model(std::string_view id);

}  // namespace kelvra::models
