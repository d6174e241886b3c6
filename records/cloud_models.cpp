/*
 * Reduces each provider's model list to the id and name pairs that the user interface receives.
 * The list overloads share one template, which picks the per-entry overload by the entry's type.
 */
#include "records/cloud_models.hpp"

#include <algorithm>
#include <iterator>

namespace kelvra::records {

namespace {

constexpr std::string_view kGeminiPrefix = "models/";

template <class Entry>
std::vector<CloudModelInfo> map_entries(const std::vector<Entry>& entries) {
  std::vector<CloudModelInfo> out;
  out.reserve(entries.size());
  std::ranges::transform(entries, std::back_inserter(out), [](const Entry& e) { return cloud_model_info(e); });
  return out;
}

}  // namespace

CloudModelInfo cloud_model_info(const OpenAiModel& m) { return {m.id, m.id}; }

CloudModelInfo cloud_model_info(const AnthropicModel& m) { return {m.id, m.display_name.value_or(m.id)}; }

CloudModelInfo cloud_model_info(const GeminiModel& m) {
  std::string_view id = m.name;
  // Only a leading prefix is cut: "models/abc" gives "abc", while "abc" stays whole.
  if (id.starts_with(kGeminiPrefix)) id.remove_prefix(kGeminiPrefix.size());
  std::string id_text(id);
  // Must run before the return below moves id_text away, since the name may be a copy of it.
  std::string name = m.display_name.value_or(id_text);
  return {std::move(id_text), std::move(name)};
}

std::vector<CloudModelInfo> cloud_model_infos(const OpenAiModelsResponse& r) { return map_entries(r.data); }
std::vector<CloudModelInfo> cloud_model_infos(const AnthropicModelsResponse& r) { return map_entries(r.data); }
std::vector<CloudModelInfo> cloud_model_infos(const GeminiModelsResponse& r) { return map_entries(r.models); }

}  // namespace kelvra::records
