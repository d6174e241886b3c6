/*
 * Tests the cloud text generation client at three levels: the stream reader fed by hand, the
 * request builder and text helpers called directly, and the whole blocking call against a local
 * stub server. Each protocol has one transcript with its expected pieces and final answer, which
 * the reader tests and the server tests share. In the server tests the settings go in through
 * configure(), the stub's answer is scripted before run(), and the results are read from the
 * returned text, the recorded events, the log and the requests the stub received.
 */
#include "llm/cloud_providers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "cloud_stub_server.hpp"
#include "core/event_names.hpp"
#include "core/utf8.hpp"
#include "json/reader.hpp"
#include "support/capture_log.hpp"
#include "support/recording_event_sink.hpp"

namespace kelvra::llm {
namespace {

using namespace std::chrono_literals;
using testing::CloudStubServer;
using testing::StubAnswer;

// A key with characters that percent-encoding changes, so that both of its forms are looked for.
constexpr std::string_view kKey = "sk-SECRET/key+42";
// The slash becomes %2F and the plus sign %2B. This has to be kept in step with kKey by hand: with
// a wrong text here, the searches for the encoded key would find nothing and pass.
constexpr std::string_view kKeyEncoded = "sk-SECRET%2Fkey%2B42";

// One answer stream per protocol: comment, event-name and blank lines, "\r\n" endings, an
// indented line, invalid JSON, "data:" without its space, payloads without a text piece,
// an empty piece, characters of two to four bytes and a think block.
const std::string kOpenAiStream =
    ": keep-alive\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n"
    "\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"<think>plan\"}}]}\n"
    "\n"
    "event: message\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"</think>Gr\xC3\xBC\xC3\x9F" "e \"}}]}\n"
    "   data: {\"choices\":[{\"delta\":{\"content\":\"an \xF0\x9F\x98\x80\"}}]}   \n"
    "data: {not json\n"
    "data: {\"choices\":[]}\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"no space\"}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"!\"},\"finish_reason\":\"stop\"}]}\n"
    "data: [DONE]\n"
    "\n";
// The role-only delta, the invalid JSON and the empty choices give no piece, and neither does
// "data:" without its space, so "no space" is missing here. The indented line counts, and an empty
// content text is a piece of its own. The final "!" is delivered although its payload also carries
// the finish reason.
const std::vector<std::string> kOpenAiPieces = {"<think>plan", "</think>Gr\xC3\xBC\xC3\x9F" "e ", "an \xF0\x9F\x98\x80", "",
                                                "!"};

const std::string kAnthropicStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\"}}\n\n"
    "event: content_block_delta\r\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"H\xC3\xA9\"}}\r\n"
    "\r\n"
    "event: ping\n"
    "data: {\"type\":\"ping\"}\n\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":null}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"llo \xF0\x9F\x8C\x8D\"}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";
// The ping, the stop reason and the null text give no piece; a null differs here from the empty
// text in the OpenAI transcript, which does give one.
const std::vector<std::string> kAnthropicPieces = {"H\xC3\xA9", "llo \xF0\x9F\x8C\x8D"};

const std::string kGeminiStream =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Ein \"},{\"text\":\"ignored\"}],\"role\":\"model\"}}]}\r\n"
    "\r\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"T\xC3\xABst\"}]}},{\"content\":{\"parts\":[{\"text\":\"other\"}]}}]}\n\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[]}}]}\n\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":7}]}}]}\n\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\" \xE2\x9C\x93\"}]},\"finishReason\":\"STOP\"}]}\n\n";
// Only the first part of the first candidate is read, so "ignored" and "other" are missing. An
// empty parts list and a text that is a number are passed over without failing the stream.
const std::vector<std::string> kGeminiPieces = {"Ein ", "T\xC3\xABst", " \xE2\x9C\x93"};

struct ProviderCase {
  const char* provider;
  CloudProtocol protocol;
  const std::string* stream;
  const std::vector<std::string>* pieces;
  const char* answer;  // after the think block is removed
};

// The answer is the pieces joined, less the think block. For openai, "<think>plan" and
// "</think>Grüße " arrive as separate pieces, so the block can be removed only after joining.
const ProviderCase kProviders[] = {
    {"openai", CloudProtocol::OpenAi, &kOpenAiStream, &kOpenAiPieces, "Gr\xC3\xBC\xC3\x9F" "e an \xF0\x9F\x98\x80!"},
    {"anthropic", CloudProtocol::Anthropic, &kAnthropicStream, &kAnthropicPieces, "H\xC3\xA9llo \xF0\x9F\x8C\x8D"},
    {"gemini", CloudProtocol::Gemini, &kGeminiStream, &kGeminiPieces, "Ein T\xC3\xABst \xE2\x9C\x93"},
};

