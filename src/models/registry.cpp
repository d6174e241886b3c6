/*
 * Builds the list of installed models from the files in models/asr: each ".data" file is an entry,
 * filled in from the ".meta.json" of the same stem or, where that says nothing, by guesses from
 * the names. Lookups by id or language filter a fresh scan, so there is no cache to refresh after
 * an installation or a removal. The update check reads the same folder from the other side,
 * starting at the metadata files and keeping those whose model is there. Unreadable folders and
 * files count as absent and raise no error.
 */
#include "core/error.hpp"
#include "models/registry.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "models/model_id.hpp"
#include "models/text_case.hpp"
#include "paths/app_paths.hpp"
#include "platform/path_text.hpp"
#include "state/text_file.hpp"

KELVRA_JSON_CODEC_INSTANTIATE(kelvra::recognizers::ModelInfo)

namespace kelvra::models {
namespace {

namespace fs = std::filesystem;

// Reads a field leniently: a value that is not a string counts as absent and is no error, so
// {"language": 5, "name": "X"} still yields the name.
struct IfString {
  using repr = nlohmann::json;
  static core::TextResult<std::optional<std::string>> decode(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  }
  static nlohmann::json encode(const std::optional<std::string>& m) { return m ? nlohmann::json(*m) : nlohmann::json(); }
};

struct IfBool {
  using repr = nlohmann::json;
  // The same leniency for the flag: "true" as a string or 1 as a number counts as absent, and
  // entry_for then guesses the type from the names.
  static core::TextResult<std::optional<bool>> decode(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
  }
  static nlohmann::json encode(const std::optional<bool>& m) { return m ? nlohmann::json(*m) : nlohmann::json(); }
};

}  // namespace
}  // namespace kelvra::models

// The metadata as read: every field may be missing or of another type without the rest being lost,
// and each user of it supplies its own fallback.
template <>
struct kelvra::json::Describe<kelvra::models::ModelMeta> {
  using R = kelvra::models::ModelMeta;
  static constexpr std::string_view name = "ModelMeta";
  static constexpr auto fields = std::tuple{
      json::defaulted("language", &R::language).via<kelvra::models::IfString>(),
      json::defaulted("model_id", &R::model_id).via<kelvra::models::IfString>(),
      json::defaulted("name", &R::name).via<kelvra::models::IfString>(),
      json::defaulted("streaming", &R::streaming).via<kelvra::models::IfBool>(),
  };
};

