/*
 * Implements the speech engine's C functions without models or inference: creations record the
 * configuration they got, decoding only counts samples, and results come from what the test
 * scripted. A test calls reset(), sets its script, offline result or voice threshold, runs the
 * code under test and then reads back configurations and the call log. The online script and the
 * voice threshold are copied into a stream or detector when it is created, so they must be set
 * before that, while the offline result is looked up at each decode. All of it shares one
 * process-wide state.
 */
#include "support/fake_speech_engine.hpp"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "speech-engine/c_api.h"

using namespace kelvra::testing::fake_engine;

namespace {

// Shared by the test's thread and the threads that call the engine, so its fields are used with
// the mutex held. The counters inside the handles below change under the same mutex, which leaves
// no lock order to keep.
struct State {
  std::mutex mutex;
  std::condition_variable decoded_cv;
  std::uint64_t decoded = 0;  // by every online stream since the reset
  std::vector<std::string> calls;
  // Two levels of optional: the outer one arms the failure, the inner one is the text. An armed
  // failure can therefore also leave a null last error.
  std::optional<CText> fail_next;  // set: the next creation fails with that last error
  CText last_error;
  std::vector<Utterance> script;
  std::optional<OfflineResult> offline = OfflineResult{};
  std::uint64_t vad_after = 0;
  std::vector<OnlineConfigSeen> online;
  std::vector<OfflineConfigSeen> offline_seen;
  std::vector<VadConfigSeen> vad;
};

State& state() {
  static State s;
  return s;
}

// Keeps a null pointer apart from an empty string, so a test can tell a field left unset from one
// set to "".
CText copy(const char* s) { return s == nullptr ? CText{} : CText{s}; }

// The caller already holds the mutex. It is not recursive, so locking it here would deadlock.
void call(State& s, const char* name) { s.calls.emplace_back(name); }

// True when this creation is to fail (the last error is then set).
bool failing(State& s) {
  // Works once: the creation that fails also disarms it, and the next one succeeds. The last error
  // stays readable after that, until another armed failure replaces it or reset() clears it.
  if (!s.fail_next) return false;
  s.last_error = *s.fail_next;
  s.fail_next.reset();
  return true;
}

// The C result with the storage its pointers refer to, so that one delete frees both. The C struct
// has no virtual destructor, so a result must be cast back to this type before it is deleted.
struct OfflineHolder : SherpaOnnxOfflineRecognizerResult {
  CText text_store, lang_store, json_store;
  std::string token_area;
  std::vector<float> stamps;
};

const SherpaOnnxOfflineRecognizerResult* make_offline(const OfflineResult& r) {
  auto* h = new OfflineHolder{};
  h->text_store = r.text;
  h->lang_store = r.lang;
  h->json_store = r.json;
  h->text = h->text_store ? h->text_store->c_str() : nullptr;
  h->lang = h->lang_store ? h->lang_store->c_str() : nullptr;
  h->json = h->json_store ? h->json_store->c_str() : nullptr;
  // Lays the tokens out as one block, each ended by a zero byte: "a" and "bc" become a, 0, b, c,
  // 0. The pointer is taken only after the loop, because appending can move the string's buffer.
  for (const auto& t : r.tokens) {
    h->token_area += t;
    h->token_area.push_back('\0');
  }
  h->tokens = r.tokens_null ? nullptr : h->token_area.data();
  if (r.timestamps) {
    h->stamps = *r.timestamps;
    h->timestamps = h->stamps.data();
  }
  // A scripted count replaces the real number of tokens, so a test can make the two disagree.
  h->count = r.count.value_or(static_cast<std::int32_t>(r.tokens.size()));
  return h;
}

OfflineConfigSeen seen(const SherpaOnnxOfflineRecognizerConfig& c) {
  OfflineConfigSeen o;
  o.sample_rate = c.feat_config.sample_rate;
  o.feature_dim = c.feat_config.feature_dim;
  o.model = copy(c.model_config.tolva.model);
  o.tokens = copy(c.model_config.tokens);
  o.provider = copy(c.model_config.provider);
  o.model_type = copy(c.model_config.model_type);
  o.modeling_unit = copy(c.model_config.modeling_unit);
  o.bpe_vocab = copy(c.model_config.bpe_vocab);
  o.num_threads = c.model_config.num_threads;
  o.debug = c.model_config.debug;
  o.decoding_method = copy(c.decoding_method);
  o.hotwords_file = copy(c.hotwords_file);
  o.rule_fsts = copy(c.rule_fsts);
  o.rule_fars = copy(c.rule_fars);
  o.vad_model = copy(c.vad_model);
  o.max_active_paths = c.max_active_paths;
  o.hotwords_score = c.hotwords_score;
  o.blank_penalty = c.blank_penalty;
  return o;
}

}  // namespace

