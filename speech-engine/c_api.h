/* The speech engine's C interface: streaming (online) recognisers and their streams, the
 * voice-activity detector, the offline recogniser with its overlapped decode, the
 * streaming-offline decoder and the last-error text.
 *
 * Every creating function returns NULL when it fails and leaves a text for
 * SherpaOnnxGetLastError. Strings passed in are borrowed for the call only; NULL and ""
 * mean "not set" wherever a string is optional. Results are owned by the engine until the
 * matching Destroy function is called. See README.md in this folder for the model
 * manifest and the JSON form of results. */
#ifndef KELVRA_SPEECH_ENGINE_C_API_H
#define KELVRA_SPEECH_ENGINE_C_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SHERPA_ONNX_API __attribute__((visibility("default")))
#else
#define SHERPA_ONNX_API
#endif

/* ---- last error ------------------------------------------------------------------- */

/* The text of the last failure on the calling thread, or NULL when there was none. The
 * engine owns it; it stays valid until the next engine call on this thread. */
SHERPA_ONNX_API const char *SherpaOnnxGetLastError(void);

/* ---- configuration shared by the recognisers ---------------------------------------- */

typedef struct SherpaOnnxFeatureConfig {
  int32_t sample_rate; /* rate of the features; the engine's models work at 16000 */
  int32_t feature_dim; /* accepted and checked to be positive */
} SherpaOnnxFeatureConfig;

/* The single-file model group: `model` is the path of a model manifest. */
typedef struct SherpaOnnxTolvaModelConfig {
  const char *model;
} SherpaOnnxTolvaModelConfig;

typedef struct SherpaOnnxOnlineTransducerModelConfig {
  const char *encoder;
  const char *decoder;
  const char *joiner;
} SherpaOnnxOnlineTransducerModelConfig;

typedef struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer; /* not supported: must be unset */
  SherpaOnnxTolvaModelConfig tolva;
  const char *tokens; /* token list; may name a file that does not exist */
  int32_t num_threads;
  const char *provider; /* "cpu" only */
  int32_t debug;
  const char *model_type;
  const char *modeling_unit; /* "", "cjkchar", "bpe", "cjkchar+bpe" */
  const char *bpe_vocab;
  const char *tokens_buf;
  int32_t tokens_buf_size;
} SherpaOnnxOnlineModelConfig;

typedef struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char *decoding_method; /* "greedy_search" or "modified_beam_search" */
  int32_t max_active_paths;
  int32_t enable_endpoint;
  float rule1_min_trailing_silence; /* seconds of silence ending an utterance with no text */
  float rule2_min_trailing_silence; /* seconds of silence ending an utterance with text */
  float rule3_min_utterance_length; /* seconds after which any utterance ends */
  const char *hotwords_file;
  float hotwords_score;
  const char *hotwords_buf;
  int32_t hotwords_buf_size;
  const char *rule_fsts;
  const char *rule_fars;
  float blank_penalty;
} SherpaOnnxOnlineRecognizerConfig;

/* ---- online recogniser and streams ---------------------------------------------------- */

typedef struct SherpaOnnxOnlineRecognizer SherpaOnnxOnlineRecognizer;
typedef struct SherpaOnnxOnlineStream SherpaOnnxOnlineStream;

typedef struct SherpaOnnxOnlineRecognizerResult {
  const char *text;         /* the words of the current utterance, single spaces */
  const char *tokens;       /* `count` NUL-terminated tokens, one after another */
  const char *const *tokens_arr;
  const float *timestamps; /* `count` start times in seconds from the stream's start */
  int32_t count;
  const char *json; /* the same as SherpaOnnxGetOnlineStreamResultAsJson */
} SherpaOnnxOnlineRecognizerResult;

/* One recogniser may be shared by any number of streams; streams may be decoded from
 * different threads at once (each stream by one thread at a time). */
SHERPA_ONNX_API const SherpaOnnxOnlineRecognizer *SherpaOnnxCreateOnlineRecognizer(
    const SherpaOnnxOnlineRecognizerConfig *config);
/* Every stream made on it must be destroyed first. */
SHERPA_ONNX_API void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer *recognizer);

SHERPA_ONNX_API const SherpaOnnxOnlineStream *SherpaOnnxCreateOnlineStream(
    const SherpaOnnxOnlineRecognizer *recognizer);
SHERPA_ONNX_API void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream *stream);

/* Samples in [-1, 1] at any rate; they are resampled to the model's rate. */
SHERPA_ONNX_API void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream *stream, int32_t sample_rate,
                                                          const float *samples, int32_t n);
SHERPA_ONNX_API void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream *stream);
SHERPA_ONNX_API int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer *recognizer,
                                                      const SherpaOnnxOnlineStream *stream);
SHERPA_ONNX_API void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer *recognizer,
                                                  const SherpaOnnxOnlineStream *stream);
SHERPA_ONNX_API int32_t SherpaOnnxOnlineStreamIsEndpoint(const SherpaOnnxOnlineRecognizer *recognizer,
                                                         const SherpaOnnxOnlineStream *stream);
/* Starts the next utterance; times keep counting from the stream's start. */
SHERPA_ONNX_API void SherpaOnnxOnlineStreamReset(const SherpaOnnxOnlineRecognizer *recognizer,
                                                 const SherpaOnnxOnlineStream *stream);

