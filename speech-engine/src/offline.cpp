// The offline recogniser and the streaming-offline decoder: a whole recording, fed at once
// or in pieces, cut into utterances at pauses. With overlap on, speech that runs longer than a
// window without a pause is cut into windows that overlap, each overlap decoded twice and its
// words taken once, by time.

#include <deque>
#include <functional>
#include <iostream>

#include "engine_internal.hpp"

using namespace kelvra::speech_engine;

namespace {

// Both C interfaces here, the one-call decode and the piecewise decoder, check a configuration
// into shared settings, take a decoder from the pool and drive the same run object. Audio becomes
// 16-bit samples at the model rate, waits in a queue and is decoded in fixed blocks. After each
// block the run may close the utterance, at a pause or at the window's length, which filters its
// words by time and appends them to the recording's list. The streaming decoder also hands each
// utterance with words to a callback, whose answer can stop the run. Finishing decodes the short
// remainder and must come after the last audio.
constexpr double kWindowSeconds = 30.0;
// Half of this lies on each side of the boundary that close() uses, so a word near the cut is
// taken from the pass that heard about a second of sound around its start.
constexpr double kOverlapSeconds = 2.0;
// 100 ms of audio. Pauses and the window length are checked once per block, so a cut can come up
// to one block late.
constexpr std::size_t kBlock = kModelRate / 10;

struct OfflineSettings {
  std::shared_ptr<DecoderPool> pool;
  std::string language;
};

std::optional<OfflineSettings> create_settings(const SherpaOnnxOfflineRecognizerConfig* config, bool debug_from_config,
                                               std::string& error) {
  if (config == nullptr) {
    error = "no configuration given";
    return std::nullopt;
  }
  const auto& mc = config->model_config;
  if (c_text(mc.tolva.model).empty()) {
    error = "no model file given (model_config.tolva.model)";
    return std::nullopt;
  }
  if (!check_common(config->feat_config.sample_rate, config->feat_config.feature_dim, c_text(mc.provider),
                    mc.num_threads, c_text(config->decoding_method), c_text(config->hotwords_file),
                    c_text(mc.modeling_unit), c_text(mc.bpe_vocab), error))
    return std::nullopt;
  std::error_code ec;
  // An empty path is accepted. The error_code overload keeps a failed file lookup from throwing
  // across the C interface; it simply counts as not found.
  if (!c_text(config->vad_model).empty() && !std::filesystem::is_regular_file(std::string(c_text(config->vad_model)), ec)) {
    error = "voice-activity model " + std::string(c_text(config->vad_model)) + " not found";
    return std::nullopt;
  }
  ModelSettings settings;
  settings.manifest_path = std::string(c_text(mc.tolva.model));
  settings.debug = debug_from_config && mc.debug != 0;
  auto manifest = read_manifest(settings.manifest_path, error);
  if (!manifest) return std::nullopt;
  settings.manifest = std::move(*manifest);
  // Printed before the settings are moved into the pool, after which the path here could no longer
  // be relied on.
  if (settings.debug)
    std::cerr << "[speech-engine] offline recognizer: model " << settings.manifest_path << ", decoding "
              << c_text(config->decoding_method) << ", window " << kWindowSeconds << " s, overlap "
              << kOverlapSeconds << " s\n";
  auto pool = DecoderPool::create(std::move(settings), error);
  if (!pool) return std::nullopt;
  // The language is fixed, and every result made from these settings carries it.
  return OfflineSettings{std::move(pool), "en"};
}

// One recording's decode.
class OfflineRun {
 public:
  using OnUtterance = std::function<void(const std::vector<Word>&)>;

  OfflineRun(std::shared_ptr<DecoderPool> pool, ps_decoder_s* decoder, bool overlap, OnUtterance on_utterance)
      : u_(std::move(pool), decoder), overlap_(overlap), on_utterance_(std::move(on_utterance)) {}

  // Samples may come in any length and the rate may change between calls. Fewer than kBlock
  // samples stay in pending_ afterwards, waiting for the next feed() or for finish().
  void feed(int32_t rate, const float* samples, std::size_t n) {
    if (stopped_) return;
    if (rate != kModelRate) {
      if (!resampler_ || resampler_->from_rate() != rate) {
        // The old filter still holds the end of the earlier audio. It must reach pending_ before
        // samples at the new rate do, or that sound would be lost.
        if (resampler_) flush_resampler();
        resampler_ = std::make_unique<Resampler>(rate);
      }
      resampled_.clear();
      resampler_->process(samples, n, resampled_);
      to_pcm16(resampled_.data(), resampled_.size(), pending_);
    } else {
      if (resampler_) {
        flush_resampler();
        resampler_.reset();
      }
      to_pcm16(samples, n, pending_);
    }
    run(false);
  }

  // Order matters: the filter's remainder joins the queue, the queue is decoded down to the last
  // partial block, and only then is the open utterance closed. That close never refeeds, as no
  // later utterance would take the words left over.
  void finish() {
    if (stopped_) return;
    if (resampler_) {
      flush_resampler();
      resampler_.reset();
    }
    run(true);
    close(false);
  }

