/*
 * Fetches the vendor's model list and holds the rules for narrowing, ranking and naming its
 * entries. A fetch copies the shared endpoints, requests the list, parses the body and fills in
 * missing addresses; a failure at either stage is logged and returned as a CatalogueError. The
 * awaitable fetch runs the blocking one through core::blocking. The retain functions take a list
 * by value and move the entries they keep into a new one, in the same order. The remaining
 * functions work on model names alone.
 */
#include "core/error.hpp"
#include "models/catalogue.hpp"

#include <mutex>

#include "core/log.hpp"
#include "download/download.hpp"
#include "models/registry.hpp"
#include "models/text_case.hpp"

namespace kelvra::models {
namespace {

std::mutex g_endpoints_mutex;
// The static is built on first use. The reference it returns has no protection of its own, so a
// caller must hold g_endpoints_mutex for as long as it uses it.
VendorEndpoints& endpoints_slot() {
  static VendorEndpoints endpoints;
  return endpoints;
}

struct LanguageName {
  std::string_view code;
  std::string_view name;
};
constexpr LanguageName kLanguages[] = {
    {"EN", "English"}, {"DE", "German"},  {"ES", "Spanish"},  {"FR", "French"},   {"IT", "Italian"},
    {"PT", "Portuguese"}, {"NL", "Dutch"}, {"PL", "Polish"}, {"RU", "Russian"}, {"ZH", "Chinese"},
    {"JA", "Japanese"}, {"JP", "Japanese"}, {"KO", "Korean"},
};

// An unsigned 32-bit decimal with an optional single leading "+".
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the text is. 4294967295 passes; 4294967296 is
    // refused at its last digit.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_post_processed(std::string_view name) {
  return contains(name, "Postprocessed") || contains(ascii_lower(name), "offline");
}

}  // namespace

// Returns a copy, made while the lock is still held, so the caller can use it without locking.
VendorEndpoints vendor_endpoints() {
  std::lock_guard lock(g_endpoints_mutex);
  return endpoints_slot();
}

void set_vendor_endpoints(VendorEndpoints endpoints) {
  std::lock_guard lock(g_endpoints_mutex);
  endpoints_slot() = std::move(endpoints);
}

core::TextResult<std::vector<records::TolvaModel>> parse_catalogue(std::string_view body,
                                                                             std::string_view download_base) {
  auto list = json::from_text<std::vector<records::TolvaModel>>(body);
  if (!list) return std::unexpected(std::move(list.error()));
  for (records::TolvaModel& m : *list) {
    // An address ending in "/NA" is treated like an empty one: a model named "m1" then gets the
    // download base followed by "/models/m1".
    const bool placeholder = m.url.size() >= 3 && m.url.ends_with("/NA");
    if (m.url.empty() || placeholder) m.url = std::string(download_base) + "/models/" + m.name;
  }
  return std::move(*list);
}

std::expected<std::string, CatalogueError> get_vendor_list(const VendorEndpoints& endpoints, std::string_view path,
                                                           std::vector<std::pair<std::string, std::string>> query,
                                                           const VendorApiTexts& texts) {
  download::TextRequest request;
  request.url = endpoints.catalogue_base + std::string(path);
  request.query = std::move(query);
  request.limit = endpoints.timeout;
  auto answer = download::get_text(request);
  if (!answer) {
    const download::Error& e = answer.error();
    CatalogueError out;
    // Only a bad status adds its detail to the message. Failures other than status and body share
    // the send_failed text, and the engine's own wording is kept in cause, which the catalogue
    // fetch logs beside the message.
    switch (e.kind) {
      case download::ErrorKind::HttpStatus: out.message = std::string(kCatalogueStatusPrefix) + e.message; break;
      case download::ErrorKind::Body: out.message = std::string(texts.parse_failed); break;
      default: out.message = std::string(texts.send_failed); break;
    }
    out.cause = e.display();
    return std::unexpected(std::move(out));
  }
  return std::move(answer->body);
}

std::expected<std::vector<records::TolvaModel>, CatalogueError> fetch_tolva_catalogue_blocking(
    const std::optional<std::string>& language) {
  // One copy serves both the request and the parsing, so the catalogue and download bases belong
  // together even if the endpoints are replaced during the request.
  const VendorEndpoints endpoints = vendor_endpoints();
  std::vector<std::pair<std::string, std::string>> query;
  if (language) query.emplace_back("language", *language);
  auto answer = get_vendor_list(endpoints, "/models", std::move(query), kModelApiTexts);
  if (!answer) {
    core::log_warn(kLogTarget, "[Model] catalogue request failed: {} ({})", answer.error().message, answer.error().cause);
    return std::unexpected(std::move(answer.error()));
  }
  auto list = parse_catalogue(*answer, endpoints.download_base);
  if (!list) {
    core::log_warn(kLogTarget, "[Model] catalogue answer not read: {}", list.error());
    return std::unexpected(CatalogueError{std::string(kCatalogueParseFailed), std::move(list.error())});
  }
  return std::move(*list);
}

