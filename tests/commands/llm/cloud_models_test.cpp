/*
 * Runs fetch_cloud_models against a local stub HTTP server and checks both ends: the request the
 * stub recorded and the text the caller gets back. The main test walks a table of cases with a
 * fresh stub for each, while one log capture and one list of returned texts span the whole loop,
 * so that a last pass can search them for the key. Two smaller tests fix what is sent for an empty
 * key and the exact log lines. The stub's answer is set before the fetch, its requests are read
 * after it.
 */
#include "commands/cloud_models.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud_stub_server.hpp"
#include "json/command.hpp"
#include "support/capture_log.hpp"

namespace kelvra::commands {
namespace {

using namespace std::chrono_literals;
using testing::CloudStubServer;
using testing::StubAnswer;

// A key with characters that percent-encoding changes, so that both its forms are looked for.
const std::string kKey = "sk-SECRET/key+42";
// The percent-encoded twin of kKey, written by hand: "/" becomes %2F and "+" becomes %2B. If one
// constant changes, the other must follow, or the searches look for a text that cannot occur.
const std::string kKeyEncoded = "sk-SECRET%2Fkey%2B42";

StubAnswer json_answer(std::string body, int status = 200, std::string reason = "OK") {
  StubAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  a.content_type = "application/json";
  a.pieces = {std::move(body)};
  return a;
}

// Rows fill these fields by position, so reordering them breaks the table in cases().
struct Case {
  const char* what;
  std::string provider;
  // The custom host, given the stub's base address; nothing: no custom host.
  std::function<std::string(const std::string& base)> hostname;
  // With an answer, exactly one request must have reached the stub. Without one there must be
  // none, and the target and headers are not looked at.
  std::optional<StubAnswer> answer;  // nothing: no request may be sent
  std::string target;                // the request's path and query
  std::map<std::string, std::string> headers;
  std::vector<std::string> absent_headers;
  // The first character also picks the expected outcome: a text starting with "[" is a listing,
  // anything else an error. The error text of a new row must not begin with a bracket.
  std::string result;  // the answer as the page gets it, or the error text
  bool error_prefix_only = false;
  std::chrono::milliseconds limit = kCloudListingLimit;
};

std::vector<Case> cases() {
  const std::map<std::string, std::string> bearer = {{"authorization", "Bearer " + kKey}};
  std::vector<Case> all;
  // Entries without a display name get their id as name. The order gpt-b, gpt-a must survive, so
  // the list is not sorted on the way.
  all.push_back({"openai", "openai", nullptr,
                 json_answer(R"({"object":"list","data":[{"id":"gpt-b","object":"model"},{"id":"gpt-a","owned_by":"x"}]})"),
                 "/v1/models", bearer, {"x-api-key", "x-goog-api-key"},
                 R"([{"id":"gpt-b","name":"gpt-b"},{"id":"gpt-a","name":"gpt-a"}])"});
  all.push_back({"anthropic", "anthropic", nullptr,
                 json_answer(R"({"data":[{"id":"claude-a","display_name":"Claude A","type":"model"},{"id":"claude-b"}],)"
                             R"("has_more":false})"),
                 "/v1/models", {{"x-api-key", kKey}, {"anthropic-version", "2023-06-01"}}, {"authorization"},
                 R"([{"id":"claude-a","name":"Claude A"},{"id":"claude-b","name":"claude-b"}])"});
  // The key travels in a header, never in the address.
  all.push_back({"gemini", "gemini", nullptr,
                 json_answer(R"({"models":[{"name":"models/gemini-x","displayName":"Gemini X"},{"name":"tuned/y"},)"
                             R"({"name":"models/z"}],"nextPageToken":"t"})"),
                 "/v1beta/models", {{"x-goog-api-key", kKey}}, {"authorization", "x-api-key"},
                 R"([{"id":"gemini-x","name":"Gemini X"},{"id":"tuned/y","name":"tuned/y"},{"id":"z","name":"z"}])"});
  // The host ends in "/proxy///" and the request goes to "/proxy/v1/models": the trailing slashes
  // go, the path before them stays.
  all.push_back({"custom host with a path and trailing slashes", "custom",
                 [](const std::string& base) { return base + "/proxy///"; }, json_answer(R"({"data":[{"id":"local"}]})"),
                 "/proxy/v1/models", bearer, {}, R"([{"id":"local","name":"local"}])"});
  all.push_back({"an empty list", "openai", nullptr, json_answer(R"({"data":[]})"), "/v1/models", bearer, {}, "[]"});
  // A refusal that echoes the key shows it masked.
  all.push_back({"refused", "anthropic", nullptr,
                 json_answer(R"({"error":"invalid x-api-key )" + kKey + R"("})", 401, "Unauthorized"), "/v1/models",
                 {}, {}, R"(API error (401 Unauthorized): {"error":"invalid x-api-key ***"})"});
  // The stub sends the phrase "Whatever", yet the error says <unknown status code>, so the phrase
  // follows from the number and not from the answer. The byte 0xFF is not valid UTF-8 and comes
  // back as EF BF BD, the replacement character U+FFFD.
  all.push_back({"a status without a phrase", "gemini", nullptr, json_answer("nope \xFF", 499, "Whatever"),
                 "/v1beta/models", {}, {}, "API error (499 <unknown status code>): nope \xEF\xBF\xBD"});
  all.push_back({"not JSON", "openai", nullptr, json_answer("<html>"), "/v1/models", {}, {},
                 "Failed to parse response: ", true});
  all.push_back({"a required member missing", "gemini", nullptr, json_answer(R"({"data":[]})"), "/v1beta/models", {},
                 {}, "Failed to parse response: ", true});
  all.push_back({"a member of the wrong type", "anthropic", nullptr, json_answer(R"({"data":[{"id":7}]})"),
                 "/v1/models", {}, {}, "Failed to parse response: ", true});
  all.push_back({"provider names are exact", "OpenAI", nullptr, std::nullopt, "", {}, {}, "Unknown provider: 'OpenAI'"});
  all.push_back({"an empty provider", "", nullptr, std::nullopt, "", {}, {}, "Unknown provider: ''"});
  all.push_back({"custom without a host", "custom", [](const std::string&) { return std::string(); }, std::nullopt, "",
                 {}, {}, "Custom provider requires a hostname"});
  // Not empty, so it gets past the check for a missing host and fails only as a request, hence the
  // other prefix.
  all.push_back({"custom without a scheme", "custom", [](const std::string&) { return std::string("example.invalid"); },
                 std::nullopt, "", {}, {}, "Request failed: ", true});
  all.push_back({"nothing listens", "custom",
                 [](const std::string&) { return "http://127.0.0.1:" + std::to_string(testing::refused_port()); },
                 std::nullopt, "", {}, {}, "Request failed: ", true});
  // A password in the custom host is sent, never logged.
  all.push_back({"credentials in the host", "custom",
                 [](const std::string& base) { return "http://user:hostpass@" + base.substr(7); },
                 json_answer(R"({"data":[]})"), "/v1/models", bearer, {}, "[]"});
  // 0.0.0.0 reaches this machine but is no loopback address: plain http to it would be plain
  // http to anywhere, so the key stays home.
  all.push_back({"plain http to a host that is not local", "custom",
                 [](const std::string& base) { return "http://0.0.0.0:" + base.substr(base.rfind(':') + 1); },
                 json_answer(R"({"data":[{"id":"lan"}]})"), "/v1/models", {}, {"authorization"},
                 R"([{"id":"lan","name":"lan"}])"});
  // The stub holds its answer back for 2 s while the row allows 300 ms. The time check then
  // permits 300 + 1500 = 1800 ms, still under 2 s, so a fetch that waited for the answer would
  // fail it. The request does arrive, which is why the row has an answer.
  StubAnswer silent = json_answer(R"({"data":[]})");
  silent.head_delay = 2s;
  all.push_back({"a provider that never answers", "openai", nullptr, silent, "/v1/models", bearer, {},
                 "Request failed: ", true, 300ms});
  return all;
}

// An ASSERT that fails leaves the whole test: the remaining rows and the search for secrets at the
// end do not run. A failing EXPECT lets the loop go on.
TEST(FetchCloudModels, RequestsAnswersAndErrorsNeverShowTheKey) {
  testing::ScopedLogCapture log;
  std::vector<std::string> texts;  // every error text and answer, looked through at the end
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    CloudStubServer server;
    if (c.answer) server.answer(*c.answer);
    llm::CloudEndpoints endpoints = cloud_listing_endpoints();
    // Has to come before the row's own limit overwrites the configured one.
    EXPECT_EQ(endpoints.total_limit, 15s);
    endpoints.openai_base = endpoints.anthropic_base = endpoints.gemini_base = server.base_url();
    endpoints.total_limit = c.limit;
    const std::string hostname = c.hostname ? c.hostname(server.base_url()) : std::string();

    const auto started = std::chrono::steady_clock::now();
    const auto result = fetch_cloud_models(c.provider, kKey, hostname, endpoints);
    const auto took = std::chrono::steady_clock::now() - started;

    const std::string text = result ? *json::command_result(*result) : result.error();
    texts.push_back(text);
    EXPECT_EQ(result.has_value(), c.result.starts_with("[")) << text;
    if (c.error_prefix_only) {
      EXPECT_TRUE(text.starts_with(c.result)) << text;
      EXPECT_GT(text.size(), c.result.size()) << "the cause is named";
    } else {
      EXPECT_EQ(text, c.result);
    }
    EXPECT_LT(took, c.limit + 1500ms);

    const auto requests = server.requests();
    if (!c.answer) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, "");
    for (const auto& [name, value] : c.headers) {
      ASSERT_TRUE(requests[0].headers.contains(name)) << name;
      EXPECT_EQ(requests[0].headers.at(name), value) << name;
    }
    for (const auto& name : c.absent_headers) EXPECT_FALSE(requests[0].headers.contains(name)) << name;
  }

