/*
 * Sends one prompt to a cloud language model and gathers the streamed answer. The blocking call
 * copies the settings, has build_cloud_request turn them into an address, headers and a JSON body
 * for the provider's protocol, and posts that. Received chunks go through CloudStreamReader, which
 * cuts them into payloads, passes text pieces on as token events and collects the answer. The call
 * succeeds only with a 2xx status and a stream whose end marker was seen; then the reasoning
 * blocks are stripped and the completion event may follow. The cancel and stop flags are watched
 * before and during the exchange.
 */
#include "llm/cloud_providers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "download/http_client.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "llm/think_tags.hpp"

namespace kelvra::llm {
namespace {

using Value = nlohmann::json;

constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Anthropic's messages service requires an output limit in each request; the other two bodies
// leave it to the provider.
constexpr int kAnthropicMaxTokens = 8192;
// An error body is kept up to this size while it arrives; only its start is shown.
constexpr std::size_t kErrorBodyKeep = 64 * 1024;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Names the protocol rather than the provider setting, so a "custom" provider appears as OpenAI in
// the log lines that use it.
std::string_view protocol_name(CloudProtocol p) {
  switch (p) {
    case CloudProtocol::OpenAi: return "OpenAI";
    case CloudProtocol::Anthropic: return "Anthropic";
    case CloudProtocol::Gemini: return "Gemini";
  }
  return "OpenAI";
}

// The member of an object, when the value is one and has it.
const Value* member(const Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// The first element of a non-empty array member.
const Value* first_of(const Value& v, const char* name) {
  const Value* arr = member(v, name);
  if (arr == nullptr || !arr->is_array() || arr->empty()) return nullptr;
  return &(*arr)[0];
}

// Accepts null so that lookups can be chained without a check at each level. The pointer refers
// into the parsed value and is valid only as long as that value lives.
const std::string* string_member(const Value* v, const char* name) {
  if (v == nullptr) return nullptr;
  const Value* m = member(*v, name);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The error a payload reports in place of an answer piece: an "error" member that is not
// null (OpenAI-style and Gemini put it at the top; Anthropic sends {"type":"error","error":…}).
std::optional<std::string> provider_error(const Value& payload) {
  const Value* error = member(payload, "error");
  // A null "error" member counts as no error, so such a payload is still read for its text.
  if (error == nullptr || error->is_null()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (const std::string* message = string_member(error, "message")) return *message;
  return kelvra::json::write_compact(*error);
}

// Refuses control characters and DEL. A line end inside the key would otherwise end the header
// early and start another one. The unsigned cast matters: where char is signed, bytes from 0x80 up
// would be negative and be refused as well.
bool key_fits_a_header(std::string_view key) {
  for (const char ch : key) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

std::string event_payload(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  Value v = Value::object();
  for (const auto& [name, value] : members) v[name] = std::string(value);
  return kelvra::json::write_compact(v);
}

// Without a sink this does nothing, and a failed emission is ignored: the answer does not depend
// on anyone listening.
void emit(const CloudContext& context, std::string_view event, const std::string& payload) {
  if (context.events) (void)context.events->emit_all(event, payload);
}

// Both flags are optional; one that is not set counts as not raised.
bool cancelled(const CloudContext& context) {
  return (context.cancel && context.cancel->load()) || (context.stop && context.stop->load());
}

}  // namespace

std::optional<CloudProtocol> cloud_protocol_for(std::string_view provider) {
  if (provider == "openai" || provider == "custom") return CloudProtocol::OpenAi;
  if (provider == "anthropic") return CloudProtocol::Anthropic;
  if (provider == "gemini") return CloudProtocol::Gemini;
  return std::nullopt;
}

// Puts the key in a header only, not in the address or the body. The address is parsed before the
// headers are made, since its scheme and host decide whether the key may go along.
core::TextResult<CloudRequest> build_cloud_request(const CloudSettings& settings,
                                                             std::string_view system_prompt,
                                                             std::string_view user_prompt,
                                                             const CloudEndpoints& endpoints) {
  const auto protocol = cloud_protocol_for(settings.provider);
  if (!protocol) return std::unexpected("Unknown cloud provider: '" + settings.provider + "'");
  CloudRequest request;
  request.protocol = *protocol;
  std::string address_without_query;
  Value body;
  switch (*protocol) {
    case CloudProtocol::OpenAi: {
      std::string base = endpoints.openai_base;
      if (settings.provider == "custom") {
        if (settings.hostname.empty()) return std::unexpected(std::string(kCustomNeedsHost));
        base = settings.hostname;
        while (!base.empty() && base.back() == '/') base.pop_back();
      }
      request.url = base + "/v1/chat/completions";
      body = {{"messages",
               Value::array({{{"content", std::string(system_prompt)}, {"role", "system"}},
                            {{"content", std::string(user_prompt)}, {"role", "user"}}})},
              {"model", settings.model_id},
              {"stream", true}};
      break;
    }
    case CloudProtocol::Anthropic:
      request.url = endpoints.anthropic_base + "/v1/messages";
      // The system text is a member of its own here, not a message with a system role as in the
      // OpenAI-style body.
      body = {{"max_tokens", kAnthropicMaxTokens},
              {"messages", Value::array({{{"content", std::string(user_prompt)}, {"role", "user"}}})},
              {"model", settings.model_id},
              {"stream", true},
              {"system", std::string(system_prompt)}};
      break;
    case CloudProtocol::Gemini:
      // The model id is one path segment, whatever it holds.
      address_without_query = endpoints.gemini_base + "/v1beta/models/" + download::percent_encode(settings.model_id) +
                              ":streamGenerateContent";
      // The query asks for server-sent events, the form the stream reader expects.
      request.url = address_without_query + "?alt=sse";
      body = {{"contents", Value::array({{{"parts", Value::array({{{"text", std::string(user_prompt)}}})}}})},
              {"system_instruction", {{"parts", Value::array({{{"text", std::string(system_prompt)}}})}}}};
      break;
  }
  request.body = kelvra::json::write_compact(body);

  auto parts = download::parse_url(request.url);
  if (!parts) return std::unexpected("Cloud request failed: " + parts.error());
  // Only the Gemini branch fills this address. The others log the request address itself, without
  // its credentials if it has any.
  if (address_without_query.empty()) {
    request.logged_url = parts->has_credentials ? parts->without_credentials : request.url;
  } else {
    auto shown = download::parse_url(address_without_query);
    request.logged_url = shown && shown->has_credentials ? shown->without_credentials : address_without_query;
  }
  // Https gets the key for every host, plain http only for a loopback host. A withheld key does
  // not fail the request; it is sent without the key header.
  request.key_withheld = parts->scheme != "https" && !download::is_loopback_host(parts->host);
  // A withheld key goes into no header, so its characters do not matter then.
  if (!request.key_withheld && !key_fits_a_header(settings.api_key)) {
    return std::unexpected(std::string("Cloud request failed: the API key holds characters that a header cannot carry"));
  }

  request.headers.emplace_back("Content-Type", "application/json");
  switch (*protocol) {
    case CloudProtocol::OpenAi:
      if (!request.key_withheld) request.headers.emplace_back("Authorization", "Bearer " + settings.api_key);
      break;
    case CloudProtocol::Anthropic:
      if (!request.key_withheld) request.headers.emplace_back("x-api-key", settings.api_key);
      request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
      break;
    case CloudProtocol::Gemini:
      if (!request.key_withheld) request.headers.emplace_back("x-goog-api-key", settings.api_key);
      break;
  }
  return request;
}

// Chunks may end anywhere, even inside a line: the splitter keeps the incomplete rest, and each
// call reads the payloads that have become complete. Pieces handed out before an error stay in the
// answer.
core::TextResult<> CloudStreamReader::feed(std::string_view bytes,
                                                         const std::function<void(std::string_view)>& on_piece) {
  lines_.feed(bytes);
  while (auto payload = lines_.next_payload()) {
    if (protocol_ == CloudProtocol::OpenAi && *payload == "[DONE]") {
      // The rest of this chunk waits in the buffer for the next one.
      finished_ = true;
      break;
    }
    auto value = kelvra::json::parse(*payload);
    // A payload that is not valid JSON is skipped and does not end the stream.
    if (!value) continue;
    if (auto error = provider_error(*value)) {
      return std::unexpected(std::string(kStreamProviderError) + *error);
    }
    const std::string* piece = nullptr;
    switch (protocol_) {
      case CloudProtocol::OpenAi: {
        const Value* choice = first_of(*value, "choices");
        piece = string_member(choice != nullptr ? member(*choice, "delta") : nullptr, "content");
        // OpenAI-style services send this member as null until the last piece, so only a string
        // marks the end. Setting the flag does not leave the loop: a text in the same payload is
        // still added, and later payloads are still read.
        if (string_member(choice, "finish_reason") != nullptr) finished_ = true;
        break;
      }
      case CloudProtocol::Anthropic: {
        // Events of other kinds have no delta text; they leave piece null and are skipped below.
        piece = string_member(member(*value, "delta"), "text");
        const std::string* type = string_member(&*value, "type");
        if (type != nullptr && *type == "message_stop") finished_ = true;
        break;
      }
      case CloudProtocol::Gemini: {
        const Value* candidate = first_of(*value, "candidates");
        const Value* content = candidate != nullptr ? member(*candidate, "content") : nullptr;
        // Only the first part of the first candidate is read.
        const Value* part = content != nullptr ? first_of(*content, "parts") : nullptr;
        piece = string_member(part, "text");
        if (string_member(candidate, "finishReason") != nullptr) finished_ = true;
        break;
      }
    }
    if (piece == nullptr) continue;
    // The subtraction cannot wrap, because this check keeps the answer at or below the limit.
    // Adding the sizes first is avoided, and a piece that fits exactly is accepted.
    if (piece->size() > kStreamAnswerLimit - answer_.size()) return std::unexpected(std::string(kStreamAnswerTooLong));
    answer_ += *piece;
    if (on_piece) on_piece(*piece);
  }
  // What is left buffered is the start of one line without its end.
  if (!finished_ && lines_.buffered().size() > kStreamLineLimit) return std::unexpected(std::string(kStreamLineTooLong));
  return {};
}

// Both forms are needed because a key pasted into the model field appears percent-encoded in the
// Gemini address. The search goes on behind each inserted mask; otherwise a key that occurs in the
// mask itself would be found again without end.
std::string mask_key(std::string_view text, std::string_view key) {
  std::string out(text);
  if (key.empty()) return out;
  for (const std::string& form : {std::string(key), download::percent_encode(key)}) {
    std::size_t at = 0;
    while ((at = out.find(form, at)) != std::string::npos) {
      out.replace(at, form.size(), kKeyMask);
      at += kKeyMask.size();
    }
  }
  return out;
}

namespace {

// The length of the longest start of text within limit bytes that ends at a character boundary.
std::size_t character_cut(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const auto seq = core::utf8_sequence_at(text, end);
    if (end + seq.length > limit) break;
    end += seq.length;
  }
  return end;
}

}  // namespace

// The limit applies to the text before the ellipsis, which adds three bytes: 5000 ASCII bytes
// become 4096 plus 3. A three-byte character starting at offset 4095 does not fit, so the cut
// falls at 4095.
std::string cap_provider_text(std::string_view text) {
  if (text.size() <= kProviderTextLimit) return std::string(text);
  return std::string(text.substr(0, character_cut(text, kProviderTextLimit))) + std::string(kEllipsis);
}

std::string cloud_status_text(long status) {
  const std::string_view phrase = download::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

core::TextResult<std::string> run_cloud_inference_blocking(const CloudCall& call, const CloudContext& context) {
  CloudSettings settings;
  {
    // The lock is held only while the four settings are copied, so a long exchange does not block
    // other users of the preferences, and a change made meanwhile does not affect this call.
    auto prefs = core::lock_or_text(context.prefs_general);
    if (!prefs) return std::unexpected(std::move(prefs.error()));
    settings.provider = (*prefs)->cloud_provider;
    settings.api_key = (*prefs)->cloud_api_key;
    settings.hostname = (*prefs)->cloud_hostname;
    settings.model_id = (*prefs)->cloud_model_id;
  }
  if (settings.api_key.empty()) return std::unexpected(std::string(kNoCloudKey));
  if (settings.model_id.empty()) return std::unexpected(std::string(kNoCloudModel));
  // Settings texts are logged masked too (a key pasted into the wrong field stays hidden);
  // of the prompts only their lengths, since they hold the user's transcript.
  auto shown = [&](std::string_view text) { return mask_key(text, settings.api_key); };
  core::log_info(kCloudLogTarget, "[Cloud] Inference: provider={}, model={}, prompt_len={}+{}", shown(settings.provider),
                 shown(settings.model_id), call.system_prompt.size(), call.user_prompt.size());
  // Sent after the key and model checks, so those failures come without a start event. Later
  // failures do follow one, and no completion event is sent for them.
  if (call.emit_events) emit(context, events::kJobLlmStart, event_payload({{"id", call.id}}));
  if (cancelled(context)) return std::unexpected(std::string(kMeetingInterrupted));

  // Every text this call returns passes here, so that none shows the key.
  auto fail = [&](std::string_view text) { return std::unexpected(shown(text)); };

  auto request = build_cloud_request(settings, call.system_prompt, call.user_prompt, context.endpoints);
  if (!request) return fail(request.error());
  if (request->key_withheld) {
    core::log_warn(kCloudLogTarget, "[Cloud] The API key is not sent over plain http to a host that is not local: {}",
                   shown(request->logged_url));
  }

  CloudStreamReader reader(request->protocol);
  std::string error_body;
  std::optional<std::string> stream_error;
  download::StreamedRequest http;
  http.method = "POST";
  http.url = request->url;
  http.headers = request->headers;
  http.body = request->body;
  http.total_limit = context.endpoints.total_limit;
  http.should_stop = [&] { return cancelled(context); };
  http.on_body = [&](long status, std::string_view bytes) {
    // The body of an error status is not an answer stream, so it is kept for the error text
    // instead of going to the reader. Once the limit is reached, further bytes are dropped but the
    // transfer runs on.
    if (status < 200 || status > 299) {
      if (error_body.size() < kErrorBodyKeep) error_body.append(bytes.substr(0, kErrorBodyKeep - error_body.size()));
      return true;
    }
    auto read = reader.feed(bytes, [&](std::string_view piece) {
      // An empty piece is an event of its own too, as the provider sent it.
      do {
        // Takes at least one byte of a non-empty piece, so the loop always advances, and zero of
        // an empty one, which gives a single event. An ASCII piece of 40000 bytes gives events of
        // 16384, 16384 and 7232 bytes.
        const std::size_t cut = std::max<std::size_t>(std::min<std::size_t>(1, piece.size()),
                                                      character_cut(piece, kTokenEventLimit));
        emit(context, events::kJobLlmToken, event_payload({{"id", call.id}, {"token", piece.substr(0, cut)}}));
        piece.remove_prefix(cut);
      } while (!piece.empty());
    });
    if (!read) {
      // Masking comes before capping: a cut through the key would leave a part that the search for
      // the whole key does not find.
      stream_error = cap_provider_text(mask_key(read.error(), settings.api_key));
      return false;
    }
    return true;
  };
  core::log_info(kCloudLogTarget, "[Cloud] POST {}", shown(request->logged_url));
  const auto sent = download::send_streamed(http);
  const std::string_view name = protocol_name(request->protocol);
  if (!sent) {
    const auto& e = sent.error();
    switch (e.kind) {
      case download::StreamedFailure::Build: return fail("HTTP client error: " + e.message);
      case download::StreamedFailure::Send: return fail("Cloud request failed: " + e.message);
      case download::StreamedFailure::Stopped:
        // Both a raised flag and a failed read stop the transfer; a stored stream error tells the
        // second from the first.
        if (stream_error) {
          core::log_warn(kCloudLogTarget, "[Cloud] {} stream carried an error after {} chars", name,
                         reader.answer().size());
          return fail(*stream_error);
        }
        return std::unexpected(std::string(kMeetingInterrupted));
      case download::StreamedFailure::Body:
        // An error answer whose body broke off counts as one without a body.
        if (e.status < 200 || e.status > 299) return fail("Cloud API error (" + cloud_status_text(e.status) + "): ");
        return fail("Stream error: " + e.message);
    }
  }
  const long status = *sent;
  if (status < 200 || status > 299) {
    // The size limit may have split the last character, so the bytes are made valid UTF-8 first;
    // then the key is masked, and only then is the text cut.
    const std::string body = cap_provider_text(mask_key(core::to_valid_utf8(error_body), settings.api_key));
    return fail("Cloud API error (" + cloud_status_text(status) + "): " + body);
  }
  // A connection can close cleanly in the middle of an answer. Without the end marker the gathered
  // text is not returned, although its pieces have already gone out as token events.
  if (!reader.finished()) {
    core::log_warn(kCloudLogTarget, "[Cloud] {} stream ended before its end marker after {} chars", name,
                   reader.answer().size());
    return fail(kStreamEndedEarly);
  }
  core::log_info(kCloudLogTarget, "[Cloud] {} inference complete, {} chars", name, reader.answer().size());

  // Stripping needs the whole answer, so the token events carried the pieces unstripped; the
  // completion event and the returned text agree.
  std::string answer = strip_think_tags(reader.answer());
  if (call.emit_events) emit(context, events::kJobLlmComplete, event_payload({{"fullText", answer}, {"id", call.id}}));
  return answer;
}

// The parameters are taken by value because the blocking work refers to them: they live in the
// coroutine, which waits for that work to finish.
core::Task<core::TextResult<std::string>> run_cloud_inference(CloudCall call, CloudContext context) {
  co_return co_await core::blocking([&] { return run_cloud_inference_blocking(call, context); });
}

}  // namespace kelvra::llm