  // No more decoding: what is fed later and what the filter still holds are dropped.
  void stop() { stopped_ = true; }

  const std::vector<Word>& words() const { return all_; }
  std::int64_t processed() const { return u_.processed(); }
  std::uint32_t utterances() const { return utterances_; }

 private:
  void flush_resampler() {
    resampled_.clear();
    resampler_->flush(resampled_);
    to_pcm16(resampled_.data(), resampled_.size(), pending_);
  }

  // With 4000 samples waiting, run(false) decodes two blocks of 1600 and keeps 800; run(true)
  // decodes those 800 as well. The offset moves through the queue and the used part is erased once
  // at the end, which avoids shifting the queue for every block.
  void run(bool all) {
    std::size_t at = 0;
    std::vector<int16_t> block;
    while (!stopped_ && (pending_.size() - at >= kBlock || (all && at < pending_.size()))) {
      const std::size_t take = std::min(kBlock, pending_.size() - at);
      block.assign(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                   pending_.begin() + static_cast<std::ptrdiff_t>(at + take));
      at += take;
      u_.process(block);
      // Must precede close(), which decodes recent_ again and needs this block as its newest part.
      remember(block);
      // The pause is tested first, so a window that fills just as speech ends is closed without
      // overlap.
      if (u_.speech_ended()) {
        close(false);
      } else if (u_.utterance_length() >= kWindowSeconds) {
        close(overlap_);
      }
    }
    // A callback inside close() can set stopped_ during the loop; the undecoded samples are then
    // dropped.
    if (stopped_)
      pending_.clear();
    else
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void remember(const std::vector<int16_t>& block) {
    if (!overlap_) return;
    recent_.insert(recent_.end(), block.begin(), block.end());
    const auto keep = static_cast<std::size_t>(kOverlapSeconds * kModelRate);
    if (recent_.size() > keep) recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(recent_.size() - keep));
  }

  // Ends the open utterance and takes its words. With refeed, the last overlap of audio is
  // decoded again at the start of the next utterance.
  void close(bool refeed) {
    if (!u_.open()) return;
    u_.end();
    std::vector<Word> words;
    // processed() also counts audio decoded twice, and time_shift is the total of those repeats,
    // so the difference is the position in the recording. A first cut at 30 s gives boundary 29 s;
    // the refeed adds 2 s to time_shift, so a later processed() of 62 s means 60 s.
    const double cut = static_cast<double>(u_.processed()) / kModelRate - u_.time_shift;
    const double boundary = cut - kOverlapSeconds / 2;
    for (auto& w : u_.finished()) {
      // With a boundary of 29 s, the closing utterance keeps words starting before 29 s and the
      // next one, decoding again from 28 s, keeps those from 29 s on.
      if (w.start < drop_before_) continue;
      // The two passes may time the same word differently and put it on both sides of the
      // boundary. A word starting more than 50 ms before the end of the last word kept from
      // earlier utterances is taken as a repeat: if that ended at 29.30 s, a start at 29.20 s is
      // dropped.
      if (!all_.empty() && w.start < all_.back().end - 0.05F) continue;
      if (refeed && w.start >= boundary) continue;
      words.push_back(w);
    }
    u_.finished().clear();
    // After a plain close nothing is decoded twice, so the next utterance has no words to drop.
    drop_before_ = refeed ? boundary : 0.0;
    if (!words.empty()) {
      // Words are stored and counted before the callback runs, so it sees the number including
      // this utterance, and its words survive even if it asks to stop.
      all_.insert(all_.end(), words.begin(), words.end());
      ++utterances_;
      if (on_utterance_) on_utterance_(words);
    }
    // stopped_ is tested again because the callback just above may have set it. The repeated audio
    // bypasses remember(), since recent_ already holds it.
    if (refeed && !recent_.empty() && !stopped_) {
      u_.time_shift += static_cast<double>(recent_.size()) / kModelRate;
      std::vector<int16_t> again(recent_.begin(), recent_.end());
      u_.process(again);
    }
  }

  Utterance u_;
  bool overlap_;
  OnUtterance on_utterance_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> resampled_;
  std::vector<int16_t> pending_;
  // The newest audio, at most 32000 samples (2 s); it stays empty when overlap is off.
  std::deque<int16_t> recent_;
  std::vector<Word> all_;
  double drop_before_ = 0;
  std::uint32_t utterances_ = 0;
  bool stopped_ = false;
};

}  // namespace

struct SherpaOnnxOfflineRecognizer {
  OfflineSettings settings;
};

struct SherpaOnnxStreamingOfflineDecoder {
  OfflineSettings settings;
  SherpaOnnxStreamingOfflineCallback callback = nullptr;
  void* user_data = nullptr;
  std::unique_ptr<OfflineRun> run;
  bool stopped = false;
};

