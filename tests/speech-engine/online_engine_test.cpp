// Live recognition with the real engine through the binding's online stream.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "engine_models.hpp"
#include "speech-binding/online.hpp"
#include "speech_audio.hpp"

namespace sb = kelvra::speech_binding;
namespace kt = kelvra::testing;

namespace {

struct Final {
  std::string text;
  std::string json;
  double at = 0;  // seconds of audio fed when the endpoint came
};

sb::OnlineRecognizerConfig config_for(const std::filesystem::path& model) {
  sb::OnlineRecognizerConfig c;
  c.model_path = model.string();
  c.tokens = (model.parent_path() / "tokens.txt").string();
  c.sample_rate = 16000;
  c.feature_dim = 80;
  c.num_threads = 1;
  c.decoding_method = "modified_beam_search";
  c.enable_endpoint = true;
  c.rule1_min_trailing_silence = 2.4F;
  c.rule2_min_trailing_silence = 0.8F;
  c.rule3_min_utterance_length = 20.0F;
  c.max_active_paths = 4;
  c.hotwords_score = 1.5F;
  return c;
}

// Feeds the audio in 100 ms chunks the way a live caller does and collects each utterance
// that an endpoint closes; what is left when the input ends comes last.
std::vector<Final> recognise(const sb::OnlineRecognizer& recognizer, int rate, const std::vector<float>& audio) {
  auto stream = recognizer.create_stream();
  EXPECT_TRUE(stream.has_value());
  std::vector<Final> out;
  if (!stream) return out;
  const std::size_t chunk = static_cast<std::size_t>(rate) / 10;
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    const std::size_t n = std::min(chunk, audio.size() - at);
    stream->accept_waveform(rate, std::span(audio).subspan(at, n));
    while (stream->is_ready()) stream->decode();
    if (stream->is_endpoint()) {
      out.push_back({stream->result(), stream->result_json(), static_cast<double>(at + n) / rate});
      stream->reset();
    }
  }
  stream->input_finished();
  while (stream->is_ready()) stream->decode();
  if (auto text = stream->result(); !text.empty())
    out.push_back({text, stream->result_json(), static_cast<double>(audio.size()) / rate});
  return out;
}

std::vector<Final> non_empty(std::vector<Final> all) {
  std::erase_if(all, [](const Final& f) { return f.text.empty(); });
  return all;
}

const sb::OnlineRecognizer& grammar_recognizer() {
  static auto r = sb::OnlineRecognizer::create(config_for(kt::grammar_model_file()));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return *r;
}

}  // namespace

TEST(OnlineEngine, GeneralLanguageModelStaysWithinTenPercentWordErrorsWithTimelyEndpoints) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  auto recognizer = sb::OnlineRecognizer::create(config_for(kt::language_model_file()));
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
  // Fed at festival's own rate: the engine resamples to 16 kHz.
  const auto finals = non_empty(recognise(*recognizer, speech.sample_rate, speech.samples));
  std::vector<std::string> texts;
  for (const auto& f : finals) texts.push_back(f.text);
  const double wer = kt::word_error_rate(kt::test_sentences(), texts);
  std::printf("[ engine   ] word error rate with the general language model: %.1f %% over %zu sentences\n",
              wer * 100, kt::test_sentences().size());
  for (const auto& t : texts) std::printf("[ engine   ]   %s\n", t.c_str());
  EXPECT_LE(wer, 0.10);
  ASSERT_EQ(finals.size(), kt::test_sentences().size());

  double previous = -1;
  for (std::size_t i = 0; i < finals.size(); ++i) {
    const auto& spoken = speech.sentences[i];
    // The endpoint: after the sentence, within a second of its end.
    EXPECT_GT(finals[i].at, spoken.end) << i;
    EXPECT_LE(finals[i].at - spoken.end, 1.0) << i;
    // Tokens and word times in the result JSON, counted from the stream's start.
    const auto j = nlohmann::json::parse(finals[i].json);
    ASSERT_TRUE(j["tokens"].is_array() && j["timestamps"].is_array()) << finals[i].json;
    ASSERT_EQ(j["tokens"].size(), j["timestamps"].size());
    ASSERT_FALSE(j["tokens"].empty());
    for (std::size_t k = 0; k < j["tokens"].size(); ++k) {
      EXPECT_EQ(j["tokens"][k].get<std::string>().front(), ' ');
      const double t = j["timestamps"][k].get<double>();
      EXPECT_GE(t, spoken.start - 0.3) << i;
      EXPECT_LE(t, spoken.end + 0.3) << i;
      EXPECT_GT(t, previous);
      previous = t;
    }
  }
}

