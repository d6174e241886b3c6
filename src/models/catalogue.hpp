#pragma once
// The speech-model vendor's catalogue: the client of its model list, the filters and the
// ordering the commands apply to catalogue lists, and the names shown for vendor models.
// The client keeps no state; any number of calls may run at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "records/model_catalogue.hpp"

namespace kelvra::models {

// Where the vendor's services are. The catalogue base ends in "/api/public/v1"; a catalogue
// entry without a download address gets download_base + "/models/" + its name. Both must be
// https (http only to the loopback host, for tests).
struct VendorEndpoints {
  std::string catalogue_base = "https://api.tolva.ai/api/public/v1";
  std::string download_base = "https://models.tolva.ai";
  // The public code-hosting service of the offline voice-activity model.
  std::string code_hosting_base = "https://github.com";
  // Per request.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

VendorEndpoints vendor_endpoints();
// Replaces the endpoints for the rest of the process (tests point them at their own server).
void set_vendor_endpoints(VendorEndpoints endpoints);

inline constexpr std::string_view kCatalogueSendFailed = "Failed to send request to Tolva Model API";
inline constexpr std::string_view kCatalogueStatusPrefix = "Tolva API Error: ";
inline constexpr std::string_view kCatalogueParseFailed = "Failed to parse Tolva Model API response";

struct CatalogueError {
  std::string message;  // one of the three texts above (the status one with "404 Not Found")
  std::string cause;    // the transport's or the reader's own text
};

// How a failed request for one of the vendor's lists reads; a status outside 2xx is
// kCatalogueStatusPrefix + "404 Not Found" for every list.
struct VendorApiTexts {
  std::string_view send_failed;
  std::string_view parse_failed;
};
inline constexpr VendorApiTexts kModelApiTexts{kCatalogueSendFailed, kCatalogueParseFailed};
inline constexpr VendorApiTexts kLanguageApiTexts{"Failed to send request to Tolva Language API",
                                                  "Failed to parse Tolva Language API response"};

// GET <catalogue base><path> with the query, within the endpoints' time limit: the body of a
// 2xx answer, or the failure in the list's texts (the cause: the transport's own text).
std::expected<std::string, CatalogueError> get_vendor_list(const VendorEndpoints& endpoints, std::string_view path,
                                                           std::vector<std::pair<std::string, std::string>> query,
                                                           const VendorApiTexts& texts);

// GET <catalogue base>/models, with ?language=<code> when a code is given (an empty one too),
// as the vendor's list in its order, download addresses filled in.
std::expected<std::vector<records::TolvaModel>, CatalogueError> fetch_tolva_catalogue_blocking(
    const std::optional<std::string>& language);
// The same as a task; the request runs on the blocking pool.
core::Task<std::expected<std::vector<records::TolvaModel>, CatalogueError>> fetch_tolva_catalogue(
    std::optional<std::string> language);

// Parses a catalogue answer and fills the addresses: an entry whose url is empty, or at least
// three characters long and ending in "/NA", gets download_base + "/models/" + its name.
core::TextResult<std::vector<records::TolvaModel>> parse_catalogue(std::string_view body,
                                                                             std::string_view download_base);

// Streaming models that are neither medical nor legal.
std::vector<records::TolvaModel> retain_streaming_general_models(std::vector<records::TolvaModel> list);
// Models whose lower-cased name contains the (lower-case) variant word, each with
// language_iso + "-" + variant.
std::vector<records::TolvaModel> retain_variant_models(std::vector<records::TolvaModel> list, std::string_view variant);
// Models that are not streaming (by flag and by name).
std::vector<records::TolvaModel> retain_offline_models(std::vector<records::TolvaModel> list);

// "Less than" of the stable sort of offline candidates, against the name of the model the
// user works with: post-processed first, then medical or not as the reference is, then
// "-128-", then the higher trailing number.
bool compare_offline_candidates(std::string_view reference, std::string_view a, std::string_view b);

// The text after the last "-" (the whole text without one) as an unsigned 32-bit decimal, a
// single leading "+" allowed; 0 when it is not such a number.
std::uint32_t trailing_number(std::string_view text);

// A model name without a trailing ".data", split at its last "-" into the base and the
// version number; the whole name and 0 when there is no "-" or no such number after it.
std::pair<std::string, std::uint32_t> parse_model_version(std::string_view name);

// What the user interface shows for a vendor model name ("English - Balanced (64L)").
std::string friendly_model_name(std::string_view name);

}  // namespace kelvra::models