// One reader takes all the chunks, so a line or character split between two of them has to be
// carried over inside it. `finished` is read after the last chunk and tells whether the end of the
// answer was seen.
std::vector<std::string> read_pieces(CloudProtocol protocol, const std::vector<std::string>& chunks, bool* finished) {
  CloudStreamReader reader(protocol);
  std::vector<std::string> pieces;
  for (const auto& chunk : chunks) {
    EXPECT_TRUE(reader.feed(chunk, [&](std::string_view p) { pieces.emplace_back(p); }).has_value());
  }
  *finished = reader.finished();
  return pieces;
}

TEST(CloudStreamReader, EveryByteBoundaryGivesTheSamePieces) {
  for (const auto& c : kProviders) {
    const std::string& stream = *c.stream;
    bool finished = false;
    ASSERT_EQ(read_pieces(c.protocol, {stream}, &finished), *c.pieces) << c.provider;
    EXPECT_TRUE(finished) << c.provider;
    // Both ends are included, so the first and the last cut also feed an empty chunk. The cuts in
    // between fall inside line endings, JSON escapes, multi-byte characters and the end marker.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      const auto pieces = read_pieces(c.protocol, {stream.substr(0, cut), stream.substr(cut)}, &finished);
      ASSERT_EQ(pieces, *c.pieces) << c.provider << " cut at " << cut;
      ASSERT_TRUE(finished) << c.provider << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(read_pieces(c.protocol, bytes, &finished), *c.pieces) << c.provider << " byte by byte";
  }
}

// The reader stops at the end marker and keeps what follows it in the same chunk. With one chunk
// the piece "late" therefore does not come out; a second feed, even of a single line feed, goes on
// with the kept text and delivers it.
TEST(CloudStreamReader, DoneLeavesTheRestOfItsChunkForTheNextOne) {
  const std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n";
  bool finished = false;
  EXPECT_EQ(read_pieces(CloudProtocol::OpenAi, {"data: [DONE]\n" + piece}, &finished), std::vector<std::string>{});
  EXPECT_TRUE(finished);
  EXPECT_EQ(read_pieces(CloudProtocol::OpenAi, {"data: [DONE]\n" + piece, "\n"}, &finished),
            std::vector<std::string>{"late"});
}

TEST(CloudStreamReader, ErrorPayloadsFailTheStream) {
  struct Case {
    CloudProtocol protocol;
    const char* stream;
    const char* message;
  };
  const Case cases[] = {
      {CloudProtocol::OpenAi, "data: {\"error\":{\"message\":\"Rate limit reached\",\"type\":\"requests\"}}\n",
       "Rate limit reached"},
      {CloudProtocol::Anthropic,
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n",
       "Overloaded"},
      {CloudProtocol::Gemini, "data: {\"error\":{\"code\":500,\"status\":\"INTERNAL\"}}\n",
       "{\"code\":500,\"status\":\"INTERNAL\"}"},
      {CloudProtocol::OpenAi, "data: {\"error\":\"busy\"}\n", "busy"},
  };
  for (const auto& c : cases) {
    CloudStreamReader reader(c.protocol);
    // The callback is empty, which feed accepts. The error text is the message member where there
    // is one, the whole error object as JSON where there is none, and the error itself when it is
    // a plain text, as with "busy".
    const auto r = reader.feed(c.stream, {});
    ASSERT_FALSE(r) << c.stream;
    EXPECT_EQ(r.error(), std::string(kStreamProviderError) + c.message);
  }
  // A null error member is no error.
  CloudStreamReader reader(CloudProtocol::OpenAi);
  // The text is gathered for answer() even though no callback takes the piece.
  EXPECT_TRUE(reader.feed("data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", {}));
  EXPECT_EQ(reader.answer(), "x");
}

// Loopback means the whole 127 range, localhost and ::1. The host has to be judged in full:
// "127.0.0.1.example.com" starts like a loopback address but is an ordinary name, so it gets no
// key over plain http. A withheld key is no error; the request is still built, without its
// Authorization header.
TEST(CloudRequest, KeyTravelsOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* host;
    bool withheld;
  };
  const Case cases[] = {
      {"https://llm.example.com", false}, {"http://127.0.0.1:8080", false}, {"http://127.3.4.5", false},
      {"http://localhost:11434/", false}, {"http://[::1]:9", false},       {"http://llm.example.com", true},
      {"http://192.168.1.20:8080", true}, {"http://127.0.0.1.example.com", true},
  };
  for (const auto& c : cases) {
    const auto r = build_cloud_request({"custom", std::string(kKey), c.host, "m"}, "s", "u", {});
    ASSERT_TRUE(r) << c.host << ": " << r.error();
    EXPECT_EQ(r->key_withheld, c.withheld) << c.host;
    bool has_auth = false;
    for (const auto& [name, value] : r->headers) has_auth = has_auth || name == "Authorization";
    EXPECT_EQ(has_auth, !c.withheld) << c.host;
  }
}