struct SherpaOnnxOnlineRecognizer {
  int unused = 0;
};
struct SherpaOnnxOnlineStream {
  std::vector<Utterance> script;
  std::size_t next = 0;
  std::uint64_t accepted = 0, decoded = 0;
  // The scripted utterance that the decoded audio has reached, if any.
  const Utterance* current() const {
    // The thresholds count from the stream's start and a stream reset does not set decoded back.
    // With utterances after 1000 and 2000 samples and 2500 decoded, the second one is reached as
    // soon as the first is reset.
    return next < script.size() && decoded >= script[next].after_samples ? &script[next] : nullptr;
  }
  // The partial text of the next utterance that the decoded audio has reached, if any.
  const std::string* partial() const {
    if (next >= script.size()) return nullptr;
    const std::string* text = nullptr;
    // The last entry reached wins, so partials are listed by rising threshold. With "a" after 100
    // samples and "a b" after 200, 150 decoded samples give "a" and 250 give "a b".
    for (const auto& [after, t] : script[next].partials)
      if (decoded >= after) text = &t;
    return text;
  }
};
struct SherpaOnnxVoiceActivityDetector {
  std::uint64_t samples = 0;
  std::uint64_t after = 0;
};
struct SherpaOnnxOfflineRecognizer {
  int unused = 0;
};
struct SherpaOnnxStreamingOfflineDecoder {
  SherpaOnnxStreamingOfflineCallback callback = nullptr;
  void* user = nullptr;
  std::uint32_t accepts = 0;
  std::uint64_t samples = 0;
};

namespace kelvra::testing::fake_engine {

// Streams and detectors that still exist keep the script, threshold and counters they have, and
// audio they decode later is added to the new total. Destroy them first if a test relies on that
// total.
void reset() {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  s.calls.clear();
  s.decoded = 0;
  s.fail_next.reset();
  s.last_error.reset();
  s.script.clear();
  s.offline = OfflineResult{};
  s.vad_after = 0;
  s.online.clear();
  s.offline_seen.clear();
  s.vad.clear();
}

void fail_next_create(CText last_error) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  s.fail_next = std::move(last_error);
}

void set_online_script(std::vector<Utterance> utterances) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  s.script = std::move(utterances);
}

void set_offline_result(std::optional<OfflineResult> result) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  s.offline = std::move(result);
}

void set_vad_speech_after(std::uint64_t samples) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  s.vad_after = samples;
}

std::vector<OnlineConfigSeen> online_configs() {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  return s.online;
}
std::vector<OfflineConfigSeen> offline_configs() {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  return s.offline_seen;
}
std::vector<VadConfigSeen> vad_configs() {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  return s.vad;
}
std::vector<std::string> calls() {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  return s.calls;
}
std::uint64_t decoded_samples() {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  return s.decoded;
}
// The total runs over all online streams: two streams with 8000 decoded samples each satisfy a
// wait for 16000. Returns false if the limit passes first.
bool wait_until_decoded(std::uint64_t samples, std::chrono::milliseconds limit) {
  auto& s = state();
  std::unique_lock lk(s.mutex);
  return s.decoded_cv.wait_for(lk, limit, [&] { return s.decoded >= samples; });
}
// Puts a mark of the test's own among the engine's calls, which shows what was called before and
// after it.
void note(std::string mark) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  s.calls.push_back(std::move(mark));
}

}  // namespace kelvra::testing::fake_engine