TEST(OnlineEngine, AGrammarOfTheSentencesGivesEachExactly) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const auto finals = non_empty(recognise(grammar_recognizer(), speech.sample_rate, speech.samples));
  std::vector<std::string> texts;
  for (const auto& f : finals) texts.push_back(f.text);
  EXPECT_EQ(texts, kt::test_sentences());
}

// Pauses of 0.75 and 0.8 s (a little more with the silence festival leaves around each
// sentence) with the default rule of 1.2 s: endpoints come after the next sentence has begun.
// The utterance ends at the pause and what follows it starts the next one, so no sentence
// loses its first word and none gains a piece of the next.
TEST(OnlineEngine, AnEndpointInsideTheNextSentenceCutsAtThePause) {
  std::string all_sentences;
  for (const auto& s : kt::test_sentences()) all_sentences += (all_sentences.empty() ? "" : " ") + s;
  for (const double pause : {0.75, 0.8}) {
    SCOPED_TRACE(pause);
    const auto& speech = kt::spoken_sentences(pause);
    ASSERT_FALSE(speech.samples.empty());
    auto config = config_for(kt::language_model_file());
    config.rule2_min_trailing_silence = 1.2F;
    auto recognizer = sb::OnlineRecognizer::create(config);
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
    const auto finals = non_empty(recognise(*recognizer, speech.sample_rate, speech.samples));
    std::string joined;
    for (const auto& f : finals) {
      joined += (joined.empty() ? "" : " ") + f.text;
      // Each utterance begins where a sentence begins.
      const auto first = f.text.substr(0, f.text.find(' '));
      EXPECT_TRUE(std::any_of(kt::test_sentences().begin(), kt::test_sentences().end(),
                              [&](const std::string& s) { return s.substr(0, s.find(' ')) == first; }))
          << f.text;
    }
    EXPECT_EQ(joined, all_sentences);
    EXPECT_GE(finals.size(), 6U);  // pauses that the rule never reaches join two sentences
  }
}

// The decoding method and the active paths set the search: with one active path the beams are
// so narrow that the general model's result on the test speech changes; a hotwords file is
// refused with the reason, since the search cannot favour words.
TEST(OnlineEngine, ActivePathsSetTheBeamsAndHotwordsAreRefused) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const auto texts_with = [&](const std::string& method, int paths) {
    auto config = config_for(kt::language_model_file());
    config.decoding_method = method;
    config.max_active_paths = paths;
    auto recognizer = sb::OnlineRecognizer::create(config);
    EXPECT_TRUE(recognizer.has_value()) << (recognizer ? "" : recognizer.error());
    std::string all;
    if (!recognizer) return all;
    for (const auto& f : non_empty(recognise(*recognizer, speech.sample_rate, speech.samples))) all += f.text + "|";
    return all;
  };
  const auto wide = texts_with("modified_beam_search", 4);
  EXPECT_NE(texts_with("modified_beam_search", 1), wide);

  const auto hotwords = kt::engine_test_folder() / "hotwords.txt";
  std::ofstream(hotwords) << "coffee\nkitchen\n";
  auto config = config_for(kt::language_model_file());
  config.hotwords_file = hotwords.string();
  auto refused = sb::OnlineRecognizer::create(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("hotwords are not supported"), std::string::npos) << refused.error();
}

TEST(OnlineEngine, SilenceGivesNoText) {
  std::vector<float> quiet(16000 * 4, 0.0F);
  // The second half is faint noise rather than digital silence.
  std::minstd_rand noise(7);
  for (std::size_t i = quiet.size() / 2; i < quiet.size(); ++i)
    quiet[i] = static_cast<float>(static_cast<int>(noise() % 201) - 100) / 100000.0F;
  for (const auto& f : recognise(grammar_recognizer(), 16000, quiet)) EXPECT_EQ(f.text, "");
}

