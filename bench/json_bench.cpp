// Reading and writing a list of 1,000 records of 12 fields with the record framework, next
// to the general-purpose library's own parse and dump of the same text, and to the anchors:
// simdjson's On-Demand reader filling the same records (every field read, so every byte is
// validated) and RapidJSON's Writer writing them compactly, on the program's allocator
// (bench/CMakeLists.txt). The closing lines give the
// record reader's and the compact writer's speed as a fraction of the anchors': the median
// of alternated pairs of timed batches (--pairs=N, 9 by default).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

namespace {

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

template <>
struct kelvra::json::Describe<Item> {
  static constexpr std::string_view name = "Item";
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

std::vector<Item> make_items() {
  std::vector<Item> items;
  items.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    Item it;
    it.id = "3f2c9a1e-0b7d-4c2e-9a55-" + std::to_string(100000000000 + i);
    it.title = "Meeting notes \"weekly\" number " + std::to_string(i);
    if (i % 3 != 0) it.note = "line one\nline two with some more words, " + std::to_string(i * 7);
    it.created = 1700000000000 + i * 1234;
    it.size = static_cast<std::uint32_t>(i * 4096);
    it.duration = i * 1.37 + 0.001;
    it.score = static_cast<float>(i) / 7.0f;
    it.done = i % 2 == 0;
    it.starred = i % 5 == 0;
    if (i % 4 != 0) it.rank = -i;
    it.path = "/home/user/.local/share/app/recordings/2024-05-0" + std::to_string(i % 9) + "/rec.wav";
    if (i % 2 != 0) it.ratio = 1.0 / (i + 1);
    items.push_back(std::move(it));
  }
  return items;
}

const std::vector<Item>& items() {
  static const std::vector<Item> v = make_items();
  return v;
}

const std::string& compact_text() {
  static const std::string text = json::to_compact(items());
  return text;
}

void BM_RecordsFromText(benchmark::State& state) {
  const std::string& text = compact_text();
  for (auto _ : state) {
    auto r = json::from_text<std::vector<Item>>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordsFromText);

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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_RecordsToPretty);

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
  const auto value = nlohmann::json::parse(compact_text());
  for (auto _ : state) {
    auto s = value.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_NlohmannDump);

// The anchor reader: the same records from the same text with simdjson On-Demand, each field
// found by name as the record framework does; false on any error.
bool simdjson_items(simdjson::ondemand::parser& parser, const simdjson::padded_string& text, std::vector<Item>& out) {
  out.clear();
  simdjson::ondemand::document doc;
  if (parser.iterate(text).get(doc) != simdjson::SUCCESS) return false;
  simdjson::ondemand::array array;
  if (doc.get_array().get(array) != simdjson::SUCCESS) return false;
  for (auto element : array) {
    simdjson::ondemand::object o;
    if (element.get_object().get(o) != simdjson::SUCCESS) return false;
    Item it;
    for (auto field : o) {
      std::string_view key;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
      auto v = field.value();
      std::string_view text_value;
      if (key == "id" || key == "title" || key == "path" || key == "note") {
        if (key == "note" && v.is_null()) continue;
        if (v.get_string().get(text_value) != simdjson::SUCCESS) return false;
        std::string& slot = key == "id" ? it.id : key == "title" ? it.title : key == "path" ? it.path : it.note.emplace();
        slot.assign(text_value);
      } else if (key == "created") {
        if (v.get_int64().get(it.created) != simdjson::SUCCESS) return false;
      } else if (key == "size") {
        std::uint64_t n = 0;
        if (v.get_uint64().get(n) != simdjson::SUCCESS || n > UINT32_MAX) return false;
        it.size = static_cast<std::uint32_t>(n);
      } else if (key == "duration") {
        if (v.get_double().get(it.duration) != simdjson::SUCCESS) return false;
      } else if (key == "score") {
        double d = 0;
        if (v.get_double().get(d) != simdjson::SUCCESS) return false;
        it.score = static_cast<float>(d);
      } else if (key == "done" || key == "starred") {
        bool b = false;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        (key == "done" ? it.done : it.starred) = b;
      } else if (key == "rank") {
        if (v.is_null()) continue;
        std::int64_t n = 0;
        if (v.get_int64().get(n) != simdjson::SUCCESS || n < INT32_MIN || n > INT32_MAX) return false;
        it.rank = static_cast<std::int32_t>(n);
      } else if (key == "ratio") {
        if (v.is_null()) continue;
        double d = 0;
        if (v.get_double().get(d) != simdjson::SUCCESS) return false;
        it.ratio = d;
      } else {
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
  auto text = [&](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  w.StartArray();
  for (const Item& it : items) {
    w.StartObject();
    w.Key("id");
    text(it.id);
    w.Key("title");
    text(it.title);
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
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_SimdjsonOnDemandRecords(benchmark::State& state) {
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

void BM_RapidjsonWriterRecords(benchmark::State& state) {
  for (auto _ : state) {
    auto s = rapidjson_items(items());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compact_text().size()));
}
BENCHMARK(BM_RapidjsonWriterRecords);

// Seconds of a batch of `times` calls of fn.
template <class Fn>
double batch_seconds(int times, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of `pairs` ratios anchor time / our time, the two batches of each pair in
// alternating order.
template <class Ours, class Anchor>
double paired_ratio(int pairs, Ours&& ours, Anchor&& anchor) {
  constexpr int kBatch = 200;
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = batch_seconds(kBatch, ours);
      b = batch_seconds(kBatch, anchor);
    } else {
      b = batch_seconds(kBatch, anchor);
      a = batch_seconds(kBatch, ours);
    }
    if (a > 0) ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = kelvra::bench::take_pairs_option(argc, argv, 9);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string& text = compact_text();
  const simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  std::vector<Item> anchor_items;
  if (!simdjson_items(parser, padded, anchor_items) || anchor_items.size() != items().size()) {
    std::fprintf(stderr, "simdjson did not read the records\n");
    return 1;
  }
  const double read = paired_ratio(
      pairs,
      [&] {
        auto r = json::from_text<std::vector<Item>>(text);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        simdjson_items(parser, padded, anchor_items);
        benchmark::DoNotOptimize(anchor_items);
      });
  const double write = paired_ratio(
      pairs,
      [&] {
        auto s = json::to_compact(items());
        benchmark::DoNotOptimize(s);
      },
      [&] {
        auto s = rapidjson_items(items());
        benchmark::DoNotOptimize(s);
      });
  std::printf("record read speed / simdjson On-Demand speed, 1,000 records: %.3f (median of %d alternated pairs; "
              "goal >= 0.8)\n",
              read, pairs);
  std::printf("compact write speed / RapidJSON Writer speed, 1,000 records: %.3f (median of %d alternated pairs; "
              "goal >= 1.2)\n",
              write, pairs);
  return 0;
}