extern "C" {

const char* SherpaOnnxGetLastError(void) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "GetLastError");
  // Points into the shared state, so the text is good only until the next armed failure or
  // reset().
  return s.last_error ? s.last_error->c_str() : nullptr;
}

const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const SherpaOnnxOnlineRecognizerConfig* c) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "CreateOnlineRecognizer");
  OnlineConfigSeen o;
  o.sample_rate = c->feat_config.sample_rate;
  o.feature_dim = c->feat_config.feature_dim;
  o.encoder = copy(c->model_config.transducer.encoder);
  o.decoder = copy(c->model_config.transducer.decoder);
  o.joiner = copy(c->model_config.transducer.joiner);
  o.model = copy(c->model_config.tolva.model);
  o.tokens = copy(c->model_config.tokens);
  o.provider = copy(c->model_config.provider);
  o.model_type = copy(c->model_config.model_type);
  o.modeling_unit = copy(c->model_config.modeling_unit);
  o.bpe_vocab = copy(c->model_config.bpe_vocab);
  o.tokens_buf = copy(c->model_config.tokens_buf);
  o.num_threads = c->model_config.num_threads;
  o.debug = c->model_config.debug;
  o.tokens_buf_size = c->model_config.tokens_buf_size;
  o.decoding_method = copy(c->decoding_method);
  o.hotwords_file = copy(c->hotwords_file);
  o.hotwords_buf = copy(c->hotwords_buf);
  o.rule_fsts = copy(c->rule_fsts);
  o.rule_fars = copy(c->rule_fars);
  o.max_active_paths = c->max_active_paths;
  o.enable_endpoint = c->enable_endpoint;
  o.hotwords_buf_size = c->hotwords_buf_size;
  o.rule1 = c->rule1_min_trailing_silence;
  o.rule2 = c->rule2_min_trailing_silence;
  o.rule3 = c->rule3_min_utterance_length;
  o.hotwords_score = c->hotwords_score;
  o.blank_penalty = c->blank_penalty;
  // Recorded before the failure check, so the configuration of a creation that fails can be looked
  // at too.
  s.online.push_back(std::move(o));
  if (failing(s)) return nullptr;
  return new SherpaOnnxOnlineRecognizer;
}

void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer* r) {
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyOnlineRecognizer");
  }
  delete r;
}

const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer*) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "CreateOnlineStream");
  if (failing(s)) return nullptr;
  auto* st = new SherpaOnnxOnlineStream;
  // A copy of its own: each stream plays the script from the start, and a later
  // set_online_script() does not reach it.
  st->script = s.script;
  return st;
}

void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* st) {
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyOnlineStream");
  }
  delete st;
}

void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* st, int32_t, const float*, int32_t n) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "OnlineStreamAcceptWaveform");
  // Only the number of samples counts; the audio and its rate are ignored. The cast is valid
  // because the stream was created non-const, and only the C interface hands it out as const.
  const_cast<SherpaOnnxOnlineStream*>(st)->accepted += static_cast<std::uint64_t>(n);
}

void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream*) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  // Only logged. It adds no samples, so it does not make a stream ready again.
  call(s, "OnlineStreamInputFinished");
}

int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* st) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "IsOnlineStreamReady");
  return st->accepted > st->decoded ? 1 : 0;
}

void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* st) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "DecodeOnlineStream");
  // Takes everything accepted in one step, so the stream is not ready again until more audio
  // comes. With 1600 samples accepted and decoded, a further 800 add just 800 to the total.
  s.decoded += st->accepted - st->decoded;
  const_cast<SherpaOnnxOnlineStream*>(st)->decoded = st->accepted;
  s.decoded_cv.notify_all();
}

