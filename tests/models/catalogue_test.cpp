// The vendor's catalogue client against a loopback server of the test's own, its filters and
// ordering, and the names and version numbers read from vendor model names.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/tasks.hpp"
#include "models/catalogue.hpp"
#include "support/loopback_http_server.hpp"

using namespace std::chrono_literals;
namespace models = kelvra::models;
using kelvra::records::TolvaModel;
using kelvra::testing::HttpRoute;
using kelvra::testing::LoopbackHttpServer;

namespace {

// Puts the JSON together by hand without escaping, so names and addresses must be free of quotes
// and backslashes. The name serves as the model_id too.
std::string entry(const std::string& name, const std::string& url, bool streaming = true) {
  return R"({"model_id":")" + name + R"(","name":")" + name +
         R"(","language_name":"English","language_iso":"en","description":"d","streaming":)" +
         (streaming ? "true" : "false") + R"(,"file_size":10,"url":")" + url + R"("})";
}

// The endpoints are global to the process. The fixture points them at its own server for one test
// and puts the earlier ones back afterwards, so that tests do not depend on their order.
class CatalogueTest : public ::testing::Test {
 protected:
  LoopbackHttpServer server;
  // Read while the fixture is constructed, which is before SetUp replaces the endpoints.
  models::VendorEndpoints saved = models::vendor_endpoints();

  void SetUp() override {
    models::VendorEndpoints e;
    e.catalogue_base = server.base_url() + "/api/public/v1";
    e.download_base = "https://dl.example";
    // Short enough for the stalled answer in FailuresCarryTheirTexts, which takes 5 seconds, to
    // run into it.
    e.timeout = 2s;
    models::set_vendor_endpoints(e);
  }
  void TearDown() override { models::set_vendor_endpoints(saved); }

  // Two results are nested: the outer one says whether the task ran to its end, the inner one is
  // the fetch's own. The outer check is an EXPECT because gtest's ASSERT macros need a function
  // that returns void.
  static auto fetch(std::optional<std::string> language) {
    auto h = kelvra::core::spawn([language]() { return models::fetch_tolva_catalogue(language); });
    auto r = h.wait();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

TEST_F(CatalogueTest, ListsTheVendorsModelsWithTheirAddressesFilledIn) {
  // An address that is empty or ends in "/NA" is replaced by the download base, "/models/" and the
  // model's name; others stay, even one as short as "ab". The entry that does not stream is listed
  // too, since filtering is a separate step.
  const std::string body = "[" + entry("tolva-en-64-streaming-1", "https://cdn.example/NA") + "," +
                           entry("tolva-en-32-streaming-1", "") + "," + entry("two", "ab") + "," +
                           entry("kept", "https://cdn.example/kept.data", false) + "," + entry("three", "/NA") + "]";
  server.route("/api/public/v1/models?language=EN", HttpRoute{200, "OK", body, std::nullopt});
  auto got = fetch(std::string("EN"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].url, "https://dl.example/models/tolva-en-64-streaming-1");
  EXPECT_EQ((*got)[1].url, "https://dl.example/models/tolva-en-32-streaming-1");
  EXPECT_EQ((*got)[2].url, "ab") << "a url of two characters stays";
  EXPECT_EQ((*got)[3].url, "https://cdn.example/kept.data");
  EXPECT_EQ((*got)[4].url, "https://dl.example/models/three");
  EXPECT_EQ((*got)[0].file_size, 10u);
  // The addresses are filled in from the one answer, without asking the server again.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/api/public/v1/models?language=EN"});
}

TEST_F(CatalogueTest, TheLanguageIsSentWhenGivenEvenEmpty) {
  server.route("/api/public/v1/models", HttpRoute{200, "OK", "[]", std::nullopt});
  server.route("/api/public/v1/models?language=", HttpRoute{200, "OK", "[]", std::nullopt});
  server.route("/api/public/v1/models?language=en+US", HttpRoute{200, "OK", "[]", std::nullopt});
  // No language leaves the query out, an empty one sends "language=" with nothing after it, and a
  // blank inside is encoded as "+".
  EXPECT_TRUE(fetch(std::nullopt));
  EXPECT_TRUE(fetch(std::string()));
  EXPECT_TRUE(fetch(std::string("en US")));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/api/public/v1/models", "/api/public/v1/models?language=",
                                                          "/api/public/v1/models?language=en+US"}));
}