TEST(CloudRequest, AddressesAndWhatIsLogged) {
  // The default endpoints hold the public addresses. The request is built and not sent, so they
  // can be checked here without a network.
  CloudEndpoints ends;
  // "openai" keeps the public host whatever the hostname setting says.
  auto r = build_cloud_request({"openai", "k", "http://ignored", "m"}, "", "", ends);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(r->logged_url, r->url);
  // Trailing slashes of a custom host go, all of them; credentials are not logged.
  r = build_cloud_request({"custom", "k", "https://me:pw@llm.example.com:8443///", "m"}, "", "", ends);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://me:pw@llm.example.com:8443/v1/chat/completions");
  EXPECT_EQ(r->logged_url.find("pw"), std::string::npos) << r->logged_url;
  // Gemini: the model id is one encoded path segment; the log shows no query.
  r = build_cloud_request({"gemini", "k", "", "tuned/a?b#c@d"}, "", "", ends);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url,
            "https://generativelanguage.googleapis.com/v1beta/models/tuned%2Fa%3Fb%23c%40d:streamGenerateContent?alt=sse");
  EXPECT_EQ(r->logged_url, "https://generativelanguage.googleapis.com/v1beta/models/tuned%2Fa%3Fb%23c%40d:streamGenerateContent");
  // A key that would end its header line is never sent.
  r = build_cloud_request({"anthropic", "k\r\nX-Injected: 1", "", "m"}, "", "", ends);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cloud request failed: the API key holds characters that a header cannot carry");
  // A custom host without a scheme is no address.
  r = build_cloud_request({"custom", "k", "llm.example.com", "m"}, "", "", ends);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cloud request failed: ")) << r.error();
}