int32_t SherpaOnnxOnlineStreamIsEndpoint(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* st) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "OnlineStreamIsEndpoint");
  const auto* u = st->current();
  return u != nullptr && u->endpoint ? 1 : 0;
}

void SherpaOnnxOnlineStreamReset(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* st) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "OnlineStreamReset");
  // Moves on only if the current utterance was reached. A reset made earlier leaves the script
  // where it is, so no utterance is skipped.
  if (st->current() != nullptr) ++const_cast<SherpaOnnxOnlineStream*>(st)->next;
}

const SherpaOnnxOnlineRecognizerResult* SherpaOnnxGetOnlineStreamResult(const SherpaOnnxOnlineRecognizer*,
                                                                        const SherpaOnnxOnlineStream* st) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "GetOnlineStreamResult");
  struct Holder : SherpaOnnxOnlineRecognizerResult {
    std::string text_store;
  };
  auto* h = new Holder{};
  const auto* u = st->current();
  const auto* partial = st->partial();
  // A reached utterance wins over its partials. With neither, the text is empty but not null.
  h->text_store = u != nullptr ? u->text : partial != nullptr ? *partial : std::string();
  h->text = h->text_store.c_str();
  return h;
}

void SherpaOnnxDestroyOnlineRecognizerResult(const SherpaOnnxOnlineRecognizerResult* r) {
  struct Holder : SherpaOnnxOnlineRecognizerResult {
    std::string text_store;
  };
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyOnlineRecognizerResult");
  }
  delete static_cast<const Holder*>(r);
}

const char* SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream* st) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "GetOnlineStreamResultAsJson");
  const auto* u = st->current();
  // Partials do not show up here: until the utterance is reached the text is empty. An utterance
  // without scripted JSON gets an object with its text alone, so "hi" gives {"text":"hi"}.
  std::string json = u == nullptr ? std::string("{\"text\":\"\"}")
                                  : u->json.value_or("{\"text\":\"" + u->text + "\"}");
  // Allocated with new[] to match the delete[] in SherpaOnnxDestroyOnlineStreamResultJson, with
  // one byte more for the closing zero.
  char* out = new char[json.size() + 1];
  std::memcpy(out, json.c_str(), json.size() + 1);
  return out;
}

void SherpaOnnxDestroyOnlineStreamResultJson(const char* json) {
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyOnlineStreamResultJson");
  }
  delete[] json;
}

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* c,
                                                                             float buffer_size_in_seconds) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "CreateVoiceActivityDetector");
  VadConfigSeen v;
  v.silero_model = copy(c->silero_vad.model);
  v.model = copy(c->ten_vad.model);
  v.provider = copy(c->provider);
  v.threshold = c->ten_vad.threshold;
  v.min_silence_duration = c->ten_vad.min_silence_duration;
  v.min_speech_duration = c->ten_vad.min_speech_duration;
  v.max_speech_duration = c->ten_vad.max_speech_duration;
  v.window_size = c->ten_vad.window_size;
  v.sample_rate = c->sample_rate;
  v.num_threads = c->num_threads;
  v.debug = c->debug;
  v.buffer_size_in_seconds = buffer_size_in_seconds;
  s.vad.push_back(std::move(v));
  if (failing(s)) return nullptr;
  auto* d = new SherpaOnnxVoiceActivityDetector;
  // Fixed at creation: a later set_vad_speech_after() affects new detectors only.
  d->after = s.vad_after;
  return d;
}

void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* d) {
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyVoiceActivityDetector");
  }
  delete d;
}

void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* d, const float*, int32_t n) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "VoiceActivityDetectorAcceptWaveform");
  const_cast<SherpaOnnxVoiceActivityDetector*>(d)->samples += static_cast<std::uint64_t>(n);
}