TEST_F(CatalogueTest, FailuresCarryTheirTexts) {
  server.route("/api/public/v1/models?language=a", HttpRoute{404, "Not Found", "nope", std::nullopt});
  // The server says "Busy" but the message below says "Service Unavailable": the text follows from
  // the status code, not from the server's own words.
  server.route("/api/public/v1/models?language=b", HttpRoute{503, "Busy", "later", std::nullopt});
  server.route("/api/public/v1/models?language=c", HttpRoute{200, "OK", "<html>not json</html>", std::nullopt});
  // One entry that lacks required fields fails the whole list instead of being skipped.
  server.route("/api/public/v1/models?language=d", HttpRoute{200, "OK", R"([{"model_id":"x"}])", std::nullopt});
  server.route("/api/public/v1/models?language=e", HttpRoute{200, "OK", "[]", std::nullopt});
  server.delay("/api/public/v1/models?language=e", 5s);
  server.route("/api/public/v1/models?language=f", HttpRoute{200, "OK", "[", 1000});
  struct Case {
    const char* language;
    const char* message;
  };
  const Case cases[] = {
      {"a", "Tolva API Error: 404 Not Found"},
      {"b", "Tolva API Error: 503 Service Unavailable"},
      {"c", "Failed to parse Tolva Model API response"},
      {"d", "Failed to parse Tolva Model API response"},
      {"f", "Failed to parse Tolva Model API response"},
      // Last: the server answers one connection at a time, and this one keeps it busy.
      {"e", "Failed to send request to Tolva Model API"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto got = fetch(std::string(c.language));
    ASSERT_FALSE(got) << c.language;
    EXPECT_EQ(got.error().message, c.message) << c.language;
    EXPECT_FALSE(got.error().cause.empty()) << c.language;
    // The bound of 4 seconds lies between the time-out of 2 and the delay of 5, so a client that
    // waited for the slow answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.language << ": the time-out holds";
  }
}

TEST_F(CatalogueTest, OnlyHttpsOrTheLoopbackHost) {
  models::VendorEndpoints e = models::vendor_endpoints();
  // Plain http is accepted for the loopback host, as the fixture's own server shows, but not for
  // another one. The refusal has the same message as a request that could not be sent.
  e.catalogue_base = "http://example.com/api/public/v1";
  models::set_vendor_endpoints(e);
  auto got = fetch(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Failed to send request to Tolva Model API");
  EXPECT_TRUE(server.requests().empty());
}

TolvaModel named(std::string name, bool streaming, std::string iso = "en") {
  TolvaModel m;
  // The copy has to come before the next line moves the name away.
  m.model_id = name;
  m.name = std::move(name);
  m.streaming = streaming;
  m.language_iso = std::move(iso);
  return m;
}

std::vector<std::string> names(const std::vector<TolvaModel>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.name);
  return out;
}

TEST(CatalogueFilters, KeepTheirEntriesInOrder) {
  const std::vector<TolvaModel> list = {
      named("a-streaming", false),  named("b", true),           named("c-Medical", true),
      named("d-legal-streaming", true), named("e-offline", false), named("f-medical-offline", false),
  };
  // The first entry stays for its name although its flag is false, and "b" for its flag. Medical
  // and legal variants drop out even when they stream.
  EXPECT_EQ(names(models::retain_streaming_general_models(list)), (std::vector<std::string>{"a-streaming", "b"}));
  // A streaming flag of false is not enough to count as offline: "a-streaming" is left out.
  EXPECT_EQ(names(models::retain_offline_models(list)), (std::vector<std::string>{"e-offline", "f-medical-offline"}));
  const auto medical = models::retain_variant_models(list, "medical");
  EXPECT_EQ(names(medical), (std::vector<std::string>{"c-Medical", "f-medical-offline"}));
  // The variant is matched without regard to case, in streaming and offline models alike, and is
  // appended to the language: "en" becomes "en-medical".
  for (const auto& m : medical) EXPECT_EQ(m.language_iso, "en-medical");
}

TEST(CatalogueOrdering, OfflineCandidates) {
  auto sorted = [](std::string reference, std::vector<std::string> v) {
    // The comparison answers true where a must come first, and has to be a strict weak ordering
    // for the sort to be defined.
    std::ranges::stable_sort(v, [&](const std::string& a, const std::string& b) {
      return models::compare_offline_candidates(reference, a, b);
    });
    return v;
  };
  // Being post-processed counts for more than matching the reference. Between two post-processed
  // models the medical one leads for a medical reference and comes last for a general one.
  EXPECT_EQ(sorted("my medical model", {"x-Medical-64-1", "y-Postprocessed-64-1"}),
            (std::vector<std::string>{"y-Postprocessed-64-1", "x-Medical-64-1"}));
  EXPECT_EQ(sorted("my medical model", {"a-Postprocessed-1", "b-Medical-Postprocessed-1"}),
            (std::vector<std::string>{"b-Medical-Postprocessed-1", "a-Postprocessed-1"}));
  EXPECT_EQ(sorted("general", {"b-Medical-Postprocessed-1", "a-Postprocessed-1"}),
            (std::vector<std::string>{"a-Postprocessed-1", "b-Medical-Postprocessed-1"}));
  // The larger size wins before the trailing number is looked at: 128 with 1 precedes 64 with 9.
  // Within one size the higher number comes first.
  EXPECT_EQ(sorted("x", {"p-offline-64-9", "p-offline-128-1", "q-offline-128-3"}),
            (std::vector<std::string>{"q-offline-128-3", "p-offline-128-1", "p-offline-64-9"}));
  EXPECT_EQ(sorted("x", {"same-offline-1", "same2-offline-1"}),
            (std::vector<std::string>{"same-offline-1", "same2-offline-1"}));
}

TEST(ModelNames, TrailingNumbersAndVersions) {
  struct Number {
    const char* text;
    std::uint32_t want;
  };
  // The number is what follows the last dash, or the whole text when there is none, with at most
  // one plus sign. Anything else gives 0, including a value above 4294967295, so 0 also means that
  // no number was found.
  for (const Number& n : {Number{"tolva-en-64-3", 3}, {"tolva-en-64-3.data", 0}, {"7", 7}, {"a-+12", 12},
                          {"a-", 0}, {"a-++1", 0}, {"a-4294967295", 4294967295u}, {"a-4294967296", 0},
                          {"a-1x", 0}, {"a--5", 5}}) {
    EXPECT_EQ(models::trailing_number(n.text), n.want) << n.text;
  }
  struct Version {
    const char* name;
    const char* base;
    std::uint32_t version;
  };
  // Here ".data" is removed first, unlike in trailing_number. When the last piece is not a number
  // that fits, it stays part of the base name and the version is 0.
  for (const Version& v : {Version{"en-x-2.data", "en-x", 2}, {"en-x-2", "en-x", 2}, {"EN-X-5", "EN-X", 5},
                           {"plain", "plain", 0}, {"plain.data", "plain", 0}, {"en-x-beta", "en-x-beta", 0},
                           {"en-x-+3", "en-x", 3}, {"en-x-99999999999", "en-x-99999999999", 0}}) {
    const auto [base, version] = models::parse_model_version(v.name);
    EXPECT_EQ(base, v.base) << v.name;
    EXPECT_EQ(version, v.version) << v.name;
  }
}

TEST(ModelNames, FriendlyNames) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Language codes are matched without regard to case, and both "ja" and "jp" give Japanese. An
  // unknown code of two letters is put in capitals, while "eng" stays as written. Where a name
  // holds both 16 and 64, the 16 decides. Names of another family come back unchanged.
  const Case cases[] = {
      {"tolva-en-64-streaming", "English - Balanced (64L)"},
      {"tolva-ja-32-streaming", "Japanese - Fast (32L)"},
      {"tolva-jp-16-x", "Japanese - Ultra Fast (16L)"},
      {"Tolva-DE-128-x", "German - Best Quality (128L)"},
      {"tolva-eng-64-x", "eng - Balanced (64L)"},
      {"tolva-sv-64-x", "SV - Balanced (64L)"},
      {"tolva", "Unknown - Standard"},
      {"tolva-en-16-64-x", "English - Ultra Fast (16L)"},
      {"tolva-en-medical-64-offline-2", "English - Balanced (64L) (Medical, Offline)"},
      {"tolva-en-64-3.data", "English - Balanced (64L) (Offline)"},
      {"whisper-large", "whisper-large"},
      {"", "Unknown Model"},
  };
  for (const Case& c : cases) EXPECT_EQ(models::friendly_model_name(c.name), c.want) << c.name;
}

}  // namespace