TEST(CloudTexts, StatusMaskAndCap) {
  EXPECT_EQ(cloud_status_text(401), "401 Unauthorized");
  EXPECT_EQ(cloud_status_text(599), "599 <unknown status code>");
  // Both the plain and the percent-encoded form are masked. An empty key, as in the next check,
  // has to leave the text alone, since an empty search text would match at every position.
  EXPECT_EQ(mask_key("a sk-SECRET/key+42 b sk-SECRET%2Fkey%2B42", kKey), "a *** b ***");
  EXPECT_EQ(mask_key("nothing", ""), "nothing");
  // The two-byte é straddles the limit: its first byte is the last one allowed and its second is
  // one too many. The cut therefore moves back to before the character, leaving kProviderTextLimit
  // - 1 bytes, and the ellipsis is added on top.
  const std::string longer = std::string(kProviderTextLimit - 1, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cap_provider_text(longer), std::string(kProviderTextLimit - 1, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(cap_provider_text("short"), "short");
}

// The calls against the stub server. Every test ends by looking for the key in every log
// line, event and returned text.
class CloudInference : public ::testing::Test {
 protected:
  // TearDown also runs when an ASSERT has ended the test early, so the search for the key covers
  // failed calls too. Returned texts are not visible here; run() looks through its errors itself.
  void TearDown() override {
    for (const auto& r : log_.records()) {
      EXPECT_EQ(r.message.find(kKey), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find(kKeyEncoded), std::string::npos) << r.message;
    }
    for (const auto& e : sink_->events()) {
      EXPECT_EQ(e.payload.find(kKey), std::string::npos) << e.payload;
      EXPECT_EQ(e.payload.find(kKeyEncoded), std::string::npos) << e.payload;
    }
  }

  // Sets all four cloud settings at once, so nothing is left over from an earlier case in a loop.
  // The guard is released on return, before the call under test reads the same slot.
  void configure(std::string provider, std::string model = "model-1", std::string hostname = "",
                 std::string key = std::string(kKey)) {
    auto g = prefs_->acquire();
    g->cloud_provider = std::move(provider);
    g->cloud_api_key = std::move(key);
    g->cloud_hostname = std::move(hostname);
    g->cloud_model_id = std::move(model);
  }

  // The settings, the cancel flag and the sink are shared with the call, so a test can raise
  // cancel_ while the call is running. The time limit is copied instead and has to be set before
  // run(). The three base addresses lead to the stub; a "custom" provider takes its address from
  // the hostname setting and needs it there.
  CloudContext context() {
    CloudContext c;
    c.prefs_general = prefs_;
    c.cancel = cancel_;
    c.events = sink_;
    c.endpoints.openai_base = server_.base_url();
    c.endpoints.anthropic_base = server_.base_url();
    c.endpoints.gemini_base = server_.base_url();
    c.endpoints.total_limit = limit_;
    return c;
  }

  std::expected<std::string, std::string> run(bool emit_events = true) {
    // The umlaut, the quotes and the line feed make the user text one that has to be escaped in
    // JSON and whose byte count differs from its character count.
    CloudCall call{"Be brief.", "T\xC3\xA4xt \"q\"\n", "job-1", emit_events};
    auto r = run_cloud_inference_blocking(call, context());
    if (!r) {
      EXPECT_EQ(r.error().find(kKey), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find(kKeyEncoded), std::string::npos) << r.error();
    }
    return r;
  }

  // Token texts in the order they were emitted. Each event has to carry the id "job-1" that run()
  // uses, so calls under another id cannot be read with this.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->named(std::string(kelvra::events::kJobLlmToken))) {
      const auto v = json::parse(e.payload);
      EXPECT_TRUE(v.has_value());
      EXPECT_EQ(v->at("id"), "job-1");
      out.push_back(v->at("token").get<std::string>());
    }
    return out;
  }

  // Polls for up to 500 times 10 ms, about 5 s, and reports a timeout as false so that the caller
  // decides what it means. Tests call it from the stub's hook or a second thread while the call
  // itself blocks.
  bool wait_for_tokens(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (sink_->named(std::string(kelvra::events::kJobLlmToken)).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Each text is sent as a piece of its own, with 20 ms between pieces so that the client tends to
  // read them separately.
  static StubAnswer stream_answer(std::vector<std::string> pieces) {
    StubAnswer a;
    a.pieces = std::move(pieces);
    a.pause = 20ms;
    return a;
  }

  testing::ScopedLogCapture log_;
  std::shared_ptr<testing::RecordingEventSink> sink_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  // The slot's name is part of the error text that the poisoned lock test expects.
  core::SharedSlot<state::GeneralPrefs> prefs_ = core::make_shared_slot<state::GeneralPrefs>("prefs.general");
  std::chrono::milliseconds limit_ = 10s;
  // Last, so that its connections have ended before what their scripts use goes away.
  CloudStubServer server_;
};

TEST_F(CloudInference, EachProviderGetsItsExactRequest) {
  struct Case {
    const char* provider;
    const char* hostname;
    const char* model;
    const char* target;
    // The body is compared as text, so the order of the members counts: nlohmann::json keeps
    // object keys sorted, which puts "messages" before "model" and "max_tokens" before both.
    const char* body;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* stream;
  };
  const std::string key(kKey);
  const Case cases[] = {
      {"openai", "http://hostname.is.ignored", "gpt-x", "/v1/chat/completions",
       R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Täxt \"q\"\n","role":"user"}],"model":"gpt-x","stream":true})",
       {{"authorization", "Bearer " + key}},
       &kOpenAiStream},
      {"custom", "", "local-model", "/v1/chat/completions",
       R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Täxt \"q\"\n","role":"user"}],"model":"local-model","stream":true})",
       {{"authorization", "Bearer " + key}},
       &kOpenAiStream},
      {"anthropic", "", "claude-x", "/v1/messages",
       R"({"max_tokens":8192,"messages":[{"content":"Täxt \"q\"\n","role":"user"}],"model":"claude-x","stream":true,"system":"Be brief."})",
       {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}},
       &kAnthropicStream},
      {"gemini", "", "gemini-2.5/flash", "/v1beta/models/gemini-2.5%2Fflash:streamGenerateContent?alt=sse",
       R"({"contents":[{"parts":[{"text":"Täxt \"q\"\n"}]}],"system_instruction":{"parts":[{"text":"Be brief."}]}})",
       {{"x-goog-api-key", key}},
       &kGeminiStream},
  };
  for (const auto& c : cases) {
    // The stub's address is known only at run time, so the custom case gets it here, with three
    // slashes at the end that must not show up in the request target.
    const std::string host = std::string(c.provider) == "custom" ? server_.base_url() + "///" : c.hostname;
    configure(c.provider, c.model, host);
    server_.answer(stream_answer({*c.stream}));
    const auto before = server_.requests().size();
    const std::string target(c.target);
    // The log is expected to show the address without its query. Without a question mark find()
    // gives npos, and substr() then takes the whole target.
    const std::string post_line = "[Cloud] POST " + server_.base_url() + target.substr(0, target.find('?'));
    // "openai" and "custom" log the same line here, so the check is for one more than before and
    // not for exactly one.
    const auto posts = log_.matching(post_line).size();
    ASSERT_TRUE(run()) << c.provider;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.provider;
    const auto& req = requests.back();
    EXPECT_EQ(req.method, "POST") << c.provider;
    EXPECT_EQ(req.target, c.target) << c.provider;
    EXPECT_EQ(req.body, c.body) << c.provider;
    EXPECT_EQ(req.headers.at("content-type"), "application/json") << c.provider;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(req.headers.at(name), value) << c.provider << " " << name;
    // The key must not travel in another provider's header either, so the key headers that the
    // case does not list have to be absent.
    for (const char* other : {"authorization", "x-api-key", "x-goog-api-key"}) {
      bool expected = false;
      for (const auto& h : c.headers) expected = expected || h.first == other;
      if (!expected) {
        EXPECT_FALSE(req.headers.contains(other)) << c.provider << " " << other;
      }
    }
    EXPECT_EQ(req.target.find("key="), std::string::npos);
    EXPECT_EQ(log_.matching(post_line).size(), posts + 1) << c.provider;
  }
  // The lengths are in bytes. "Be brief." has 9; the user text has 9 characters, but its ä takes
  // two bytes, which makes 10. Each of the four cases logs this once.
  EXPECT_EQ(log_.matching("prompt_len=9+10").size(), 4u);
}

