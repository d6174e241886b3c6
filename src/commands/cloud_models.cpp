/*
 * Asks a cloud provider for its model list with a single GET and turns the JSON answer into
 * CloudModelInfo records. The provider's name picks the address, the header that carries the key
 * and, after the answer, the response type to decode, so the branches on it must stay in step. The
 * route handler reads three arguments and calls the blocking fetch with the default endpoints;
 * nothing is kept between calls. Failures come back as text, with the outside parts masked before
 * they are joined to the fixed wording.
 */
#include "commands/cloud_models.hpp"

#include <optional>
#include <utility>

#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "download/http_client.hpp"
#include "json/record.hpp"

namespace kelvra::commands {
namespace {

constexpr std::string_view kCloudModelsLog = kCloudTarget;
// Names the API version whose answer is decoded as AnthropicModelsResponse; the two change
// together.
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The host as the log shows it: without a "user:password@" part, whether or not the rest
// reads as an address.
std::string host_for_log(std::string_view hostname) {
  const std::size_t scheme = hostname.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // With no delimiter the search gives npos, which min turns into the text's length. Stopping here
  // keeps an '@' in a path or query from being taken for the end of the credentials.
  const std::size_t end = std::min(hostname.find_first_of("/?#", start), hostname.size());
  // The last '@' counts, so a password that holds one itself is cut off whole.
  const std::size_t at = hostname.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(hostname);
  return std::string(hostname.substr(0, start)) + std::string(hostname.substr(start + at + 1));
}

// Refuses control bytes, line breaks among them, since a line break would end the header early. An
// empty key passes.
bool fits_a_header(std::string_view key) {
  for (const char ch : key) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below 0x20;
    // unsigned, they pass.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The parse error goes back unmasked; the caller masks it.
template <class Response>
core::TextResult<std::vector<records::CloudModelInfo>> decode(const std::string& body) {
  auto parsed = json::from_text<Response>(body);
  if (!parsed) return std::unexpected(parsed.error());
  return records::cloud_model_infos(*parsed);
}

}  // namespace

llm::CloudEndpoints cloud_listing_endpoints() {
  llm::CloudEndpoints endpoints;
  endpoints.total_limit = kCloudListingLimit;
  return endpoints;
}

core::TextResult<std::vector<records::CloudModelInfo>> fetch_cloud_models(
    std::string_view provider, std::string_view api_key, std::string_view hostname,
    const llm::CloudEndpoints& endpoints) {
  // Every outside text (the arguments, the client's and the provider's texts) passes here
  // before it reaches a log line or an error, so that none shows the key; the fixed texts
  // around them are left alone, so that a short key does not garble them.
  auto shown = [&](std::string_view text) { return llm::mask_key(text, api_key); };
  // Masks nothing itself: each caller wraps the outside parts of its text in shown().
  auto fail = [&](std::string text) -> core::TextResult<std::vector<records::CloudModelInfo>> {
    return std::unexpected(std::move(text));
  };

  core::log_info(kCloudModelsLog, "[Cloud] Fetching models: provider={}, hostname={}", shown(provider),
                 hostname.empty() ? std::string("(default)") : shown(host_for_log(hostname)));

  download::StreamedRequest request;
  request.method = "GET";
  request.total_limit = endpoints.total_limit;
  // Kept apart from the request until the address is parsed, because only then is it known whether
  // the key may travel.
  std::optional<std::pair<std::string, std::string>> key_header;
  if (provider == "gemini") {
    request.url = endpoints.gemini_base + "/v1beta/models";
    key_header.emplace("x-goog-api-key", api_key);
  } else if (provider == "anthropic") {
    request.url = endpoints.anthropic_base + "/v1/models";
    key_header.emplace("x-api-key", api_key);
  } else if (provider == "openai" || provider == "custom") {
    std::string base = endpoints.openai_base;
    if (provider == "custom") {
      if (hostname.empty()) return fail(std::string(llm::kCustomNeedsHost));
      base = std::string(hostname);
      while (!base.empty() && base.back() == '/') base.pop_back();
    }
    request.url = base + "/v1/models";
    key_header.emplace("Authorization", "Bearer " + std::string(api_key));
  } else {
    return fail("Unknown provider: '" + shown(provider) + "'");
  }

  auto parts = download::parse_url(request.url);
  if (!parts) return fail("Request failed: " + shown(parts.error()));
  if (parts->scheme != "https" && !download::is_loopback_host(parts->host)) {
    // Plain http to another machine would carry the key in the clear: the request goes
    // without it, and the provider's refusal comes back as usual.
    core::log_warn(kCloudModelsLog, "[Cloud] The API key is not sent over plain http to a host that is not local: {}",
                   shown(parts->without_credentials));
    key_header.reset();
  }
  if (key_header) {
    // Tested only when the key is really to be sent. The message does not quote the key.
    if (!fits_a_header(api_key)) return fail("Request failed: the API key holds characters that a header cannot carry");
    request.headers.push_back(std::move(*key_header));
  }
  if (provider == "anthropic") request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));