core::Task<std::expected<std::vector<records::TolvaModel>, CatalogueError>> fetch_tolva_catalogue(
    std::optional<std::string> language) {
  // A default-constructed result would be an empty list, which reads as success. Starting from an
  // error means that work which never ran is reported as a failure.
  std::expected<std::vector<records::TolvaModel>, CatalogueError> out =
      std::unexpected(CatalogueError{std::string(kCatalogueSendFailed), "the request did not run"});
  // Capturing by reference works because language and out live in the coroutine's frame, which
  // stays in place while it is suspended here.
  co_await core::blocking([&] { out = fetch_tolva_catalogue_blocking(language); });
  co_return out;
}

std::vector<records::TolvaModel> retain_streaming_general_models(std::vector<records::TolvaModel> list) {
  std::vector<records::TolvaModel> out;
  for (records::TolvaModel& m : list) {
    const std::string name = ascii_lower(m.name);
    // This test comes first, so a medical or legal model is dropped even when it streams.
    if (contains(name, "medical") || contains(name, "legal")) continue;
    if (m.streaming || contains(name, "streaming")) out.push_back(std::move(m));
  }
  return out;
}

std::vector<records::TolvaModel> retain_variant_models(std::vector<records::TolvaModel> list, std::string_view variant) {
  std::vector<records::TolvaModel> out;
  for (records::TolvaModel& m : list) {
    // Only the name is lowered, so the variant must be passed in lower case.
    if (!contains(ascii_lower(m.name), variant)) continue;
    // The kept entry's language is marked with the variant: "en" with "medical" becomes
    // "en-medical".
    m.language_iso += "-";
    m.language_iso += variant;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<records::TolvaModel> retain_offline_models(std::vector<records::TolvaModel> list) {
  std::vector<records::TolvaModel> out;
  for (records::TolvaModel& m : list)
    if (!m.streaming && !contains(ascii_lower(m.name), "streaming")) out.push_back(std::move(m));
  return out;
}

// Tells whether a ranks before b. The first criterion on which they differ decides:
// post-processed, medical, "-128-", then the higher trailing number. So "m-128-3" ranks before
// "m-64-7" despite its lower number. Candidates equal in all four give false both ways, as a
// sort's comparison must.
bool compare_offline_candidates(std::string_view reference, std::string_view a, std::string_view b) {
  if (const bool pa = is_post_processed(a), pb = is_post_processed(b); pa != pb) return pa;
  if (const bool ma = contains(a, "Medical"), mb = contains(b, "Medical"); ma != mb) {
    // Just one of the two is medical here, so !ma means that b is. A medical reference picks the
    // medical candidate, any other reference the plain one.
    const bool prefer_medical = contains(ascii_lower(reference), "medical");
    return prefer_medical ? ma : !ma;
  }
  if (const bool ha = contains(a, "-128-"), hb = contains(b, "-128-"); ha != hb) return ha;
  return trailing_number(a) > trailing_number(b);
}

std::uint32_t trailing_number(std::string_view text) {
  const auto dash = text.rfind('-');
  // Without a dash the whole text is read. "m-12" gives 12, but "m-12.data" gives 0, because the
  // extension is not removed here.
  const std::string_view rest = dash == std::string_view::npos ? text : text.substr(dash + 1);
  return read_u32(rest).value_or(0);
}

std::pair<std::string, std::uint32_t> parse_model_version(std::string_view name) {
  // The extension must go first, or it would spoil the number: "m-en-7.data" gives "m-en" and 7.
  // When the last piece is no number, as in "m-en", the name stays whole with version 0.
  if (name.ends_with(".data")) name.remove_suffix(5);
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return {std::string(name), 0};
  if (auto version = read_u32(name.substr(dash + 1))) return {std::string(name.substr(0, dash)), *version};
  return {std::string(name), 0};
}

std::string friendly_model_name(std::string_view name) {
  if (name.empty()) return "Unknown Model";
  if (!contains(ascii_lower(name), "tolva")) return std::string(name);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto dash = name.find('-', start);
    pieces.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::string language = "Unknown";
  if (pieces.size() >= 2) {
    language = std::string(pieces[1]);
    // Only a two-letter piece is treated as a code. One missing from the table stays in upper
    // case, and a longer piece stays as written.
    if (pieces[1].size() == 2) {
      language = ascii_upper(pieces[1]);
      for (const LanguageName& l : kLanguages)
        if (l.code == language) language = std::string(l.name);
    }
  }
  const std::string upper = ascii_upper(name);
  std::string size = "Standard";
  // The dashes on both sides are part of the match, so a number at the very end is not taken for a
  // size: "tolva-en-16" stays "Standard".
  if (contains(upper, "-16-")) size = "Ultra Fast (16L)";
  else if (contains(upper, "-32-")) size = "Fast (32L)";
  else if (contains(upper, "-64-")) size = "Balanced (64L)";
  else if (contains(upper, "-128-")) size = "Best Quality (128L)";
  std::vector<std::string_view> tags;
  if (contains(upper, "-MEDICAL-")) tags.emplace_back("Medical");
  if (contains(upper, ".DATA") || contains(upper, "-OFFLINE-")) tags.emplace_back("Offline");
  // For example, "tolva-en-medical-128-2.data" becomes "English - Best Quality (128L) (Medical,
  // Offline)".
  std::string out = language + " - " + size;
  if (!tags.empty()) {
    out += " (";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) out += ", ";
      out += tags[i];
    }
    out += ")";
  }
  return out;
}

}  // namespace kelvra::models