TEST_F(CloudInference, StreamsTokensAndReturnsTheCleanedAnswer) {
  for (const auto& c : kProviders) {
    sink_->clear();
    configure(c.provider);
    // Cut inside a multi-byte character, with a pause so that the pieces arrive apart.
    const std::string& stream = *c.stream;
    // 0xC3 is the lead byte of a two-byte character, so one past it leaves that byte at the end of
    // the first piece and its second byte at the start of the next.
    const std::size_t cut = stream.find('\xC3') + 1;
    server_.answer(stream_answer({stream.substr(0, cut), stream.substr(cut)}));
    const auto r = run();
    ASSERT_TRUE(r) << c.provider << ": " << r.error();
    EXPECT_EQ(*r, c.answer);
    EXPECT_EQ(tokens(), *c.pieces) << c.provider;
    const auto events = sink_->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().event, kelvra::events::kJobLlmStart);
    EXPECT_EQ(events.front().payload, R"({"id":"job-1"})");
    EXPECT_EQ(events.back().event, kelvra::events::kJobLlmComplete);
    // Built with dump() so that the member order and the escaping match those of the event. The
    // full text is the cleaned answer, while the token events before it still hold the think
    // block.
    EXPECT_EQ(events.back().payload, nlohmann::json({{"fullText", c.answer}, {"id", "job-1"}}).dump());
    EXPECT_FALSE(events.front().label.has_value());
  }
  EXPECT_EQ(log_.matching("[Cloud] OpenAI inference complete, ").size(), 1u);
  // The count is in bytes: H is 1, é 2, "llo" and the space 4, and the globe 4, together 11,
  // although the answer has 7 characters.
  EXPECT_EQ(log_.matching("[Cloud] Anthropic inference complete, 11 chars").size(), 1u);
  EXPECT_EQ(log_.matching("[Cloud] Gemini inference complete, ").size(), 1u);
}

// The same through the client: the stream sent in two parts, apart, cut at boundaries spread
// over the whole transcript (every byte is covered by the reader's test above).
TEST_F(CloudInference, TokenEventsDoNotDependOnWhereTheStreamIsCut) {
  for (const auto& c : kProviders) {
    configure(c.provider);
    const std::string& stream = *c.stream;
    // The cut starts at 1 and stays below the size, so neither piece is empty. A step of 37 keeps
    // the number of calls small, as each one costs a connection and a pause.
    for (std::size_t cut = 1; cut < stream.size(); cut += 37) {
      sink_->clear();
      StubAnswer a = stream_answer({stream.substr(0, cut), stream.substr(cut)});
      a.pause = 5ms;
      server_.answer(a);
      const auto r = run(false);
      ASSERT_TRUE(r) << c.provider << " cut at " << cut << ": " << r.error();
      ASSERT_EQ(tokens(), *c.pieces) << c.provider << " cut at " << cut;
      EXPECT_EQ(*r, c.answer);
    }
  }
}