  std::string body;
  request.on_body = [&](long, std::string_view bytes) {
    body.append(bytes);
    return true;
  };
  const auto sent = download::send_streamed(request);
  long status = 0;
  if (!sent) {
    const auto& e = sent.error();
    if (e.kind == download::StreamedFailure::Build) return fail("HTTP client error: " + shown(e.message));
    // A body that broke off after a 2xx status is a failed request, since half a list cannot be
    // decoded. After any other status the refusal matters more: a 401 with a broken body goes on
    // to the "API error" text below.
    if (e.kind != download::StreamedFailure::Body || (e.status >= 200 && e.status <= 299)) {
      return fail("Request failed: " + shown(e.message));
    }
    // A refusal whose body broke off: its body counts as empty.
    status = e.status;
    body.clear();
  } else {
    status = *sent;
  }
  if (status < 200 || status > 299) {
    // The body may be in any encoding, so it is made valid UTF-8 before it is masked and joined to
    // the message.
    return fail("API error (" + llm::cloud_status_text(status) + "): " + shown(core::to_valid_utf8(body)));
  }

  core::TextResult<std::vector<records::CloudModelInfo>> models;
  if (provider == "gemini") {
    models = decode<records::GeminiModelsResponse>(body);
  } else if (provider == "anthropic") {
    models = decode<records::AnthropicModelsResponse>(body);
  } else {
    models = decode<records::OpenAiModelsResponse>(body);
  }
  if (!models) return fail("Failed to parse response: " + shown(models.error()));
  if (provider == "gemini") {
    core::log_info(kCloudModelsLog, "[Cloud] Found {} Gemini models", models->size());
  } else if (provider == "anthropic") {
    core::log_info(kCloudModelsLog, "[Cloud] Found {} Anthropic models", models->size());
  } else {
    // The provider needs no masking here: it can only be "openai" or "custom", as other names have
    // returned by now.
    core::log_info(kCloudModelsLog, "[Cloud] Found {} models from {}", models->size(), provider);
  }
  return models;
}

// ---- routes ----

namespace {

// Rejects at the first argument that cannot be read. An empty hostname is passed on and is an
// error for "custom" alone.
void h_fetch_cloud_models(Call& c) {
  auto provider = arg<std::string>(c, "provider");
  if (!provider) return reject(c.resolver, provider.error());
  auto api_key = arg<std::string>(c, "apiKey");
  if (!api_key) return reject(c.resolver, api_key.error());
  auto hostname = arg<std::string>(c, "hostname");
  if (!hostname) return reject(c.resolver, hostname.error());
  answer(c.resolver, fetch_cloud_models(*provider, *api_key, *hostname));
}

// The listing waits on the network: it runs on the blocking pool.
const Route kCloudModelsRoutes[] = {
    {"fetch_cloud_models", CommandKind::Async, &on_pool<h_fetch_cloud_models>},
};

}  // namespace

std::span<const Route> cloud_models_routes() { return kCloudModelsRoutes; }

}  // namespace kelvra::commands