// A stream lets go of the room a long piece of audio needed once it is decoded: what is fed
// after it, and the words and times of the whole, come out as when every piece is short (the
// times within a frame: how the audio is cut can move a word's start by 10 ms, while a lost or
// doubled 100 ms piece moves it by ten times that).
TEST(OnlineEngine, AudioHandedOverInALongPieceDecodesAsInShortOnes) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const auto rate = static_cast<std::size_t>(speech.sample_rate);
  const auto end = std::min(speech.samples.size(), static_cast<std::size_t>((speech.sentences[0].end + 0.5) * rate));
  const std::vector<float> audio(speech.samples.begin(), speech.samples.begin() + static_cast<std::ptrdiff_t>(end));
  auto config = config_for(kt::grammar_model_file());
  config.enable_endpoint = false;
  auto recognizer = sb::OnlineRecognizer::create(config);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
  const auto decoded = [&](std::size_t first_piece) {
    auto stream = recognizer->create_stream();
    EXPECT_TRUE(stream.has_value());
    if (!stream) return std::string();
    for (std::size_t at = 0; at < audio.size();) {
      const std::size_t n = std::min(at == 0 ? first_piece : rate / 10, audio.size() - at);
      stream->accept_waveform(speech.sample_rate, std::span(audio).subspan(at, n));
      while (stream->is_ready()) stream->decode();
      at += n;
    }
    stream->input_finished();
    while (stream->is_ready()) stream->decode();
    return stream->result_json();
  };
  const auto short_pieces = nlohmann::json::parse(decoded(rate / 10));
  const auto long_piece = nlohmann::json::parse(decoded(rate));
  EXPECT_EQ(short_pieces["text"], kt::test_sentences()[0]);
  EXPECT_EQ(long_piece["text"], short_pieces["text"]);
  ASSERT_EQ(long_piece["timestamps"].size(), short_pieces["timestamps"].size());
  for (std::size_t i = 0; i < short_pieces["timestamps"].size(); ++i)
    EXPECT_NEAR(long_piece["timestamps"][i].get<double>(), short_pieces["timestamps"][i].get<double>(), 0.015) << i;
}

TEST(OnlineEngine, TwoStreamsOnOneRecognizerDecodedFromTwoThreadsMatchOneAfterTheOther) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  // The second stream hears the list from its third sentence on.
  const auto from = static_cast<std::size_t>((speech.sentences[2].start - 0.3) * speech.sample_rate);
  const std::vector<float> later(speech.samples.begin() + static_cast<std::ptrdiff_t>(from), speech.samples.end());
  const auto& r = grammar_recognizer();

  const auto texts = [](const std::vector<Final>& f) {
    std::vector<std::string> t;
    for (const auto& x : f) t.push_back(x.text + " @" + x.json);
    return t;
  };
  const auto first_alone = texts(recognise(r, speech.sample_rate, speech.samples));
  const auto second_alone = texts(recognise(r, speech.sample_rate, later));

  std::vector<std::string> first_together, second_together;
  std::thread a([&] { first_together = texts(recognise(r, speech.sample_rate, speech.samples)); });
  std::thread b([&] { second_together = texts(recognise(r, speech.sample_rate, later)); });
  a.join();
  b.join();
  EXPECT_EQ(first_together, first_alone);
  EXPECT_EQ(second_together, second_alone);
  EXPECT_FALSE(second_alone.empty());
}