TEST_F(CloudInference, WithoutLifecycleEventsOnlyTokensAreEmitted) {
  configure("openai");
  // The added payload follows the end marker and has no line feed, so it never becomes a token.
  // The empty piece inside the transcript does, which is why the number of events equals the full
  // length of kOpenAiPieces.
  server_.answer(stream_answer({kOpenAiStream +
                                "data: {\"choices\":[{\"delta\":{\"content\":\"lost: no line feed\"}}]}"}));
  const auto r = run(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tokens(), kOpenAiPieces);
  EXPECT_EQ(sink_->events().size(), kOpenAiPieces.size());
}

// The cases follow the order of the checks. A missing key is reported before a missing model, and
// both end the call before its start event. The provider name, the custom host and the interrupt
// are checked after that event, so those failures leave exactly one event behind. Provider names
// are case-sensitive: "OpenAI" is unknown.
TEST_F(CloudInference, PreparationFailuresSendNothing) {
  struct Case {
    const char* provider;
    const char* key;
    const char* model;
    const char* hostname;
    bool interrupted;
    bool start_event;
    std::string error;
  };
  const Case cases[] = {
      {"openai", "", "", "", false, false, std::string(kNoCloudKey)},
      {"openai", kKey.data(), "", "", false, false, std::string(kNoCloudModel)},
      {"OpenAI", kKey.data(), "m", "", false, true, "Unknown cloud provider: 'OpenAI'"},
      {"", kKey.data(), "m", "", false, true, "Unknown cloud provider: ''"},
      {"custom", kKey.data(), "m", "", false, true, std::string(kCustomNeedsHost)},
      {"openai", kKey.data(), "m", "", true, true, std::string(kMeetingInterrupted)},
  };
  for (const auto& c : cases) {
    sink_->clear();
    configure(c.provider, c.model, c.hostname, c.key);
    cancel_->store(c.interrupted);
    const auto r = run();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(sink_->named(std::string(kelvra::events::kJobLlmStart)).size(), c.start_event ? 1u : 0u) << c.error;
    EXPECT_EQ(sink_->events().size(), c.start_event ? 1u : 0u) << c.error;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CloudInference, APoisonedPreferencesLockEndsTheCall) {
  configure("openai");
  // Throwing while the guard is held makes its destructor run during unwinding, which marks the
  // slot as poisoned. configure() has to come first, because it takes the same lock. The call then
  // fails before its start event and names the slot.
  try {
    auto guard = prefs_->acquire();
    throw 1;
  } catch (int) {
  }
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Internal state lock poisoned: prefs.general");
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(CloudInference, ErrorStatusesReturnTheBodyMaskedAndCapped) {
  configure("openai");
  StubAnswer a;
  a.status = 401;
  a.reason = "Unauthorized";
  a.content_type = "application/json";
  // The body repeats the key, as a provider may do when it refuses one; the returned error has to
  // show *** in its place.
  a.pieces = {"{\"error\":{\"message\":\"Incorrect API key provided: " + std::string(kKey) + "\"}}"};
  server_.answer(a);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cloud API error (401 Unauthorized): {\"error\":{\"message\":\"Incorrect API key provided: ***\"}}");

  a.status = 599;
  a.reason = "Whatever";
  // The body is cut to kProviderTextLimit bytes plus an ellipsis, so the invalid last byte does
  // not reach the error. The words after the status number are the client's own, which is why
  // "Whatever" is not in the result.
  a.pieces = {std::string(10000, 'x') + "\xFF"};
  server_.answer(a);
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cloud API error (599 <unknown status code>): " + std::string(kProviderTextLimit, 'x') +
                           "\xE2\x80\xA6");
  a.status = 503;
  // An empty body still gives a complete message, which then ends after the colon and space.
  a.pieces = {};
  server_.answer(a);
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cloud API error (503 Service Unavailable): ");
  EXPECT_TRUE(sink_->named(std::string(kelvra::events::kJobLlmComplete)).empty());
}

TEST_F(CloudInference, AnInterruptMidStreamEndsTheCall) {
  configure("anthropic");
  const std::string first = "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"one\"}}\n\n";
  StubAnswer a = stream_answer({first, kAnthropicStream});
  // The hook holds back the second piece until the first token is out and then raises the flag.
  // The whole transcript that follows therefore meets an interrupt that is already set, and none
  // of its text may become a token.
  a.before_piece = [&](std::size_t) {
    EXPECT_TRUE(wait_for_tokens(1));
    cancel_->store(true);
  };
  server_.answer(a);
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMeetingInterrupted);
  EXPECT_EQ(tokens(), std::vector<std::string>{"one"});
  EXPECT_TRUE(sink_->named(std::string(kelvra::events::kJobLlmComplete)).empty());
}

