/*
 * Matches the metadata of installed models against the vendor's catalogue and installs a chosen
 * newer model. The check reads the metadata off the calling task, then looks in each language's
 * catalogue for the highest version of the same base name. The installation looks at the file on
 * disk first, downloads only when it must and writes the metadata last, so a failed download
 * leaves the metadata untouched.
 */
#include "core/error.hpp"
#include "models/model_updates.hpp"

#include <map>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "models/catalogue.hpp"
#include "models/model_download.hpp"
#include "models/registry.hpp"
#include "models/text_case.hpp"
#include "models/vendor_model.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

core::Task<std::vector<records::ModelUpdate>> check_model_updates() {
  std::vector<InstalledModelMeta> installed;
  co_await core::blocking([&] { installed = read_installed_model_metas(); });
  std::vector<records::ModelUpdate> updates;
  if (installed.empty()) co_return updates;
  std::map<std::string, std::vector<records::TolvaModel>> cache;
  for (const auto& meta : installed) {
    auto [base, version] = parse_model_version(meta.name);
    base = ascii_lower(base);
    // "en-US" gives "EN"; without a dash find answers npos and substr keeps the whole code.
    std::string key = meta.language.substr(0, meta.language.find('-'));
    key = ascii_upper(key);
    if (!cache.contains(key)) {
      auto fetch = fetch_tolva_catalogue(key);
      auto fetched = co_await std::move(fetch);
      // A failed fetch is kept as an empty list: models of that language show no update, and the
      // request is not repeated for the next one.
      cache[key] = fetched ? std::move(*fetched) : std::vector<records::TolvaModel>{};
    }
    const records::TolvaModel* best = nullptr;
    // Starting at the installed version, 2 against a catalogue of 2, 4 and 3 ends at 4; an equal
    // version is no update.
    std::uint32_t best_version = version;
    for (const records::TolvaModel& m : cache[key]) {
      auto [b, v] = parse_model_version(m.name);
      if (ascii_lower(b) == base && v > best_version) {
        best = &m;
        best_version = v;
      }
    }
    if (!best) continue;
    updates.push_back({meta.language, meta.model_id, meta.name, version, best_version, meta.streaming,
                       friendly_model_name(best->name), *best});
  }
  core::log_info(kModelCommandsLogTarget, "[Model] check_model_updates: {} update(s) available", updates.size());
  co_return updates;
}

core::Task<core::TextResult<>> install_model_update(std::shared_ptr<core::EventSink> events,
                                                                  records::TolvaModel model) {
  std::optional<recognizers::ModelInfo> entry = registry_entry(model);
  if (!entry) co_return std::unexpected(std::string(kModelConfigNotFound));
  const fs::path final_path = recognizers::final_model_path(*entry);
  bool present = false;
  bool download = true;
  co_await core::blocking([&] {
    present = is_downloaded(*entry);
    if (present) download = wrong_size(final_path, model.file_size).has_value();
  });
  if (download) {
    // A file still present here has the wrong size; without replace_present the download would
    // answer success and keep it.
    ModelFileDownload d{*entry, model.file_size, std::nullopt, present, std::chrono::milliseconds(500)};
    auto task = download_model_file(std::move(events), std::move(d));
    auto done = co_await std::move(task);
    if (!done) co_return std::unexpected("Failed to download model: " + done.error());
  }
  if (auto meta = write_model_meta(final_path, model, is_streaming_entry(model)); !meta) {
    co_return std::unexpected("Failed to save model metadata: " + meta.error());
  }
  co_return core::TextResult<>{};
}

}  // namespace kelvra::models
