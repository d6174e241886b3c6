// Reading and writing a list of 1,000 records of 12 fields with the record framework, next
// to the general-purpose library's own parse and dump of the same text, and to the anchors:
// simdjson's On-Demand reader filling the same records (every field read, so every byte is
// validated; each key matched raw, in place, as simdjson's find_field does) and RapidJSON's
// Writer writing them compactly, on the program's allocator (bench/CMakeLists.txt). The same
// for the program's own records: a settings file, 1,000 jobs and a diarized transcript of
// 5 MB, whose anchors are walked from the records' field lists (json_anchors.hpp). The
// closing lines give the record reader's and the compact writer's speed as a fraction of the
// anchors' for each: the median of alternated pairs of batches timed in this thread's
// processor time (--pairs=N, 9 by default), read and written in compact form, and read again
// with the keys of every object in reverse order (an older version's file, a hand edit).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "bench_support.hpp"
#include "json/record.hpp"
#include "json_anchors.hpp"
#include "records/diarization.hpp"
#include "records/job.hpp"
#include "records/settings_file.hpp"

namespace {

// The record that the synthetic benchmarks read and write: plain and optional strings, signed and
// unsigned integers, a double, a float and two flags. Its field names are repeated in
// Describe<Item>, simdjson_items and rapidjson_items, so a field added or renamed here has to
// change in those three as well, and in make_items to carry a value.
struct Item {
  std::string id;
  std::string title;
  std::optional<std::string> note;
  std::int64_t created = 0;
  std::uint32_t size = 0;
  double duration = 0;
  float score = 0;
  bool done = false;
  bool starred = false;
  std::optional<std::int32_t> rank;
  std::string path;
  std::optional<double> ratio;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after it. It must also come before the first use
// of the framework on an Item, or that use would instantiate the primary template.
template <>
struct kelvra::json::Describe<Item> {
  static constexpr std::string_view name = "Item";
  // rapidjson_items writes its keys in this same order; keep the two in step, so that both writers
  // produce the same sequence of fields.
  static constexpr auto fields = std::tuple{
      json::required("id", &Item::id),
      json::required("title", &Item::title),
      json::optional("note", &Item::note),
      json::required("created", &Item::created),
      json::required("size", &Item::size),
      json::required("duration", &Item::duration),
      json::defaulted("score", &Item::score),
      json::defaulted("done", &Item::done),
      json::defaulted("starred", &Item::starred),
      json::defaulted("rank", &Item::rank),
      json::required("path", &Item::path),
      json::defaulted("ratio", &Item::ratio),
  };
};

namespace {

namespace json = kelvra::json;

// Each value is derived from the index, so every run times the same text. The optional fields are
// empty at different intervals: of the 1,000 items 334 have no note, 250 no rank and 500 no ratio.
std::vector<Item> make_items() {
  std::vector<Item> items;
  items.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    Item it;
    // The twelve-digit base keeps all ids at 36 characters, and makes the sum wider than a 32-bit
    // int.
    it.id = "3f2c9a1e-0b7d-4c2e-9a55-" + std::to_string(100000000000 + i);
    // The quotes inside the title make writers escape and readers unescape; the line break in the
    // note below does the same.
    it.title = "Meeting notes \"weekly\" number " + std::to_string(i);
    if (i % 3 != 0) it.note = "line one\nline two with some more words, " + std::to_string(i * 7);
    it.created = 1700000000000 + i * 1234;
    it.size = static_cast<std::uint32_t>(i * 4096);
    it.duration = i * 1.37 + 0.001;
    it.score = static_cast<float>(i) / 7.0f;
    it.done = i % 2 == 0;
    it.starred = i % 5 == 0;
    // Negative ranks bring the minus sign into the text: item 5 has rank -5, item 4 has none.
    if (i % 4 != 0) it.rank = -i;
    it.path = "/home/user/.local/share/app/recordings/2024-05-0" + std::to_string(i % 9) + "/rec.wav";
    // Odd items only: item 1 gets 0.5, item 3 gets 0.25, and item 5 gets 1/6, which needs a
    // double's full digits.
    if (i % 2 != 0) it.ratio = 1.0 / (i + 1);
    items.push_back(std::move(it));
  }
  return items;
}

// Built on the first call and kept until the program ends, so the benchmarks and the closing
// ratios share one list.
const std::vector<Item>& items() {
  static const std::vector<Item> v = make_items();
  return v;
}

// The framework's own output is the common input: every reader here is given this text, or the
// reversed text made from it.
const std::string& compact_text() {
  static const std::string text = json::to_compact(items());
  return text;
}

// The text is fetched before the loop, so making it is not timed. The result is handed to
// DoNotOptimize, without which the compiler could drop work whose result nobody uses.
void BM_RecordsFromText(benchmark::State& state) {
  const std::string& text = compact_text();
  for (auto _ : state) {
    auto r = json::from_text<std::vector<Item>>(text);
    // SkipWithError does not leave the function; it marks the run as failed and the loop ends when
    // it next asks for an iteration.
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordsFromText);

// Declared early because the benchmark below needs it, while its definition stands further down
// beside reversed_members.
std::string reversed_keys(const std::string& text);

// The same records with the keys of every object in reverse order.
void BM_RecordsFromTextReversed(benchmark::State& state) {
  // Static, because the library may call this function several times while it looks for a good
  // iteration count, and the reversal need be done only once.
  static const std::string text = reversed_keys(compact_text());
  for (auto _ : state) {
    auto r = json::from_text<std::vector<Item>>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordsFromTextReversed);

void BM_RecordsToCompact(benchmark::State& state) {
  for (auto _ : state) {
    auto s = json::to_compact(items());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_RecordsToCompact);

void BM_RecordsToPretty(benchmark::State& state) {
  for (auto _ : state) {
    auto s = json::to_pretty(items());
    benchmark::DoNotOptimize(s);
  }
  // The rate counts compact bytes, as in BM_RecordsToCompact, so the two rates compare the time
  // spent on the same records rather than the length of the output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_RecordsToPretty);

// Parses into the framework's generic value, with no records filled, to set beside
// BM_RecordsFromText and BM_NlohmannParse.
void BM_ValueParse(benchmark::State& state) {
  const std::string& text = compact_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValueParse);

void BM_ValueWriteCompact(benchmark::State& state) {
  // Parsed once outside the loop, so that only the writing is timed; value() relies on the text
  // being valid JSON.
  const auto value = json::parse(compact_text()).value();
  for (auto _ : state) {
    auto s = json::write_compact(value);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_ValueWriteCompact);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = compact_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_NlohmannDump(benchmark::State& state) {
  // nlohmann::json keeps the keys of an object sorted by default, so this dump writes them
  // alphabetically and not in field order.
  const auto value = nlohmann::json::parse(compact_text());
  for (auto _ : state) {
    auto s = value.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_NlohmannDump);

// The anchor reader: the same records from the same text with simdjson On-Demand, each field
// found by name as the record framework does, the raw key compared in place as simdjson's own
// find_field compares it; false on any error.
bool simdjson_items(simdjson::ondemand::parser& parser, const simdjson::padded_string& text, std::vector<Item>& out) {
  // Clearing keeps the vector's capacity, so repeated calls with the same vector do not pay again
  // for its growth.
  out.clear();
  simdjson::ondemand::document doc;
  // On-Demand reads lazily: iterate only prepares the text, and values are checked as they are
  // reached below. The padded string is needed because simdjson may read a little past the end of
  // the text.
  if (parser.iterate(text).get(doc) != simdjson::SUCCESS) return false;
  simdjson::ondemand::array array;
  if (doc.get_array().get(array) != simdjson::SUCCESS) return false;
  for (auto element : array) {
    simdjson::ondemand::object o;
    if (element.get_object().get(o) != simdjson::SUCCESS) return false;
    // A new Item for each element, so a key that is absent, such as an empty note, leaves the
    // default and nothing carries over from the previous record.
    Item it;
    for (auto field : o) {
      simdjson::ondemand::raw_json_string key;
      if (field.key().get(key) != simdjson::SUCCESS) return false;
      auto v = field.value();
      std::string_view text_value;
      // The string fields share one path: slot points at the member to fill, and stays null when
      // the key names a field of another type.
      std::string* slot = key.unsafe_is_equal("id")      ? &it.id
                          : key.unsafe_is_equal("title") ? &it.title
                          : key.unsafe_is_equal("path")  ? &it.path
                                                         : nullptr;
      if (slot == nullptr && key.unsafe_is_equal("note")) {
        // A null leaves the note empty. The optional is given a string only after this test, since
        // slot must point into an existing one.
        if (v.is_null()) continue;
        slot = &it.note.emplace();
      }
      if (slot != nullptr) {
        if (v.get_string().get(text_value) != simdjson::SUCCESS) return false;
        // The view points into the parser's own buffer, which the next iterate reuses, so the
        // characters must be copied into the record.
        slot->assign(text_value);
      } else if (key.unsafe_is_equal("created")) {
        if (v.get_int64().get(it.created) != simdjson::SUCCESS) return false;
      } else if (key.unsafe_is_equal("size")) {
        std::uint64_t n = 0;
        // The value is read at 64 bits and checked before narrowing: 4294967295 is accepted and
        // 4294967296 refused, instead of wrapping to 0.
        if (v.get_uint64().get(n) != simdjson::SUCCESS || n > UINT32_MAX) return false;
        it.size = static_cast<std::uint32_t>(n);
      } else if (key.unsafe_is_equal("duration")) {
        if (v.get_double().get(it.duration) != simdjson::SUCCESS) return false;
      } else if (key.unsafe_is_equal("score")) {
        double d = 0;
        if (v.get_double().get(d) != simdjson::SUCCESS) return false;
        it.score = static_cast<float>(d);
      } else if (key.unsafe_is_equal("done") || key.unsafe_is_equal("starred")) {
        bool b = false;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        (key.unsafe_is_equal("done") ? it.done : it.starred) = b;
      } else if (key.unsafe_is_equal("rank")) {
        // The rank is already empty in the new Item, so a null needs no assignment; the same holds
        // for the ratio below.
        if (v.is_null()) continue;
        std::int64_t n = 0;
        if (v.get_int64().get(n) != simdjson::SUCCESS || n < INT32_MIN || n > INT32_MAX) return false;
        it.rank = static_cast<std::int32_t>(n);
      } else if (key.unsafe_is_equal("ratio")) {
        if (v.is_null()) continue;
        double d = 0;
        if (v.get_double().get(d) != simdjson::SUCCESS) return false;
        it.ratio = d;
      } else {
        // An unknown key fails the whole read, unlike in the walked anchor, which passes over it.
        // A field added to Item without a branch here therefore stops main at its check.
        return false;
      }
    }
    out.push_back(std::move(it));
  }
  return true;
}

// The anchor writer: the same records, compact, with RapidJSON's Writer.
std::string rapidjson_items(const std::vector<Item>& items) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // The length is passed explicitly, so the writer need not search for the terminating zero and a
  // zero byte inside a string does not cut it short.
  auto text = [&](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  w.StartArray();
  for (const Item& it : items) {
    w.StartObject();
    w.Key("id");
    text(it.id);
    w.Key("title");
    text(it.title);
    // An empty note leaves out its key altogether, while an empty rank or ratio is written as
    // null. Item 0 shows both: it has no note key, and its rank and ratio are null.
    if (it.note) {
      w.Key("note");
      text(*it.note);
    }
    w.Key("created");
    w.Int64(it.created);
    w.Key("size");
    w.Uint(it.size);
    w.Key("duration");
    w.Double(it.duration);
    w.Key("score");
    // The Writer has no 32-bit form, so the score is widened and gets the digits of a double: item
    // 1, a seventh, becomes 0.1428571492433548 where the float alone needs 0.14285715.
    w.Double(static_cast<double>(it.score));
    w.Key("done");
    w.Bool(it.done);
    w.Key("starred");
    w.Bool(it.starred);
    w.Key("rank");
    if (it.rank) w.Int(*it.rank);
    else w.Null();
    w.Key("path");
    text(it.path);
    w.Key("ratio");
    if (it.ratio) w.Double(*it.ratio);
    else w.Null();
    w.EndObject();
  }
  w.EndArray();
  // The copy gives the caller a std::string, the same kind of result as the framework's
  // to_compact, and its cost counts in the anchor's time.
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_SimdjsonOnDemandRecords(benchmark::State& state) {
  // The padded copy is made before the loop, and the parser and the vector live across iterations,
  // so their buffers are reused as simdjson intends.
  const simdjson::padded_string text(compact_text());
  simdjson::ondemand::parser parser;
  std::vector<Item> out;
  for (auto _ : state) {
    if (!simdjson_items(parser, text, out)) state.SkipWithError("simdjson refused the text");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_SimdjsonOnDemandRecords);

void BM_SimdjsonOnDemandRecordsReversed(benchmark::State& state) {
  const simdjson::padded_string text(reversed_keys(compact_text()));
  simdjson::ondemand::parser parser;
  std::vector<Item> out;
  for (auto _ : state) {
    if (!simdjson_items(parser, text, out)) state.SkipWithError("simdjson refused the text");
    benchmark::DoNotOptimize(out);
  }
  // Counts the reversed text itself: nlohmann's dump wrote it, so its length need not equal that
  // of compact_text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonOnDemandRecordsReversed);

void BM_RapidjsonWriterRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto s = rapidjson_items(items());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_RapidjsonWriterRecords);

// ---- the program's own records ----

namespace records = kelvra::records;

// Starts from the defaults and fills in strings, lists, a map and numbers, so that the text holds
// more than empty values.
records::PersistentSettings make_settings() {
  records::PersistentSettings s = records::default_persistent_settings();
  s.first_run_completed = true;
  s.selected_microphone = "alsa_input.usb-Generic_USB_Audio-00.analog-stereo";
  s.active_model_id = "streaming-en-2024";
  // JSON kept inside a string: each quote and backslash in it has to be escaped once more on
  // writing and unescaped on reading.
  s.shortcuts = R"([{"trigger":"/sig","expansion":"Best regards,\nSam"},{"trigger":"/addr","expansion":"12 High Street"}])";
  s.supported_languages = {"en", "de", "fr", "es", "it", "nl", "pt"};
  s.llm_gpu_layers_per_model = {{"small-chat-q4", 33}, {"summary-q5", 28}};
  s.hotwords_list = "Kelvra\nstand-up\nroadmap";
  s.aec_cached_delay_samples = 1440;
  s.aec_cached_correlation_peak = 0.8125F;
  s.aec_cached_delay_initialized = true;
  s.translation_source_language = "en";
  s.translation_target_language = "de";
  s.default_meeting_pipeline_id = "meeting-summary";
  return s;
}

// The fields vary with the index: every third job comes from a watcher and has a source id, every
// tenth failed at 40 percent with an error text, and every fourth has a pipeline. Job 30 is both a
// watcher's and failed.
std::vector<records::Job> make_jobs() {
  std::vector<records::Job> jobs;
  jobs.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    records::Job j;
    j.id = "job-3f2c9a1e-0b7d-4c2e-9a55-" + std::to_string(100000000000 + i);
    j.source_type = i % 3 == 0 ? records::SourceType::watcher : records::SourceType::manual;
    if (i % 3 == 0) j.source_id = "watch-" + std::to_string(i % 7);
    j.file_path = "/home/user/Recordings/2024-05-0" + std::to_string(i % 9) + "/meeting " + std::to_string(i) + ".m4a";
    j.status = i % 10 == 0 ? records::JobStatus::failed : records::JobStatus::completed;
    j.progress = static_cast<std::uint8_t>(i % 10 == 0 ? 40 : 100);
    if (i % 10 == 0) j.error = "Decoding failed: \"unsupported codec\" at 00:12:31";
    j.current_step = "Transcribing";
    j.created_at = 1700000000000 + i * 60000;
    j.model_id = "offline-en-large";
    j.output_text = i % 2 == 0;
    j.output_dir = "/home/user/Documents/Transcripts";
    if (i % 4 == 0) j.pipeline_id = "meeting-summary";
    if (i % 4 == 0) j.llm_summary_topics = true;
    j.output_path = "/home/user/Documents/Transcripts/meeting " + std::to_string(i) + ".json";
    j.enable_diarization = i % 2 != 0;
    j.use_offline = true;
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// A long meeting of three speakers: its words with their speakers, turns of twelve words,
// the diarizer's segments and the text by speaker; about 5 MB compact.
records::DiarizedTranscript make_diarized() {
  static constexpr std::string_view kWords[] = {"so",    "the",     "roadmap", "for",    "next",   "quarter,", "we'll",
                                                "need",  "to",      "ship",    "the",    "audio",  "fixes",    "first.",
                                                "okay,", "Sam's",   "team",    "agreed", "\"one\"", "week",     "later?"};
  records::DiarizedTranscript d;
  d.audio_file = "/home/user/Recordings/2024-05-03/meeting.wav";
  d.timing_offset_sec = 0.125F;
  float t = 0;
  // A running estimate of the compact size, not a measurement. It adds the characters of the text
  // plus a fixed allowance per word and per turn, and it ends the loop.
  std::size_t bytes = 0;
  std::string turn_text;
  std::uint64_t speaker = 0;
  float turn_start = 0;
  for (std::size_t i = 0; bytes < 3'400'000; ++i) {
    if (i % 12 == 0) {
      // Every twelfth word closes the turn before it. At word 0 there is no turn yet, and the
      // empty text keeps an empty one from being stored.
      if (!turn_text.empty()) {
        d.turns.push_back({speaker, turn_start, t, turn_text});
        d.transcript_by_speaker[speaker] += turn_text + "\n";
        d.speaker_segments.push_back({turn_start, t, speaker});
        // The turn's text counts twice because it is stored twice, in the turn and in the text by
        // speaker.
        bytes += turn_text.size() * 2 + 120;
      }
      // Every fourth turn belongs to the local speaker, the others to the turn number modulo
      // three. Turns 0 to 7 give 0, 1, 2, local, 1, 2, 0, local.
      speaker = (i / 12) % 4 == 3 ? records::kLocalSpeaker : (i / 12) % 3;
      turn_start = t;
      turn_text.clear();
    }
    records::SpeakerWord w;
    w.text = kWords[i % std::size(kWords)];
    w.start = t;
    if (i % 50 != 0) w.speaker = speaker;
    // The first test wins: word 350 is a multiple of both 50 and 7 and gets "none", which agrees
    // with its missing speaker.
    w.reason = i % 50 == 0 ? "none" : i % 7 == 0 ? "sentence_overlap" : "overlap";
    if (i % 97 == 0) w.overlap_details = "0: 0.42s, 1: 0.17s";
    if (!turn_text.empty()) turn_text.push_back(' ');
    turn_text += w.text;
    // Counted before the push below, which moves the word and its text away.
    bytes += w.text.size() + 60;
    d.words.push_back(std::move(w));
    // Adding in float lets rounding build up, so many start times need most of a float's digits,
    // as measured times would.
    t += 0.37F;
  }
  d.duration_sec = t;
  // Done after the loop, when the map has one entry for each speaker met: the three numbered ones
  // and the local one, hence a quarter of the time each.
  for (const auto& [id, _] : d.transcript_by_speaker) d.speakers.push_back({id, t / 4});
  return d;
}

// Processor seconds of this thread for a batch of `times` calls of fn: the machine may be
// busy with other work.
template <class Fn>
double batch_seconds(int times, Fn&& fn) {
  // Only this thread's time counts, so work that fn gave to another thread would not appear. The
  // calls' results must be kept alive by fn itself.
  const double start = kelvra::bench::thread_seconds();
  for (int i = 0; i < times; ++i) fn();
  return kelvra::bench::thread_seconds() - start;
}

// The median of `pairs` ratios anchor time / our time, the two batches of each pair in
// alternating order, each of `batch` calls.
template <class Ours, class Anchor>
double paired_ratio(int pairs, int batch, Ours&& ours, Anchor&& anchor) {
  // Above 1 means that ours is faster: 0.30 s for the anchor against 0.25 s for ours gives 1.2.
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    double a = 0, b = 0;
    // Swapping the order every other pair keeps a steady drift, or caches warmed by the first
    // batch, from always favouring the same side.
    if (i % 2 == 0) {
      a = batch_seconds(batch, ours);
      b = batch_seconds(batch, anchor);
    } else {
      b = batch_seconds(batch, anchor);
      a = batch_seconds(batch, ours);
    }
    // A batch too short for the clock to register is left out, as it would divide by zero.
    if (a > 0) ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  // With 9 ratios this is the fifth in order; with an even count it is the higher of the middle
  // two. No ratios at all give 0.
  return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// Calls of a batch: about 40 MB of text, at least one call.
int batch_for(std::size_t text_size) { return static_cast<int>(std::max<std::size_t>(1, 40'000'000 / text_size)); }

// The same text with the keys of every object in reverse order, as a file of an older version
// or a hand edit may have them: what a reader that expects the field order meets at its
// worst.
nlohmann::ordered_json reversed_members(nlohmann::ordered_json v) {
  // Elements of an array keep their order, since it is part of the data; only the objects inside
  // them are turned round.
  if (v.is_array()) {
    for (auto& item : v) item = reversed_members(std::move(item));
  } else if (v.is_object()) {
    // ordered_json keeps keys in the order of insertion, so walking backwards reverses them at
    // each level: {"a":1,"b":{"c":2,"d":3}} becomes {"b":{"d":3,"c":2},"a":1}. The plain
    // nlohmann::json would sort them again.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = v.rbegin(); it != v.rend(); ++it) out[it.key()] = reversed_members(*it);
    return out;
  }
  return v;
}

// Numbers and strings pass through nlohmann's parser and dump on the way, so their spelling may
// change; the callers that time the closing ratios first check that the values survive.
std::string reversed_keys(const std::string& text) { return reversed_members(nlohmann::ordered_json::parse(text)).dump(); }

// Each ratio is the anchor's time divided by the framework's, as paired_ratio returns it.
struct Ratios {
  double read = 0;
  double read_reversed = 0;
  double write = 0;
};

// One of the program's records against the walked anchors, read in field order and with its
// keys reversed; nullopt (with a line on standard error) when the anchors do not read what
// the framework wrote.
template <class T, class Read>
std::optional<Ratios> record_ratios(const char* what, int pairs, const T& value, Read&& ours_read) {
  const std::string text = json::to_compact(value);
  const std::string reversed = reversed_keys(text);
  const simdjson::padded_string padded(text), padded_reversed(reversed);
  simdjson::ondemand::parser parser;
  T anchor_value{};
  // Both texts are checked before anything is timed. What the anchor read is written by the
  // framework and compared with the original text, so a field it skipped or misread shows up as a
  // difference.
  for (const auto* anchor_text : {&padded, &padded_reversed}) {
    if (!kelvra::bench::anchor::from_text(parser, *anchor_text, anchor_value) ||
        json::to_compact(anchor_value) != text) {
      std::fprintf(stderr, "the simdjson anchor did not read the %s\n", what);
      return std::nullopt;
    }
  }
  // The framework must restore the same record from the reversed text; writing it again brings
  // back the field order, which makes the plain comparison possible.
  if (auto ours = ours_read(reversed); !ours || json::to_compact(*ours) != text) {
    std::fprintf(stderr, "the record reader did not read the %s with its keys reversed\n", what);
    return std::nullopt;
  }
  // The same batch serves all three ratios; a text of 5 MB gives 8 calls.
  const int batch = batch_for(text.size());
  const auto read = [&](const std::string& t, const simdjson::padded_string& p) {
    return paired_ratio(
        pairs, batch,
        [&] {
          auto got = ours_read(t);
          benchmark::DoNotOptimize(got);
        },
        [&] {
          // The result is not tested here because the same texts passed the check above. The
          // parser and the target are reused, and from_text resets the target on each call.
          kelvra::bench::anchor::from_text(parser, p, anchor_value);
          benchmark::DoNotOptimize(anchor_value);
        });
  };
  Ratios r;
  r.read = read(text, padded);
  r.read_reversed = read(reversed, padded_reversed);
  r.write = paired_ratio(
      pairs, batch,
      [&] {
        auto s = json::to_compact(value);
        benchmark::DoNotOptimize(s);
      },
      [&] {
        auto s = kelvra::bench::anchor::to_compact(value);
        benchmark::DoNotOptimize(s);
      });
  std::printf("%s (%zu bytes): read / simdjson On-Demand (raw keys) %.3f in field order, %.3f with the keys reversed; "
              "compact write / RapidJSON Writer %.3f\n",
              what, text.size(), r.read, r.read_reversed, r.write);
  // Shows each record's line as soon as it is ready, even when the output goes to a pipe or a
  // file.
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The pairs are taken before the library sees the arguments, since ReportUnrecognizedArguments
  // below ends the program for an option the library does not know.
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 9);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string& text = compact_text();
  const simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  std::vector<Item> anchor_items;
  // The hand-written anchor is tried on both key orders before it is timed, because an anchor that
  // gave up early would look fast.
  if (!simdjson_items(parser, padded, anchor_items) || anchor_items.size() != items().size()) {
    std::fprintf(stderr, "simdjson did not read the records\n");
    return 1;
  }
  const std::string reversed = reversed_keys(text);
  const simdjson::padded_string padded_reversed(reversed);
  if (!simdjson_items(parser, padded_reversed, anchor_items) || json::to_compact(anchor_items) != text) {
    std::fprintf(stderr, "simdjson did not read the records with their keys reversed\n");
    return 1;
  }
  if (auto ours = json::from_text<std::vector<Item>>(reversed); !ours || json::to_compact(*ours) != text) {
    std::fprintf(stderr, "the record reader did not read the records with their keys reversed\n");
    return 1;
  }
  const int batch = batch_for(text.size());
  const auto read = [&](const std::string& t, const simdjson::padded_string& p) {
    return paired_ratio(
        pairs, batch,
        [&] {
          auto r = json::from_text<std::vector<Item>>(t);
          benchmark::DoNotOptimize(r);
        },
        [&] {
          // Writes into the list already filled by the checks, so the anchor is timed with a
          // vector that has its full capacity.
          simdjson_items(parser, p, anchor_items);
          benchmark::DoNotOptimize(anchor_items);
        });
  };
  const double read_in_order = read(text, padded);
  const double read_reversed = read(reversed, padded_reversed);
  const double write = paired_ratio(
      pairs, batch,
      [&] {
        auto s = json::to_compact(items());
        benchmark::DoNotOptimize(s);
      },
      [&] {
        auto s = rapidjson_items(items());
        benchmark::DoNotOptimize(s);
      });
  std::printf("1,000 records of 12 fields (%zu bytes): read / simdjson On-Demand (raw keys) %.3f in field order, %.3f "
              "with the keys reversed; compact write / RapidJSON Writer %.3f\n",
              text.size(), read_in_order, read_reversed, write);
  // All three records are measured before the results are tested, so a failure in one does not
  // hide the lines of the others.
  const auto settings = record_ratios("settings file", pairs, make_settings(),
                                      [](const std::string& t) { return records::parse_settings(t); });
  const auto jobs = record_ratios("1,000 jobs", pairs, make_jobs(),
                                  [](const std::string& t) { return json::from_text<std::vector<records::Job>>(t); });
  const auto diarized =
      record_ratios("diarized transcript", pairs, make_diarized(),
                    [](const std::string& t) { return json::from_text<records::DiarizedTranscript>(t); });
  // Only a record that could not be read back makes the exit code 1; a ratio below the goals
  // printed next does not.
  if (!settings || !jobs || !diarized) return 1;
  std::printf("(medians of %d alternated pairs; goals: read >= 1.0 in either order, compact write >= 1.2)\n", pairs);
  return 0;
}