TEST_F(CloudInference, AnInterruptEndsAWaitForTheNextChunk) {
  configure("gemini");
  StubAnswer a = stream_answer({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n\n", kGeminiStream});
  // The second piece is 2 s away, and the call has to end within 1.5 s. It passes only if the wait
  // for data notices the flag, not if the flag is checked just when a chunk arrives.
  a.pause = 2s;
  server_.answer(a);
  // run() blocks this thread, so a second one raises the flag once the first token shows that the
  // stream is being read.
  std::thread raiser([&] {
    EXPECT_TRUE(wait_for_tokens(1));
    cancel_->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = run();
  // Joined before any ASSERT, because a failed one returns at once and destroying a thread that is
  // still joinable ends the program.
  raiser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kMeetingInterrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// Complete lines of 512 KiB each, more of them than the answer may hold, and no end marker.
std::string endless_answer() {
  // The JSON around the text counts towards the stream's size but not towards the answer's. The
  // loop below therefore goes one line beyond the limit, so that the text alone exceeds it.
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(512 * 1024, 'x') + "\"}}]}\n\n";
  std::string stream;
  while (stream.size() <= kStreamAnswerLimit + line.size()) stream += line;
  return stream;
}

// A long piece of the answer reaches the pages in bounded token events, cut between
// characters, that together are the piece.
TEST_F(CloudInference, ALongPieceGoesOutInBoundedTokenEvents) {
  configure("openai");
  // The repeated unit holds characters of one, two and three bytes, 6 bytes in all, so that a cut
  // at a fixed byte count can fall inside a character.
  std::string piece;
  while (piece.size() < 3 * kTokenEventLimit) piece += "a\xC3\xA4\xE2\x82\xAC";
  server_.answer(stream_answer({"data: {\"choices\":[{\"delta\":{\"content\":\"" + piece +
                                "\"}}]}\n\ndata: [DONE]\n\n"}));
  const auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, piece);
  const auto sent = tokens();
  ASSERT_GT(sent.size(), 1u);
  std::string joined;
  // Valid UTF-8 in each event shows that no character was split, and the joined text shows that
  // nothing was lost or sent twice at the cuts.
  for (const auto& t : sent) {
    EXPECT_LE(t.size(), kTokenEventLimit);
    EXPECT_TRUE(core::is_valid_utf8(t));
    joined += t;
  }
  EXPECT_EQ(joined, piece);
}

TEST_F(CloudInference, BrokenAndUnfinishedStreamsFail) {
  struct Case {
    const char* provider;
    std::string stream;
    std::string error;
  };
  // The three truncated transcripts lose the last thing that marks their end: the finish reason
  // and [DONE] for openai, message_stop for anthropic, the finishReason for gemini. Text received
  // before that point does not make them succeed. An error payload counts even when [DONE] follows
  // it, and a key inside it is masked.
  const Case cases[] = {
      // Cut before the end marker: the answer so far is not a success.
      {"openai", kOpenAiStream.substr(0, kOpenAiStream.find("data: {\"choices\":[{\"delta\":{\"content\":\"!\"}")),
       std::string(kStreamEndedEarly)},
      {"anthropic", kAnthropicStream.substr(0, kAnthropicStream.find("event: message_stop")), std::string(kStreamEndedEarly)},
      {"gemini", kGeminiStream.substr(0, kGeminiStream.rfind("data: ")), std::string(kStreamEndedEarly)},
      // An error event inside the stream.
      {"anthropic",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n\nevent: error\ndata: "
       "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded " +
           std::string(kKey) + "\"}}\n\n",
       std::string(kStreamProviderError) + "Overloaded ***"},
      {"gemini", "data: {\"error\":{\"code\":429,\"message\":\"Quota exceeded\"}}\n\n",
       std::string(kStreamProviderError) + "Quota exceeded"},
      {"openai", "data: {\"error\":{\"message\":\"The server had an error\"}}\n\ndata: [DONE]\n\n",
       std::string(kStreamProviderError) + "The server had an error"},
      // A line without end is not buffered past its limit.
      {"openai", "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(kStreamLineLimit + 1, 'x'),
       std::string(kStreamLineTooLong)},
      // Nor is an answer of complete lines gathered past its limit.
      {"openai", endless_answer(), std::string(kStreamAnswerTooLong)},
  };
  // Reading 8 MiB of answer takes longer than the fixture's 10 s under the thread checker; a
  // stream that is cut or refused ends long before either limit.
  limit_ = 60s;
  for (const auto& c : cases) {
    sink_->clear();
    configure(c.provider);
    server_.answer(stream_answer({c.stream}));
    const auto r = run();
    ASSERT_FALSE(r) << c.provider << " " << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(sink_->named(std::string(kelvra::events::kJobLlmComplete)).empty());
  }
  // The connection closes in the middle of the body.
  configure("openai");
  // The text is well formed, but the connection breaks before the body is complete. That has to be
  // reported as a transport failure, apart from a body that ends properly without its end marker.
  StubAnswer cut = stream_answer({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"});
  cut.cut_off = true;
  server_.answer(cut);
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Stream error: ")) << r.error();
  EXPECT_NE(r.error(), kStreamEndedEarly);
}

TEST_F(CloudInference, TheTimeLimitCoversHeadAndBody) {
  // Has to be set before run(), which copies it into the context. The same 300 ms apply to both
  // halves of the test, and the start of the error tells where the time ran out: waiting for the
  // response head, or reading the body.
  limit_ = 300ms;
  configure("openai");
  StubAnswer slow_head = stream_answer({kOpenAiStream});
  slow_head.head_delay = 1s;
  server_.answer(slow_head);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cloud request failed: ")) << r.error();

  // The head and the first piece come without the delay, so the limit is reached while the client
  // waits a second for the next piece.
  StubAnswer slow_body = stream_answer({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", kOpenAiStream});
  slow_body.pause = 1s;
  server_.answer(slow_body);
  r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Stream error: ")) << r.error();
}

TEST_F(CloudInference, ARefusedConnectionFailsTheRequest) {
  for (const char* provider : {"openai", "anthropic", "gemini", "custom"}) {
    const std::string base = "http://127.0.0.1:" + std::to_string(testing::refused_port());
    configure(provider, "m", base);
    CloudContext c = context();
    // These bases serve the three fixed providers; "custom" gets the same address through its
    // hostname setting above. The changed context is why run() is not used here, and the searches
    // for the key are repeated below for that reason.
    c.endpoints.openai_base = c.endpoints.anthropic_base = c.endpoints.gemini_base = base;
    const auto r = run_cloud_inference_blocking({"s", "u", "job-1", true}, c);
    ASSERT_FALSE(r) << provider;
    EXPECT_TRUE(r.error().starts_with("Cloud request failed: ")) << r.error();
    EXPECT_EQ(r.error().find(kKey), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(kKeyEncoded), std::string::npos) << r.error();
  }
}

// A key pasted into the model field travels (it is the user's model id) but is logged masked,
// also in the percent-encoded form that Gemini's address holds.
TEST_F(CloudInference, AKeyInAnotherSettingIsLoggedMasked) {
  // The slash and the plus sign of the key are encoded in the path, so the address holds
  // kKeyEncoded while the "model=" entry of the log holds the plain form. Both have to come out as
  // ***.
  configure("gemini", std::string(kKey));
  server_.answer(stream_answer({kGeminiStream}));
  ASSERT_TRUE(run());
  EXPECT_NE(server_.requests().back().target.find(kKeyEncoded), std::string::npos);
  EXPECT_EQ(log_.matching("[Cloud] POST " + server_.base_url() + "/v1beta/models/***:streamGenerateContent").size(), 1u);
  EXPECT_EQ(log_.matching("model=***,").size(), 1u);
}

TEST_F(CloudInference, RunsAsATask) {
  configure("gemini");
  server_.answer(stream_answer({kGeminiStream}));
  CloudCall call{"s", "u", "popup-7", false};
  // The task gets its own copies of the call and the context, so it does not depend on this
  // function's variables. The copied context still shares the sink, where its events are counted
  // below.
  auto handle = core::spawn([call, ctx = context()] { return run_cloud_inference(call, ctx); });
  const auto joined = handle.wait();
  // Two results are nested: the outer one says whether the task itself finished, the inner one
  // whether the generation succeeded.
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value()) << joined->error();
  EXPECT_EQ(**joined, "Ein T\xC3\xABst \xE2\x9C\x93");
  // Counted directly, because tokens() expects the id "job-1" and this call has another. Token
  // events come even though the call asks for no lifecycle events.
  EXPECT_EQ(sink_->named(std::string(kelvra::events::kJobLlmToken)).size(), kGeminiPieces.size());
}

}  // namespace
}  // namespace kelvra::llm
