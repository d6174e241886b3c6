/*
 * Runs one blocking decode: the caller's feed pushes audio into a decoder, the decoder calls back
 * with each utterance's result, and its words come from that result's JSON or, failing that, from
 * its tokens. Utterances that hold words collect in a vector shared with the callback, which is
 * moved into the return value once finish has succeeded. An error while creating, feeding or
 * finishing ends the run, and the utterances collected so far are dropped.
 */
#include "recognizers/offline_decode.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/ascii_text.hpp"
#include "recognizers/transcribe.hpp"

namespace kelvra::recognizers {

namespace {

// The length is written only on a match. An i equal to the token's size is allowed, since substr
// then gives an empty view that matches nothing; a larger i would make substr throw.
bool is_word_start_marker_at(std::string_view token, std::size_t i, std::size_t* length) {
  if (i < token.size() && (token[i] == ' ' || token[i] == '_')) {
    *length = 1;
    return true;
  }
  if (token.substr(i, 3) == "\xE2\x96\x81") {  // U+2581
    *length = 3;
    return true;
  }
  return false;
}

}  // namespace

std::vector<records::TimestampedWord> group_bpe_tokens(const std::vector<std::string>& tokens,
                                                       const std::vector<float>& times) {
  std::vector<records::TimestampedWord> out;
  std::string word;
  double start = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    // A token without a time of its own, when times is the shorter list, counts as being at 0.
    const double t = i < times.size() ? static_cast<double>(times[i]) : 0.0;
    std::size_t marker = 0;
    const bool starts_word = !token.empty() && is_word_start_marker_at(token, 0, &marker);
    if (i == 0) {
      // The first token sets the start with or without a marker. Tokens "_a", "b", "_c" at 0.5,
      // 0.75 and 1.0 give "ab" at 0.5 and "c" at 1.0.
      start = t;
    } else if (starts_word && !word.empty()) {
      const auto trimmed = core::ascii_trim(word);
      out.push_back({std::string(trimmed), start});
      word.clear();
      start = t;
    }
    // Strips a run of leading markers but leaves later ones in the text: "__ab_c" adds "ab_c".
    std::size_t pos = 0;
    while (is_word_start_marker_at(token, pos, &marker)) pos += marker;
    word += token.substr(pos);
  }
  if (!word.empty()) {
    const auto trimmed = core::ascii_trim(word);
    out.push_back({std::string(trimmed), start});
  }
  return out;
}

ResultWords offline_result_words(const speech_binding::OfflineRecognizerResult& result) {
  auto parsed = parse_result_words(result.json);
  // An empty parse is what selects the token fallback, and the flag tells the caller which source
  // was used.
  if (!parsed.empty()) return {std::move(parsed), true};
  return {group_bpe_tokens(result.tokens, result.timestamps), false};
}

std::string joined_words(const std::vector<records::TimestampedWord>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i].text;
  }
  return out;
}

core::TextResult<OfflineDecoded> decode_offline(const OfflineDecodeRun& run) {
  speech_binding::TolvaOfflineRecognizerConfig config;
  config.model = run.model_path.string();
  if (run.vad_model_path) config.vad_model = run.vad_model_path->string();
  auto failed = [&](std::string text) -> core::TextResult<OfflineDecoded> {
    if (run.on_failure) run.on_failure(text);
    return std::unexpected(std::move(text));
  };

  // The utterances are shared with the callback, which the decoder owns.
  auto utterances = std::make_shared<std::vector<std::vector<records::TimestampedWord>>>();
  auto callback = [on_utterance = run.on_utterance, utterances](std::uint32_t, std::uint32_t audio_ms,
                                                                speech_binding::OfflineRecognizerResult result) {
    auto words = offline_result_words(result).words;
    // Must come before the push, which moves the words away.
    if (on_utterance) on_utterance(audio_ms, words);
    if (!words.empty()) utterances->push_back(std::move(words));
    return true;
  };
  auto decoder = speech_binding::StreamingOfflineDecoder::create(config, std::move(callback));
  if (!decoder) return failed(fmt::format("Failed to create streaming offline decoder: {}", decoder.error()));
  if (auto fed = run.feed(*decoder); !fed)
    return failed(fmt::format("Audio decode failed: {}", core::app_error_to_string(std::move(fed.error()))));
  auto result = decoder->finish();
  // A finalize failure is only returned; on_failure is not called for it.
  if (!result) return std::unexpected(fmt::format("Offline transcription finalize failed: {}", result.error()));
  return OfflineDecoded{std::move(*result), std::move(*utterances)};
}

}  // namespace kelvra::recognizers
