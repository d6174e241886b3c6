// Reading and writing a list of 1,000 records of 12 fields with the record framework, next
// to the general-purpose library's own parse and dump of the same text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace

BENCHMARK_MAIN();
