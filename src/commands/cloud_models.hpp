#pragma once
// The models a cloud provider offers for the user's API key, for the settings page to choose
// the cloud model from. Works only with its arguments: reads no setting, stores nothing.
//
// The key goes only into the request's header (Gemini's too, never into the address), and
// to a custom host only over https or to a loopback address. No log line and no returned
// text shows it, nor a "user:password@" part of a custom host.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "llm/cloud_providers.hpp"
#include "records/cloud_models.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kCloudTarget = "nuvrel_kelvra::commands::cloud";
inline constexpr std::chrono::milliseconds kCloudListingLimit{std::chrono::seconds(15)};

// The public providers' addresses with the listing's 15-second limit; tests point them at
// their own loopback servers and shorten the limit.
llm::CloudEndpoints cloud_listing_endpoints();

// One GET of the provider's model list. Errors: "Custom provider requires a hostname",
// "Unknown provider: '<value>'", "HTTP client error: …", "Request failed: …",
// "API error (<code> <reason>): <body>", "Failed to parse response: …". Blocking: its route
// runs it on the blocking pool.
core::TextResult<std::vector<records::CloudModelInfo>> fetch_cloud_models(
    std::string_view provider, std::string_view api_key, std::string_view hostname,
    const llm::CloudEndpoints& endpoints = cloud_listing_endpoints());

}  // namespace kelvra::commands
