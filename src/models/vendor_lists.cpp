/*
 * Builds the language and model lists from two sources: the vendor's language endpoint and the
 * model catalogue. The language list starts with the vendor's entries, then takes languages found
 * only in the catalogue, then medical variants, so its order shows where an entry came from. The
 * entries it creates carry a language code with a "-Medical" suffix, which fetch_tolva_models
 * splits again to filter by model name. Both are coroutines that log their outcome before
 * returning.
 */
#include "core/error.hpp"
#include "models/vendor_lists.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/record.hpp"
#include "models/catalogue.hpp"
#include "models/text_case.hpp"
#include "state/model_debug_log.hpp"

namespace kelvra::models {

core::Task<core::TextResult<std::vector<records::TolvaLanguage>>> fetch_tolva_languages() {
  state::append_model_log(state::kModelTagInfo, "Fetching available languages from API");
  core::TextResult<std::vector<records::TolvaLanguage>> vendor;
  // The request blocks, so it is handed to core::blocking. The lambda writes to vendor by
  // reference, which holds because the coroutine waits here and its frame keeps vendor alive.
  co_await core::blocking([&] {
    auto answer = get_vendor_list(vendor_endpoints(), "/languages", {}, kLanguageApiTexts);
    if (!answer) {
      vendor = std::unexpected(std::move(answer.error().message));
      return;
    }
    auto parsed = json::from_text<std::vector<records::TolvaLanguage>>(*answer);
    // A parse failure is replaced by a fixed text; a request failure keeps its own message.
    if (!parsed) vendor = std::unexpected(std::string(kLanguageApiTexts.parse_failed));
    else vendor = std::move(*parsed);
  });
  if (!vendor) {
    state::append_model_log(state::kModelTagError, "Failed to fetch languages: " + vendor.error());
    co_return std::unexpected(std::move(vendor.error()));
  }
  auto fetch = fetch_tolva_catalogue(std::nullopt);
  auto catalogue = co_await std::move(fetch);
  // The catalogue only enriches the list, so without it the vendor's languages are still returned
  // as a success, with no added languages or medical variants.
  if (!catalogue) {
    std::string isos;
    for (const auto& l : *vendor) isos += (isos.empty() ? "" : ", ") + l.iso;
    state::append_model_log(state::kModelTagInfo, fmt::format("API returned {} languages: {}", vendor->size(), isos));
    co_return std::move(*vendor);
  }
  // A copy, since vendor is still read below for base names and for the count in the last log
  // line.
  std::vector<records::TolvaLanguage> merged = *vendor;
  std::vector<std::string> seen;
  for (const auto& l : *vendor) seen.push_back(ascii_lower(l.iso));
  auto has = [](const std::vector<std::string>& set, const std::string& v) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  for (const records::TolvaModel& m : *catalogue) {
    const std::string iso = ascii_lower(m.language_iso);
    if (iso.empty() || has(seen, iso)) continue;
    seen.push_back(iso);
    // The id comes from the list's current size, so it grows with each entry: with 10 vendor
    // languages the first added one gets 2010 and the next 2011. A model without a language name
    // shows its code instead.
    records::TolvaLanguage added{static_cast<std::uint32_t>(2000 + merged.size()),
                                 m.language_name.empty() ? m.language_iso : m.language_name, m.language_iso};
    state::append_model_log(state::kModelTagInfo, fmt::format("Added language from model list: {} ({})", added.name, added.iso));
    merged.push_back(std::move(added));
  }
  std::vector<std::string> medical;
  for (const records::TolvaModel& m : *catalogue) {
    if (ascii_lower(m.name).find("medical") == std::string::npos) continue;
    const std::string key = m.language_iso + "-Medical";
    if (has(medical, key)) continue;
    medical.push_back(key);
    // The vendor's name for the language wins over the model's own, which stays only when no
    // vendor entry has the same code.
    std::string base = m.language_name;
    for (const auto& l : *vendor) {
      if (ascii_lower(l.iso) == ascii_lower(m.language_iso)) {
        base = l.name;
        break;
      }
    }
    // Same numbering from another base: with 12 entries already in the list, the first medical
    // variant gets 1012.
    merged.push_back({static_cast<std::uint32_t>(1000 + merged.size()), base + " - Medical", key});
    state::append_model_log(state::kModelTagInfo, "Added Medical variant: " + key);
  }
  state::append_model_log(state::kModelTagInfo,
                          fmt::format("Language list: {} entries (base {} + {} from models)", merged.size(),
                                      vendor->size(), merged.size() - vendor->size()));
  co_return merged;
}

// The code is taken by value so that the coroutine owns it across its suspensions.
core::Task<core::TextResult<std::vector<records::TolvaModel>>> fetch_tolva_models(std::string language_iso) {
  state::append_model_log(state::kModelTagInfo, "Fetching models for language: " + language_iso);
  std::string base = language_iso;
  std::optional<std::string> variant;
  // Only the first two pieces count: "en-medical-x" gives base "en" and variant "medical", and the
  // rest is dropped. Without a dash, variant stays unset, which is what selects the general filter
  // below.
  if (const auto dash = language_iso.find('-'); dash != std::string::npos) {
    base = language_iso.substr(0, dash);
    const auto next = language_iso.find('-', dash + 1);
    variant = language_iso.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
  }
  const bool all = base == "ALL";
  auto fetch = fetch_tolva_catalogue(all ? std::nullopt : std::optional<std::string>(base));
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    state::append_model_log(state::kModelTagError,
                            fmt::format("Failed to fetch models for {}: {}", language_iso, fetched.error().message));
    co_return std::unexpected(std::move(fetched.error().message));
  }
  std::vector<records::TolvaModel> kept;
  if (!variant) {
    // "ALL" without a variant passes the catalogue on unfiltered.
    kept = all ? std::move(*fetched) : retain_streaming_general_models(std::move(*fetched));
  } else {
    const std::string word = ascii_lower(*variant);
    for (records::TolvaModel& m : *fetched) {
      if (ascii_lower(m.name).find(word) == std::string::npos) continue;
      // The variant is appended in the caller's spelling although the name was matched in lower
      // case: asked for "en-Medical", a model with "en" leaves with "en-Medical".
      m.language_iso += "-" + *variant;
      kept.push_back(std::move(m));
    }
  }
  std::string names;
  for (const auto& m : kept) names += (names.empty() ? "" : ", ") + m.name;
  state::append_model_log(state::kModelTagInfo,
                          fmt::format("API returned {} models for {}: {}", kept.size(), language_iso, names));
  co_return kept;
}

}  // namespace kelvra::models
