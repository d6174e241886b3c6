#pragma once
// The engine's streaming-offline decoder run over audio that a caller feeds in: the offline
// model (and a voice-activity model when there is one), a call per decoded utterance with its
// words, and the whole result with every utterance's words at the end. Callers decide what an
// utterance reports (a job's progress, a page's) and where the audio comes from (a file, samples).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/transcript.hpp"
#include "speech-binding/offline_tolva.hpp"
#include "speech-binding/streaming_offline.hpp"

namespace kelvra::recognizers {

// Sub-word tokens joined into words: a token that begins with a word-start marker (space,
// "_" or U+2581) starts a new word at its own time; the markers are dropped.
std::vector<records::TimestampedWord> group_bpe_tokens(const std::vector<std::string>& tokens,
                                                       const std::vector<float>& times);

// Words of a decoder result: the JSON's own words, else its tokens grouped.
struct ResultWords {
  std::vector<records::TimestampedWord> words;
  bool from_json = false;
};
ResultWords offline_result_words(const speech_binding::OfflineRecognizerResult& result);

// The words joined by single spaces.
std::string joined_words(const std::vector<records::TimestampedWord>& words);

struct OfflineDecodeRun {
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> vad_model_path;
  // Puts the audio into the decoder; an error stops the run.
  std::function<core::Result<void>(speech_binding::StreamingOfflineDecoder&)> feed;
  // Once per decoded utterance: the milliseconds of audio decoded so far and the utterance's
  // words (empty when it held none; such an utterance is not kept).
  std::function<void(std::uint32_t audio_ms, const std::vector<records::TimestampedWord>& words)> on_utterance;
  // Told the text of a failure to create the decoder or to feed it, before it is returned.
  std::function<void(std::string_view)> on_failure;
};

// What the decoder heard: the whole audio's result and, in order, the words of each utterance
// it called back with.
struct OfflineDecoded {
  speech_binding::OfflineRecognizerResult result;
  std::vector<std::vector<records::TimestampedWord>> utterances;
};

// Blocking. Errors: "Failed to create streaming offline decoder: …", "Audio decode failed: …"
// and "Offline transcription finalize failed: …".
core::TextResult<OfflineDecoded> decode_offline(const OfflineDecodeRun& run);

}  // namespace kelvra::recognizers