extern "C" {

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config) {
  clear_last_error();
  std::string error;
  auto settings = create_settings(config, true, error);
  if (!settings) {
    set_last_error(error);
    return nullptr;
  }
  return new SherpaOnnxOfflineRecognizer{std::move(*settings)};
}

void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer) { delete recognizer; }

const SherpaOnnxOfflineRecognizerResult* SherpaOnnxDecodeOfflineStreamWithOverlap(
    const SherpaOnnxOfflineRecognizer* recognizer, const float* const* samples, const int32_t* n,
    const int32_t* sample_rate, int32_t overlap) {
  clear_last_error();
  // The null checks come before the dereferences. A count of zero is valid even with no sample
  // buffer, and gives a result without words.
  if (recognizer == nullptr || samples == nullptr || n == nullptr || sample_rate == nullptr || *n < 0 ||
      (*n > 0 && *samples == nullptr) || *sample_rate <= 0) {
    set_last_error("invalid arguments to the offline decode");
    return nullptr;
  }
  std::string error;
  auto* decoder = recognizer->settings.pool->take(error);
  if (decoder == nullptr) {
    set_last_error(error);
    return nullptr;
  }
  OfflineRun run(recognizer->settings.pool, decoder, overlap != 0, nullptr);
  if (*n > 0) run.feed(*sample_rate, *samples, static_cast<std::size_t>(*n));
  run.finish();
  return make_result_record<SherpaOnnxOfflineRecognizerResult>(make_result(run.words(), true, 0),
                                                               recognizer->settings.language);
}

void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* result) {
  destroy_result_record(result);
}

const SherpaOnnxStreamingOfflineDecoder* SherpaOnnxCreateStreamingOfflineDecoder(
    const SherpaOnnxOfflineRecognizerConfig* config, SherpaOnnxStreamingOfflineCallback callback, void* user_data) {
  clear_last_error();
  std::string error;
  auto settings = create_settings(config, true, error);
  if (!settings) {
    set_last_error(error);
    return nullptr;
  }
  auto* decoder = settings->pool->take(error);
  if (decoder == nullptr) {
    set_last_error(error);
    return nullptr;
  }
  auto* d = new SherpaOnnxStreamingOfflineDecoder;
  d->settings = std::move(*settings);
  d->callback = callback;
  d->user_data = user_data;
  // The callback holds the raw pointer d, so the object must stay at this address while the run
  // exists. It reads d->run only during feed() or finish(), when the assignment is complete.
  d->run = std::make_unique<OfflineRun>(d->settings.pool, decoder, true, [d](const std::vector<Word>& words) {
    if (d->stopped || d->callback == nullptr) return;
    const auto* r = make_result_record<SherpaOnnxOfflineRecognizerResult>(make_result(words, true, 0),
                                                                          d->settings.language);
    const auto ms = static_cast<std::uint32_t>(d->run->processed() * 1000 / kModelRate);
    // A return of 0 stops decoding for good. The record is destroyed right after the call, so the
    // callback must copy what it wants to keep.
    if (d->callback(d->run->utterances(), ms, r, d->user_data) == 0) {
      d->stopped = true;
      d->run->stop();
    }
    destroy_result_record(r);
  });
  return d;
}

void SherpaOnnxDestroyStreamingOfflineDecoder(const SherpaOnnxStreamingOfflineDecoder* decoder) {
  if (decoder == nullptr) return;
  auto* d = const_cast<SherpaOnnxStreamingOfflineDecoder*>(decoder);
  d->run.reset();  // gives the decoder back before the pool can go
  delete d;
}

int32_t SherpaOnnxStreamingOfflineAccept(const SherpaOnnxStreamingOfflineDecoder* decoder, const float* samples,
                                         int32_t n, int32_t sample_rate) {
  if (decoder == nullptr) return 0;
  auto& d = const_cast<SherpaOnnxStreamingOfflineDecoder&>(*decoder);
  if (d.stopped) return 0;
  // Empty or invalid input is skipped without ending the stream, and the call still returns 1.
  if (samples != nullptr && n > 0 && sample_rate > 0) d.run->feed(sample_rate, samples, static_cast<std::size_t>(n));
  // Read again because the callback may have stopped the decoder during feed().
  return d.stopped ? 0 : 1;
}

const SherpaOnnxOfflineRecognizerResult* SherpaOnnxStreamingOfflineFinish(const SherpaOnnxStreamingOfflineDecoder* decoder) {
  clear_last_error();
  if (decoder == nullptr) {
    set_last_error("no decoder given");
    return nullptr;
  }
  auto& d = const_cast<SherpaOnnxStreamingOfflineDecoder&>(*decoder);
  // After a stop nothing more is decoded, and the result holds the words of all utterances closed
  // until then.
  if (!d.stopped) d.run->finish();
  return make_result_record<SherpaOnnxOfflineRecognizerResult>(make_result(d.run->words(), true, 0),
                                                               d.settings.language);
}

}  // extern "C"