SHERPA_ONNX_API const SherpaOnnxOnlineRecognizerResult *SherpaOnnxGetOnlineStreamResult(
    const SherpaOnnxOnlineRecognizer *recognizer, const SherpaOnnxOnlineStream *stream);
SHERPA_ONNX_API void SherpaOnnxDestroyOnlineRecognizerResult(const SherpaOnnxOnlineRecognizerResult *result);
SHERPA_ONNX_API const char *SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer *recognizer,
                                                                  const SherpaOnnxOnlineStream *stream);
SHERPA_ONNX_API void SherpaOnnxDestroyOnlineStreamResultJson(const char *json);

/* ---- voice-activity detector ------------------------------------------------------------ */

typedef struct SherpaOnnxSileroVadModelConfig {
  const char *model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxSileroVadModelConfig;

typedef struct SherpaOnnxTenVadModelConfig {
  const char *model; /* must name an existing file */
  float threshold;   /* 0..1: higher hears less as speech */
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxTenVadModelConfig;

typedef struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad; /* not supported: must be unset */
  int32_t sample_rate;
  int32_t num_threads;
  const char *provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
} SherpaOnnxVadModelConfig;

typedef struct SherpaOnnxVoiceActivityDetector SherpaOnnxVoiceActivityDetector;

SHERPA_ONNX_API const SherpaOnnxVoiceActivityDetector *SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig *config, float buffer_size_in_seconds);
SHERPA_ONNX_API void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector *vad);
SHERPA_ONNX_API void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector *vad,
                                                                   const float *samples, int32_t n);
/* 1 while the detector hears speech, else 0. */
SHERPA_ONNX_API int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector *vad);

/* ---- offline recogniser and the streaming-offline decoder ------------------------------- */

typedef struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxTolvaModelConfig tolva;
  const char *tokens;
  int32_t num_threads;
  int32_t debug;
  const char *provider;
  const char *model_type;
  const char *modeling_unit;
  const char *bpe_vocab;
} SherpaOnnxOfflineModelConfig;

typedef struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  const char *decoding_method;
  int32_t max_active_paths;
  const char *hotwords_file;
  float hotwords_score;
  const char *rule_fsts;
  const char *rule_fars;
  float blank_penalty;
  const char *vad_model; /* optional; when set it must name an existing file */
} SherpaOnnxOfflineRecognizerConfig;

typedef struct SherpaOnnxOfflineRecognizer SherpaOnnxOfflineRecognizer;

typedef struct SherpaOnnxOfflineRecognizerResult {
  const char *text;
  const float *timestamps; /* `count` word start times, seconds from the audio's start */
  int32_t count;
  const char *tokens; /* `count` NUL-terminated tokens, one after another */
  const char *const *tokens_arr;
  const char *json;
  const char *lang;
} SherpaOnnxOfflineRecognizerResult;

SHERPA_ONNX_API const SherpaOnnxOfflineRecognizer *SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig *config);
SHERPA_ONNX_API void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer *recognizer);

/* Decodes a whole recording. With `overlap` set, audio is cut into windows that overlap and
 * the words of the overlaps are merged by time; otherwise utterances are cut at pauses only.
 * The sample pointer, count and rate are read through the pointers. */
SHERPA_ONNX_API const SherpaOnnxOfflineRecognizerResult *SherpaOnnxDecodeOfflineStreamWithOverlap(
    const SherpaOnnxOfflineRecognizer *recognizer, const float *const *samples, const int32_t *n,
    const int32_t *sample_rate, int32_t overlap);
SHERPA_ONNX_API void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult *result);

typedef struct SherpaOnnxStreamingOfflineDecoder SherpaOnnxStreamingOfflineDecoder;

/* Called after each decoded utterance with the number of utterances decoded so far, the
 * milliseconds of audio decoded so far, that utterance's result (valid during the call only)
 * and the user pointer. Returning 0 asks the decoder to stop. */
typedef int32_t (*SherpaOnnxStreamingOfflineCallback)(uint32_t chunks_decoded, uint32_t audio_ms,
                                                      const SherpaOnnxOfflineRecognizerResult *result,
                                                      void *user_data);

SHERPA_ONNX_API const SherpaOnnxStreamingOfflineDecoder *SherpaOnnxCreateStreamingOfflineDecoder(
    const SherpaOnnxOfflineRecognizerConfig *config, SherpaOnnxStreamingOfflineCallback callback, void *user_data);
SHERPA_ONNX_API void SherpaOnnxDestroyStreamingOfflineDecoder(const SherpaOnnxStreamingOfflineDecoder *decoder);
/* Feeds a piece of the recording; the callback runs during the call. Returns 0 once the
 * callback has asked to stop (the samples are then ignored), else 1. */
SHERPA_ONNX_API int32_t SherpaOnnxStreamingOfflineAccept(const SherpaOnnxStreamingOfflineDecoder *decoder,
                                                         const float *samples, int32_t n, int32_t sample_rate);
/* Decodes what is left and returns the whole recording's result. */
SHERPA_ONNX_API const SherpaOnnxOfflineRecognizerResult *SherpaOnnxStreamingOfflineFinish(
    const SherpaOnnxStreamingOfflineDecoder *decoder);

#ifdef __cplusplus
}
#endif

#endif