TEST(OnlineEngine, StreamsOfTwoRecognizersSharingALanguageModelDecodeAtOnceAsEachAlone) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  ASSERT_GE(speech.sentences.size(), 4U);
  const auto at = [&](double seconds) {
    return speech.samples.begin() + static_cast<std::ptrdiff_t>(seconds * speech.sample_rate);
  };
  // Three sentences, and the same from the second sentence on.
  const std::vector<float> first(speech.samples.begin(), at(speech.sentences[3].start - 0.3));
  const std::vector<float> later(at(speech.sentences[1].start - 0.3), at(speech.sentences[3].start - 0.3));
  // Two recognisers of one model (the pool keeps one per set of parameters) read its
  // language model once between them.
  auto beam = sb::OnlineRecognizer::create(config_for(kt::language_model_file()));
  auto greedy_config = config_for(kt::language_model_file());
  greedy_config.decoding_method = "greedy_search";
  auto greedy = sb::OnlineRecognizer::create(greedy_config);
  ASSERT_TRUE(beam.has_value()) << beam.error();
  ASSERT_TRUE(greedy.has_value()) << greedy.error();

  const auto texts = [](const std::vector<Final>& f) {
    std::vector<std::string> t;
    for (const auto& x : f) t.push_back(x.json);
    return t;
  };
  const int rate = speech.sample_rate;
  const auto beam_first = texts(recognise(*beam, rate, first));
  const auto beam_later = texts(recognise(*beam, rate, later));
  const auto greedy_first = texts(recognise(*greedy, rate, first));

  std::vector<std::string> together[3];
  std::thread a([&] { together[0] = texts(recognise(*beam, rate, first)); });
  std::thread b([&] { together[1] = texts(recognise(*beam, rate, later)); });
  std::thread c([&] { together[2] = texts(recognise(*greedy, rate, first)); });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(together[0], beam_first);
  EXPECT_EQ(together[1], beam_later);
  EXPECT_EQ(together[2], greedy_first);
  EXPECT_FALSE(beam_first.empty());
  EXPECT_FALSE(greedy_first.empty());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes have it; the compiler here ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the C heap (or a sanitizer's allocator, which takes its place) has handed out.
double heap_in_use_mib() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const auto bytes = static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  const auto m = ::mallinfo2();
  const auto bytes = static_cast<double>(m.uordblks + m.hblkhd);
#endif
  return bytes / (1024.0 * 1024.0);
}

}  // namespace

TEST(OnlineEngine, AFurtherStreamOfARecognizerLoadsFarLessThanAnotherRecognizerDoes) {
  auto beam = sb::OnlineRecognizer::create(config_for(kt::language_model_file()));
  ASSERT_TRUE(beam.has_value()) << beam.error();
  auto first = beam->create_stream();  // the decoder loaded with the recogniser
  ASSERT_TRUE(first.has_value());
  double before = heap_in_use_mib();
  auto second = beam->create_stream();  // a further decoder of the same model
  ASSERT_TRUE(second.has_value());
  const double further_stream = heap_in_use_mib() - before;
  // Another recogniser of the model (the language model is read already) loads a decoder
  // of its own whole.
  auto greedy_config = config_for(kt::language_model_file());
  greedy_config.decoding_method = "greedy_search";
  before = heap_in_use_mib();
  auto greedy = sb::OnlineRecognizer::create(greedy_config);
  ASSERT_TRUE(greedy.has_value()) << greedy.error();
  const double another_recognizer = heap_in_use_mib() - before;
  EXPECT_GT(another_recognizer, 20.0);
  EXPECT_LT(further_stream, 0.7 * another_recognizer)
      << "a further stream took " << further_stream << " MiB, another recogniser " << another_recognizer << " MiB";
}

namespace {

// MiB of this process's mappings of the files in `folder` that are resident.
double resident_mib_of_files_in(const std::filesystem::path& folder) {
  std::ifstream smaps("/proc/self/smaps");
  const std::string prefix = folder.string() + "/";
  std::string line;
  bool in_folder = false;
  double kib = 0;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Rss:")) {
      if (in_folder) kib += std::stod(line.substr(4));
    } else if (!line.empty() && line.find(':') > line.find(' ')) {
      // A mapping's first line: its address range, then its file's path last.
      const auto slash = line.find('/');
      in_folder = slash != std::string::npos && line.compare(slash, prefix.size(), prefix) == 0;
    }
  }
  return kib / 1024.0;
}

}  // namespace

TEST(OnlineEngine, FurtherStreamsScoreWithTheFirstStreamsAcousticModel) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const std::vector<float> two_seconds(speech.samples.begin(), speech.samples.begin() + 2 * speech.sample_rate);
  auto beam = sb::OnlineRecognizer::create(config_for(kt::language_model_file()));
  ASSERT_TRUE(beam.has_value()) << beam.error();
  std::vector<sb::OnlineStream> streams;
  const auto open_and_decode = [&] {
    auto stream = beam->create_stream();
    ASSERT_TRUE(stream.has_value());
    stream->accept_waveform(speech.sample_rate, two_seconds);
    while (stream->is_ready()) stream->decode();
    streams.push_back(std::move(*stream));
  };
  open_and_decode();
  const auto acoustic_model = kelvra::speech_engine::pocketsphinx_model_dir() / "en-us";
  const double one = resident_mib_of_files_in(acoustic_model);
  for (int i = 0; i < 3; ++i) open_and_decode();
  const double four = resident_mib_of_files_in(acoustic_model);
  // The model's mapped files (its definition and mixture weights, some 4 MiB) are read by the
  // first decoder only; each decoder of its own would make them resident again.
  EXPECT_GT(one, 2.0);
  EXPECT_LT(four - one, 0.25 * one) << "one stream " << one << " MiB of the model's files, four " << four << " MiB";
}