  const auto records = log.records();
  // With no records at all, the search below would pass without having looked at anything.
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    for (const std::string& secret : {kKey, kKeyEncoded, std::string("hostpass")}) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
  }
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(kKey), std::string::npos) << t;
    EXPECT_EQ(t.find(kKeyEncoded), std::string::npos) << t;
  }
}

// An empty key still goes in its place, and the provider's refusal is the answer.
TEST(FetchCloudModels, AnEmptyKeyIsSentEmpty) {
  // Each provider has its own header for the key. "Bearer " keeps its trailing space with nothing
  // behind it, and the other two headers are present with an empty value, which is not the same as
  // being absent.
  const std::pair<const char*, std::pair<const char*, const char*>> cases[] = {
      {"openai", {"authorization", "Bearer "}},
      {"anthropic", {"x-api-key", ""}},
      {"gemini", {"x-goog-api-key", ""}},
  };
  for (const auto& [provider, header] : cases) {
    SCOPED_TRACE(provider);
    CloudStubServer server;
    server.answer(json_answer(R"({"error":"no key"})", 401, "Unauthorized"));
    llm::CloudEndpoints endpoints = cloud_listing_endpoints();
    endpoints.openai_base = endpoints.anthropic_base = endpoints.gemini_base = server.base_url();
    EXPECT_EQ(fetch_cloud_models(provider, "", "", endpoints).error(), R"(API error (401 Unauthorized): {"error":"no key"})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    ASSERT_TRUE(requests[0].headers.contains(header.first)) << header.first;
    EXPECT_EQ(requests[0].headers.at(header.first), header.second);
  }
}

TEST(FetchCloudModels, LogLines) {
  testing::ScopedLogCapture log;
  CloudStubServer server;
  // This answer serves three listings, since openai, custom and anthropic all read the "data"
  // shape. It is replaced only for gemini, which reads "models".
  server.answer(json_answer(R"({"data":[{"id":"a"},{"id":"b"}]})"));
  llm::CloudEndpoints endpoints = cloud_listing_endpoints();
  endpoints.openai_base = endpoints.anthropic_base = endpoints.gemini_base = server.base_url();
  ASSERT_TRUE(fetch_cloud_models("openai", kKey, "", endpoints));
  ASSERT_TRUE(fetch_cloud_models("custom", kKey, server.base_url() + "/", endpoints));
  // A host given to a provider other than custom does not redirect the request, which still
  // reaches the stub, but the log shows it.
  ASSERT_TRUE(fetch_cloud_models("anthropic", kKey, "ignored", endpoints));
  server.answer(json_answer(R"({"models":[{"name":"models/a"}]})"));
  ASSERT_TRUE(fetch_cloud_models("gemini", kKey, "", endpoints));
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.target, kCloudTarget);
    EXPECT_EQ(r.level, core::LogLevel::Info);
    lines.push_back(r.message);
  }
  // Two lines for each of the four listings, in call order. An empty host is written as (default),
  // and the custom one keeps its trailing slash because it is logged as passed in.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Cloud] Fetching models: provider=openai, hostname=(default)",
                       "[Cloud] Found 2 models from openai",
                       "[Cloud] Fetching models: provider=custom, hostname=" + server.base_url() + "/",
                       "[Cloud] Found 2 models from custom",
                       "[Cloud] Fetching models: provider=anthropic, hostname=ignored",
                       "[Cloud] Found 2 Anthropic models",
                       "[Cloud] Fetching models: provider=gemini, hostname=(default)",
                       "[Cloud] Found 1 Gemini models",
                   }));
}

}  // namespace
}  // namespace kelvra::commands
