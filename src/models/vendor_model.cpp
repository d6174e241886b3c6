/*
 * Translates a vendor catalogue entry into its installed form: a registry entry, a metadata file
 * beside the model, a size check, and a language code derived from an id. The registry entry
 * carries the catalogue's language unchanged, while the metadata file gets the one from
 * meta_language, which may add a variant. Text matching on names is done in lower case, and the
 * original spelling is what gets stored.
 */
#include "core/error.hpp"
#include "models/vendor_model.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/utf8.hpp"
#include "models/model_id.hpp"
#include "models/registry.hpp"
#include "models/text_case.hpp"
#include "state/atomic_write.hpp"
#include "text_processing/unicode_classes.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

// Characters, counted as code points (a byte that is not well-formed counts as one).
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // The minimum step of one byte keeps the loop advancing when no well-formed sequence starts
    // here.
    i += std::max<std::size_t>(1, core::utf8_sequence_at(s, i).length);
    ++n;
  }
  return n;
}

}  // namespace

// Medical is tested first, so a name with both words gets "-Medical" only. A name containing
// "Medical" turns "en" into "en-Medical" but leaves "en-medical" as it is, which prevents a
// doubled suffix.
std::string meta_language(std::string_view name, std::string_view language_iso) {
  const std::string n = ascii_lower(name);
  const std::string l = ascii_lower(language_iso);
  std::string out(language_iso);
  if (n.find("medical") != std::string::npos) {
    if (l.find("medical") == std::string::npos) out += "-Medical";
  } else if (n.find("legal") != std::string::npos && l.find("legal") == std::string::npos) {
    out += "-Legal";
  }
  return out;
}

bool is_streaming_entry(const records::TolvaModel& model) {
  return model.streaming || ascii_lower(model.name).find("streaming") != std::string::npos;
}

std::optional<recognizers::ModelInfo> registry_entry(const records::TolvaModel& m) {
  // The id becomes part of a file name below, so it must pass this check first.
  if (!is_safe_model_stem(m.model_id)) return std::nullopt;
  recognizers::ModelInfo info;
  info.id = std::string(kIdPrefix) + m.model_id;
  info.name = m.name;
  info.model_type =
      is_streaming_entry(m) ? records::ModelType::StreamingTransducer : records::ModelType::OfflineTransducer;
  info.language = m.language_iso;
  info.download_url = m.url;
  info.directory_name = m.model_id + ".data";
  return info;
}

core::TextResult<> write_model_meta(const fs::path& model_file, const records::TolvaModel& m,
                                                  bool streaming) {
  fs::path meta = model_file;
  // Only the last extension is replaced, and the dot is supplied: "x.data" becomes "x.meta.json",
  // the name the registry looks for beside the model.
  meta.replace_extension("meta.json");
  const std::string text = model_meta_text({meta_language(m.name, m.language_iso), m.model_id, m.name, streaming});
  auto written = state::atomic_write(meta, text);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

std::optional<std::uint64_t> wrong_size(const fs::path& file, std::optional<std::uint64_t> expected) {
  if (!expected) return std::nullopt;
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  // A file that cannot be measured gives the same answer as a right size, so an empty result does
  // not prove that the file exists.
  if (ec || static_cast<std::uint64_t>(n) == *expected) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string language_code_of_model(std::string_view id) {
  if (auto m = get_model_by_id(id); m && !m->language.empty()) return text_processing::to_upper(m->language);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = id.find('-', start);
    parts.push_back(id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // At least three parts are needed, so that something lies between the prefix and the last part.
  // "tolva-en-medical-v1" gives "EN-MEDICAL", while "tolva-en" has two parts and comes back whole
  // as "TOLVA-EN".
  bool middle_ok = parts.size() >= 3 && ascii_lower(parts.front()) == "tolva";
  for (std::size_t i = 1; middle_ok && i + 1 < parts.size(); ++i) middle_ok = utf8_chars(parts[i]) < 20;
  if (!middle_ok) return text_processing::to_upper(id);
  std::string joined;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!joined.empty()) joined += "-";
    joined += parts[i];
  }
  return text_processing::to_upper(joined);
}

}  // namespace kelvra::models