TEST(OnlineEngine, ADictionaryIsCutToTheWordsOfItsLanguageModel) {
  const auto folder = kt::engine_test_folder() / "cut";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "tiny.arpa") << "\\data\\\nngram 1=4\nngram 2=2\n\n\\1-grams:\n-1.0 <s> -0.3\n-1.0 </s>\n"
                                         "-0.5 hello -0.3\n-0.5 world -0.3\n\n\\2-grams:\n-0.3 <s> hello\n"
                                         "-0.3 hello world\n\n\\end\\\n";
  std::ofstream(folder / "words.dict") << "hello HH AH L OW\nhello(2) HH EH L OW\nhellos HH AH L OW Z\n"
                                          "other AH DH ER\nworld W ER L D\nworld(x) W ER L D\n";
  auto cut = kelvra::speech_engine::dictionary_cut_to_language_model(folder / "words.dict", folder / "tiny.arpa");
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(*cut, "hello HH AH L OW\nhello(2) HH EH L OW\nworld W ER L D\n");

  auto missing = kelvra::speech_engine::dictionary_cut_to_language_model(folder / "words.dict", folder / "none.arpa");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot read the language model " + (folder / "none.arpa").string());
}

TEST(OnlineEngine, ADefaultModelInstalledWithTheWholeDictionaryIsGivenTheCutOne) {
  const auto asr = kt::engine_test_folder() / "earlier-install" / "asr";
  std::filesystem::create_directories(asr);
  const auto model = asr / "en-us-pocketsphinx.data";
  std::ofstream(model) << kelvra::speech_engine::default_model_manifest();
  auto installed = kelvra::speech_engine::install_default_model(asr.parent_path());
  ASSERT_TRUE(installed.has_value()) << installed.error();
  std::ifstream in(model);
  const std::string manifest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(manifest.find("\ndictionary = en-us-pocketsphinx.dict\n"), std::string::npos) << manifest;
  const auto whole = std::filesystem::file_size(kelvra::speech_engine::pocketsphinx_model_dir() / "cmudict-en-us.dict");
  const auto cut = std::filesystem::file_size(asr / "en-us-pocketsphinx.dict");
  EXPECT_GT(cut, whole / 4);
  EXPECT_LT(cut, whole);
  auto recognizer = sb::OnlineRecognizer::create(config_for(model));
  EXPECT_TRUE(recognizer.has_value()) << recognizer.error();
}

TEST(OnlineEngine, ABadModelFileGivesNoRecognizerAndSaysWhy) {
  const auto bad = kt::engine_test_folder() / "bad.data";
  std::ofstream(bad) << "format = kelvra-speech-model 1\nacoustic_model = /nowhere\ndictionary = /nowhere.dict\n"
                        "language_model = /nowhere.lm\n";
  auto r = sb::OnlineRecognizer::create(config_for(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to create online recognizer: " + bad.string() + ": folder /nowhere not found");
}

TEST(OnlineEngine, TheDefaultModelIsLaidOutAsAnInstalledStreamingModelOnce) {
  const auto models = kt::engine_test_folder() / "default-models";
  auto first = kelvra::speech_engine::install_default_model(models);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, models / "asr" / "en-us-pocketsphinx.data");
  std::ifstream meta(models / "asr" / "en-us-pocketsphinx.meta.json");
  const std::string text{std::istreambuf_iterator<char>(meta), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, R"j({"language":"en","model_id":"en-us-pocketsphinx","name":"English (built in)","streaming":true})j");
  // A model file already there is left as it is.
  std::ofstream(*first, std::ios::app) << "# the user's own line\n";
  auto second = kelvra::speech_engine::install_default_model(models);
  ASSERT_TRUE(second.has_value());
  std::ifstream model(*second);
  const std::string manifest{std::istreambuf_iterator<char>(model), std::istreambuf_iterator<char>()};
  EXPECT_NE(manifest.find("# the user's own line"), std::string::npos);
  EXPECT_NE(manifest.find("language_model = "), std::string::npos);
}
