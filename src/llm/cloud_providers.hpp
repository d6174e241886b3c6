#pragma once
// One prompt sent to the cloud language-model provider of the settings, its streamed answer
// passed on piece by piece as events, and the whole answer returned without its reasoning
// blocks. Three wire protocols: an OpenAI-style chat-completions service ("openai", and
// "custom" at a base address the user enters), Anthropic's messages service and Gemini's
// streaming generation service; each answers as a server-sent event stream.
//
// The user's API key never reaches a log line, an event or a returned text: Gemini's key
// travels in a header (never in the address), the key is sent only over https or to a
// loopback host, and every returned text has the key masked. Provider error bodies are
// returned capped in length.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "llm/sse_lines.hpp"
#include "state/preferences.hpp"

namespace kelvra::llm {

inline constexpr std::string_view kCloudLogTarget = "nuvrel_kelvra::commands::cloud_inference";

inline constexpr std::string_view kMeetingInterrupted = "__MEETING_INTERRUPTED__";
inline constexpr std::string_view kNoCloudKey = "Cloud API key is not configured. Set it in Performance Settings.";
inline constexpr std::string_view kNoCloudModel = "Cloud model is not selected. Choose one in Performance Settings.";
inline constexpr std::string_view kCustomNeedsHost = "Custom provider requires a hostname";
inline constexpr std::string_view kStreamProviderError = "Stream error: the provider reported an error: ";
inline constexpr std::string_view kStreamEndedEarly = "Stream error: the stream ended before the provider finished the answer";
// One line of a stream may hold at most this much: a provider that sends without line ends
// would otherwise be buffered until memory runs out.
inline constexpr std::size_t kStreamLineLimit = std::size_t{1} << 20;
inline constexpr std::string_view kStreamLineTooLong = "Stream error: a line of the stream is longer than 1 MiB";
// The whole answer may hold at most this much: a provider that sends complete lines without
// end would otherwise have them gathered until memory runs out.
inline constexpr std::size_t kStreamAnswerLimit = std::size_t{8} << 20;
inline constexpr std::string_view kStreamAnswerTooLong = "Stream error: the answer is longer than 8 MiB";
// A piece of the answer goes to the pages in token events of at most this many bytes, cut at
// character boundaries.
inline constexpr std::size_t kTokenEventLimit = std::size_t{16} << 10;
// What stands in the place of the key in a returned text.
inline constexpr std::string_view kKeyMask = "***";
// Longest provider-supplied text (an error body, an error message inside a stream) placed
// in an error text; longer ones are cut at a character boundary and end in "…".
inline constexpr std::size_t kProviderTextLimit = 4096;

enum class CloudProtocol : std::uint8_t { OpenAi, Anthropic, Gemini };

// "openai" and "custom" speak OpenAI-style, "anthropic" and "gemini" their own; compared
// exactly. Anything else (another case, empty) is no provider.
std::optional<CloudProtocol> cloud_protocol_for(std::string_view provider);

// Where the public providers are and how long one exchange may take. The defaults are the
// program's; tests point them at their own loopback servers.
struct CloudEndpoints {
  std::string openai_base = "https://api.openai.com";
  std::string anthropic_base = "https://api.anthropic.com";
  std::string gemini_base = "https://generativelanguage.googleapis.com";
  // From the start of the connection until the body has been read to its end.
  std::chrono::milliseconds total_limit{std::chrono::seconds(300)};
};

// The four settings one call works with, copied out of the general preferences.
struct CloudSettings {
  std::string provider;
  std::string api_key;
  std::string hostname;
  std::string model_id;
};

struct CloudRequest {
  CloudProtocol protocol = CloudProtocol::OpenAi;
  std::string url;
  std::string logged_url;  // what "[Cloud] POST " shows: no query, no credentials
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // compact JSON, members sorted by key
  // The address is plain http to a host that is not a loopback one: the key stays home.
  bool key_withheld = false;
};

// The request of one call. Fails with "Unknown cloud provider: '<provider>'", "Custom
// provider requires a hostname", or "Cloud request failed: <why>" for a custom address that
// does not read as one.
core::TextResult<CloudRequest> build_cloud_request(const CloudSettings& settings,
                                                             std::string_view system_prompt,
                                                             std::string_view user_prompt,
                                                             const CloudEndpoints& endpoints);

// The answer stream of one protocol, chunk by chunk: the text pieces in arrival order, the
// answer gathered from them, whether the provider's end marker has come ("[DONE]" or a
// finish reason, Anthropic's "message_stop", Gemini's finish reason), and an error text
// when the stream carries a provider error instead.
class CloudStreamReader {
 public:
  explicit CloudStreamReader(CloudProtocol protocol) : protocol_(protocol) {}

  // Reads one received chunk; each piece goes to on_piece. An error payload in the stream
  // gives "Stream error: the provider reported an error: <message>" (message unmasked); a
  // line that grows past kStreamLineLimit, kStreamLineTooLong; an answer that would grow past
  // kStreamAnswerLimit, kStreamAnswerTooLong.
  core::TextResult<> feed(std::string_view bytes, const std::function<void(std::string_view)>& on_piece);

  bool finished() const { return finished_; }
  const std::string& answer() const { return answer_; }

 private:
  CloudProtocol protocol_;
  SseLineSplitter lines_;
  std::string answer_;
  bool finished_ = false;
};

// The text with every occurrence of the key (as it is and percent-encoded) replaced by
// kKeyMask. An empty key changes nothing.
std::string mask_key(std::string_view text, std::string_view key);

// A provider-supplied text cut to kProviderTextLimit bytes at a character boundary, "…"
// added when something was cut.
std::string cap_provider_text(std::string_view text);

// The status as "401 Unauthorized"; "<unknown status code>" in place of a phrase a code
// does not have.
std::string cloud_status_text(long status);

struct CloudCall {
  std::string system_prompt;
  std::string user_prompt;
  std::string id;  // copied into every event payload as "id"
  bool emit_events = false;  // "job-llm-start" and "job-llm-complete"; tokens are always emitted
};

struct CloudContext {
  core::SharedSlot<state::GeneralPrefs> prefs_general;
  // The caller's cancellation: the queue's interrupt (a meeting that starts). Raised, it ends
  // the call with "__MEETING_INTERRUPTED__".
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::shared_ptr<core::EventSink> events;
  CloudEndpoints endpoints;
  // The user's Stop of the inference command, when there is one: raised, it ends the call
  // (the stream is aborted within about a second) with the same text.
  std::shared_ptr<const std::atomic<bool>> stop = {};
};

// The whole call, blocking: preparation (settings, checks, "job-llm-start", the interrupt,
// the provider), one request, the stream, completion. The final answer or an error text.
core::TextResult<std::string> run_cloud_inference_blocking(const CloudCall& call, const CloudContext& context);

// The same as a task of the caller's runtime; the exchange runs on the blocking pool.
core::Task<core::TextResult<std::string>> run_cloud_inference(CloudCall call, CloudContext context);

}  // namespace kelvra::llm