namespace kelvra::models {
namespace {

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Builds an entry from the stem alone when there is no metadata. Metadata wins field by field, so
// a file that only names a language still gets the made-up name and the guessed type.
ModelInfo entry_for(const std::string& stem, const std::optional<ModelMeta>& meta) {
  ModelInfo m;
  m.id = std::string(kIdPrefix) + stem;
  m.name = meta && meta->name ? *meta->name : "Nuvrel Kelvra Model (" + stem + ")";
  m.language = meta && meta->language ? *meta->language : "en";
  // A language without a region or variant takes its variant from the name: "en" with "Foo
  // Medical" becomes "en-medical", while "en-US" stays as it is. "medical" is looked for first and
  // wins over "legal".
  if (!contains(m.language, "-")) {
    const std::string lowered = ascii_lower(m.name);
    if (contains(lowered, "medical")) m.language += "-medical";
    else if (contains(lowered, "legal")) m.language += "-legal";
  }
  // The metadata's flag settles the type. Without it, "offline" or "postprocessed" in the stem or
  // the name makes the model an offline one, and anything else counts as streaming.
  if (meta && meta->streaming) {
    m.model_type = *meta->streaming ? records::ModelType::StreamingTransducer : records::ModelType::OfflineTransducer;
  } else {
    const std::string s = ascii_lower(stem);
    const std::string n = ascii_lower(m.name);
    const bool offline = contains(s, "offline") || contains(s, "postprocessed") || contains(n, "offline") ||
                         contains(n, "postprocessed");
    m.model_type = offline ? records::ModelType::OfflineTransducer : records::ModelType::StreamingTransducer;
  }
  m.directory_name = stem + ".data";
  return m;
}

template <class Pred>
std::optional<ModelInfo> first_model(Pred pred) {
  // Each lookup scans the folder and reads the metadata again. The list is a temporary that lives
  // as long as the loop, so the match can be moved out of it. With several matches the first in
  // directory order wins, which the file system decides.
  for (ModelInfo& m : list_models())
    if (pred(m)) return std::move(m);
  return std::nullopt;
}

}  // namespace

// Only names the folder and does not create it; the scans below take a missing one as holding no
// models.
fs::path asr_dir() { return paths::app_data_dir() / "models" / "asr"; }

std::optional<ModelMeta> read_model_meta(const fs::path& path) {
  auto text = state::read_text_file(path);
  if (!text) return std::nullopt;
  auto meta = json::from_text<ModelMeta>(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

std::vector<ModelInfo> list_models() {
  std::vector<ModelInfo> out;
  const fs::path dir = asr_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway ends the scan but keeps the models already listed.
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code st_ec;
    if (!it->is_regular_file(st_ec) || st_ec) continue;
    if (path.extension() != ".data") continue;
    const std::string stem = platform::path_bytes(path.stem());
    // The id is the stem behind a prefix and ends up in JSON, which must be UTF-8, so a file whose
    // name is not is left out of the list.
    if (!core::is_valid_utf8(stem)) continue;
    const std::string id = std::string(kIdPrefix) + stem;
    bool seen = false;
    for (const ModelInfo& m : out) seen = seen || m.id == id;
    if (seen) continue;
    out.push_back(entry_for(stem, read_model_meta(dir / platform::path_from_bytes(stem + ".meta.json"))));
  }
  return out;
}

std::optional<ModelInfo> get_model_by_id(std::string_view id) {
  return first_model([&](const ModelInfo& m) { return m.id == id; });
}

std::optional<ModelInfo> find_model_for_language(std::string_view language) {
  const std::string wanted = ascii_lower(language);
  return first_model([&](const ModelInfo& m) { return ascii_lower(m.language) == wanted; });
}

// Both this lookup and the offline one compare the whole code, without regard to case: "EN" finds
// "en" but not "en-medical".
std::optional<ModelInfo> find_streaming_model_for_language(std::string_view language) {
  const std::string wanted = ascii_lower(language);
  return first_model([&](const ModelInfo& m) {
    return m.model_type == records::ModelType::StreamingTransducer && ascii_lower(m.language) == wanted;
  });
}

std::optional<ModelInfo> find_offline_model_for_language(std::string_view language) {
  const std::string wanted = ascii_lower(language);
  return first_model([&](const ModelInfo& m) {
    return m.model_type == records::ModelType::OfflineTransducer && ascii_lower(m.language) == wanted;
  });
}

// A listed model answers its full code, such as "EN-MEDICAL". For any other the language is read
// from the id: "tolva-de-small" loses the prefix and all from the next dash on, which leaves "DE".
std::string model_language(std::string_view id) {
  if (auto m = get_model_by_id(id); m && !m->language.empty()) return ascii_upper(m->language);
  std::string_view rest = id;
  if (rest.starts_with(kIdPrefix)) rest.remove_prefix(kIdPrefix.size());
  return ascii_upper(rest.substr(0, rest.find('-')));
}

bool is_downloaded(const ModelInfo& model) {
  const fs::path path = recognizers::final_model_path(model);
  std::error_code ec;
  // A path that cannot be examined counts as not downloaded. A folder counts as present just as a
  // file does.
  const bool exists = fs::exists(path, ec) && !ec;
  core::log_info(kLogTarget, "DEBUG [models]: is_downloaded check for '{}': path={}, exists={}", model.id,
                 platform::path_bytes(path), bool_text(exists));
  return exists;
}

std::string serialize_model_info(const ModelInfo& model) { return json::to_compact(model); }

std::vector<InstalledModelMeta> read_installed_model_metas() {
  std::vector<InstalledModelMeta> out;
  std::error_code ec;
  fs::directory_iterator it(asr_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::path_bytes(it->path().filename());
    // The suffix is matched and cut as a whole because extension() would answer only ".json":
    // "a.meta.json" has 11 characters, less 10 leaves the stem "a".
    if (!name.ends_with(".meta.json")) continue;
    // A metadata file whose model is gone describes nothing installed: no update is offered.
    const std::string stem = name.substr(0, name.size() - std::string_view(".meta.json").size());
    std::error_code model_ec;
    if (!fs::is_regular_file(it->path().parent_path() / platform::path_from_bytes(stem + ".data"), model_ec)) continue;
    auto meta = read_model_meta(it->path());
    // Without an id and a name there is nothing to match against the catalogue, so the entry is
    // dropped; a missing language becomes empty and a missing flag means not streaming.
    if (!meta || !meta->model_id || meta->model_id->empty() || !meta->name || meta->name->empty()) continue;
    out.push_back({*meta->model_id, *meta->name, meta->language.value_or(""), meta->streaming.value_or(false)});
  }
  return out;
}

std::string model_meta_text(const ModelMetaFile& meta) { return json::to_compact(meta); }

}  // namespace kelvra::models