int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* d) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "VoiceActivityDetectorDetected");
  // With a threshold of 0, speech still needs one sample of audio. The count never goes down, so
  // once speech is detected it stays detected.
  return d->samples > 0 && d->samples >= d->after ? 1 : 0;
}

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* c) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "CreateOfflineRecognizer");
  s.offline_seen.push_back(seen(*c));
  if (failing(s)) return nullptr;
  return new SherpaOnnxOfflineRecognizer;
}

void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* r) {
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyOfflineRecognizer");
  }
  delete r;
}

const SherpaOnnxOfflineRecognizerResult* SherpaOnnxDecodeOfflineStreamWithOverlap(const SherpaOnnxOfflineRecognizer*,
                                                                                const float* const*, const int32_t*,
                                                                                const int32_t*, int32_t overlap) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  // An overlap of 1 gets a log name of its own, so a test can check for it; other values share the
  // plain name. The audio passed in has no effect on the result.
  call(s, overlap == 1 ? "DecodeOfflineStreamWithOverlap(1)" : "DecodeOfflineStreamWithOverlap");
  return s.offline ? make_offline(*s.offline) : nullptr;
}

void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* r) {
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyOfflineRecognizerResult");
  }
  delete static_cast<const OfflineHolder*>(r);
}

const SherpaOnnxStreamingOfflineDecoder* SherpaOnnxCreateStreamingOfflineDecoder(
    const SherpaOnnxOfflineRecognizerConfig* c, SherpaOnnxStreamingOfflineCallback callback, void* user) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "CreateStreamingOfflineDecoder");
  // Goes into the same list as the plain offline recognizers, in the order of creation.
  s.offline_seen.push_back(seen(*c));
  if (failing(s)) return nullptr;
  auto* d = new SherpaOnnxStreamingOfflineDecoder;
  d->callback = callback;
  d->user = user;
  return d;
}

void SherpaOnnxDestroyStreamingOfflineDecoder(const SherpaOnnxStreamingOfflineDecoder* d) {
  auto& s = state();
  {
    std::lock_guard lk(s.mutex);
    call(s, "DestroyStreamingOfflineDecoder");
  }
  delete d;
}

// Each piece is one decoded chunk: the callback gets the chunk count, the milliseconds at
// 16 kHz so far and the scripted result.
int32_t SherpaOnnxStreamingOfflineAccept(const SherpaOnnxStreamingOfflineDecoder* d, const float*, int32_t n, int32_t) {
  auto& s = state();
  const SherpaOnnxOfflineRecognizerResult* r = nullptr;
  auto* dd = const_cast<SherpaOnnxStreamingOfflineDecoder*>(d);
  {
    std::lock_guard lk(s.mutex);
    call(s, "StreamingOfflineAccept");
    ++dd->accepts;
    dd->samples += static_cast<std::uint64_t>(n);
    // Without a scripted result the callback still gets an empty one, not null, unlike
    // SherpaOnnxStreamingOfflineFinish, which then returns null.
    r = make_offline(s.offline.value_or(OfflineResult{}));
  }
  // Called with the mutex released, so that the callback may use the engine or the test's
  // functions without a deadlock. The result belongs to this function and is deleted right after,
  // so the callback must copy what it wants to keep. 16 samples make a millisecond: 32000 samples
  // so far are reported as 2000.
  const int32_t go_on = dd->callback(dd->accepts, static_cast<std::uint32_t>(dd->samples / 16), r, dd->user);
  delete static_cast<const OfflineHolder*>(r);
  // The callback's answer is only passed on. Nothing is remembered in the decoder, so stopping is
  // up to the caller.
  return go_on;
}

const SherpaOnnxOfflineRecognizerResult* SherpaOnnxStreamingOfflineFinish(const SherpaOnnxStreamingOfflineDecoder*) {
  auto& s = state();
  std::lock_guard lk(s.mutex);
  call(s, "StreamingOfflineFinish");
  // Does not run the callback. The result now belongs to the caller, who frees it with
  // SherpaOnnxDestroyOfflineRecognizerResult.
  return s.offline ? make_offline(*s.offline) : nullptr;
}

}  // extern "C"
