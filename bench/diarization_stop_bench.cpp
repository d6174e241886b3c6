// The end of a diarized meeting: the streaming diarizer's stop once a meeting's audio went in
// as the live service sends it (50-ms blocks), with the last, unfinished block held; once with
// the worker caught up, once with the worker in the run of the block just completed. Its
// anchor is the diarizer run directly over that same held audio, with the stream's threads:
// the work a stop cannot avoid. The best and the worst of the runs are given: on a busy
// machine the worst is the one a user meets. Both run on two generated models: the diarizer tests'
// small one, and one with the real model's tensor names and shapes and about its size
// (seventeen feed-forward layers of 512 -> 2048 -> 512 over the cache, FIFO and block frames,
// 143 MB). The closing lines give each stop in seconds and its ratio to the anchor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "diarization/diarization_stream.hpp"
#include "diarization/sortformer.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "support/diarization_model.hpp"

namespace {

namespace fs = std::filesystem;
namespace dz = kelvra::diarization;

// Three whole blocks and 5 s more: the stop has those 5 s left to diarize.
constexpr std::size_t kWholeBlocks = 3;
constexpr std::size_t kHeldSamples = 5 * 16000;
constexpr std::size_t kServiceBlock = 800;  // 50 ms, the live service's cycle

// A model with the real one's inputs and outputs, sized like it: the block's every 8th
// feature frame made into 512-wide embeddings, then the cache, FIFO and block frames through
// residual feed-forward layers to four speaker activities.
constexpr const char* kSizedModelScript = R"PY(
import sys
import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto as TP
rng = np.random.default_rng(7)
LAYERS = 17
inits = [numpy_helper.from_array(a, n) for a, n in [
  (np.array([0], np.int64), "s0"), (np.array([2**62], np.int64), "s1"), (np.array([1], np.int64), "ax"),
  (np.array([8], np.int64), "st"), ((rng.standard_normal((128, 512)) * 0.02).astype(np.float32), "W_in"),
  ((rng.standard_normal((512, 4)) * 0.02).astype(np.float32), "W_out")]]
nodes = [
  helper.make_node("Slice", ["chunk", "s0", "s1", "ax", "st"], ["sub"]),
  helper.make_node("MatMul", ["sub", "W_in"], ["chunk_pre_encode_embs"]),
  helper.make_node("Concat", ["spkcache", "fifo", "chunk_pre_encode_embs"], ["h0"], axis=1),
]
for k in range(LAYERS):
  up = (rng.standard_normal((512, 2048)) * 0.02).astype(np.float32)
  down = (rng.standard_normal((2048, 512)) * 0.02).astype(np.float32)
  inits += [numpy_helper.from_array(up, f"up{k}"), numpy_helper.from_array(down, f"down{k}")]
  nodes += [
    helper.make_node("MatMul", [f"h{k}", f"up{k}"], [f"u{k}"]),
    helper.make_node("Relu", [f"u{k}"], [f"r{k}"]),
    helper.make_node("MatMul", [f"r{k}", f"down{k}"], [f"d{k}"]),
    helper.make_node("Add", [f"h{k}", f"d{k}"], [f"h{k + 1}"]),
  ]
nodes += [
  helper.make_node("MatMul", [f"h{LAYERS}", "W_out"], ["logit"]),
  helper.make_node("Sigmoid", ["logit"], ["spkcache_fifo_chunk_preds"]),
]
f = lambda n, d: helper.make_tensor_value_info(n, TP.FLOAT, d)
i = lambda n: helper.make_tensor_value_info(n, TP.INT64, [1])
g = helper.make_graph(nodes, "sized_sortformer",
  [f("chunk", [1, "T", 128]), i("chunk_lengths"), f("spkcache", [1, "N", 512]), i("spkcache_lengths"),
   f("fifo", [1, "M", 512]), i("fifo_lengths")],
  [f("spkcache_fifo_chunk_preds", [1, "P", 4]), f("chunk_pre_encode_embs", [1, "C", 512])], initializer=inits)
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
m.ir_version = 8
onnx.checker.check_model(m)
onnx.save(m, sys.argv[1])
)PY";

struct Folder {
  fs::path path;
  Folder() {
    std::string name = (fs::temp_directory_path() / "kelvra-diar-stop-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path = name;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The tests' interpreter when the build found one, else Debian's (python3-onnx).
std::optional<fs::path> write_model(const Folder& folder, const std::string& name, const std::optional<std::string>& script) {
  if (folder.path.empty() || !script) return std::nullopt;
  const std::string python = std::string(KELVRA_BENCH_ONNX_PYTHON).empty() ? "/usr/bin/python3" : KELVRA_BENCH_ONNX_PYTHON;
  return kelvra::testing::write_onnx_model(folder.path, python, name, *script);
}

// Two voices taking turns every 3 s over a little noise.
const std::vector<float>& meeting_audio() {
  static const std::vector<float> x = [] {
    std::vector<float> v(kWholeBlocks * dz::kStreamChunkSamples + kHeldSamples);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0F, 0.02F);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float t = static_cast<float>(i) / 16000.0F;
      const float pitch = (static_cast<std::size_t>(t / 3.0F) % 2 == 0) ? 140.0F : 230.0F;
      v[i] = 0.3F * std::sin(2.0F * 3.14159265F * pitch * t) + noise(rng);
    }
    return v;
  }();
  return x;
}

// The model's diarizer, counting the blocks it has worked through.
struct CountingDiarizer : dz::Diarizer {
  std::unique_ptr<dz::Diarizer> inner;
  std::shared_ptr<std::atomic<std::size_t>> done;
  kelvra::core::Result<std::vector<kelvra::records::SpeakerSegment>> process_chunk(std::span<const float> samples,
                                                                                 std::uint32_t rate) override {
    auto found = inner->process_chunk(samples, rate);
    ++*done;
    return found;
  }
  std::vector<dz::SpeakerSimilarityPair> speaker_similarity_pairs() const override {
    return inner->speaker_similarity_pairs();
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One meeting's end: the audio in as the service sends it, then the stop, timed. Caught up:
// the worker has finished the whole blocks and holds the last 5 s. In a block: the stop comes
// as the last whole block is complete, so the worker is in its run.
double timed_stop(const fs::path& model, const fs::path& output, bool caught_up) {
  auto done = std::make_shared<std::atomic<std::size_t>>(0);
  auto started = dz::DiarizationStream::start_with(
      nullptr,
      [model, done]() -> kelvra::core::Result<std::unique_ptr<dz::Diarizer>> {
        auto opened = dz::open_diarizer(model, {}, dz::stream_threads());
        if (!opened) return std::unexpected(opened.error());
        auto counting = std::make_unique<CountingDiarizer>();
        counting->inner = std::move(*opened);
        counting->done = done;
        return std::unique_ptr<dz::Diarizer>(std::move(counting));
      },
      output);
  if (!started) return 0;
  auto& stream = **started;
  const auto& x = meeting_audio();
  const std::size_t fed = caught_up ? x.size() : kWholeBlocks * dz::kStreamChunkSamples;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (std::size_t at = 0; at < fed; at += kServiceBlock) {
    // The blocks before the last reach a worker that kept up with them.
    if (!caught_up && at == (kWholeBlocks - 1) * dz::kStreamChunkSamples) {
      while (done->load() < kWholeBlocks - 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto end = x.begin() + static_cast<std::ptrdiff_t>(std::min(fed, at + kServiceBlock));
    (void)stream.push_audio(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(at), end));
  }
  if (caught_up) {
    while (done->load() < kWholeBlocks && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last blocks reach the worker
  } else {
    (void)stream.push_audio(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(fed), x.end()));
  }
  const auto start = std::chrono::steady_clock::now();
  stream.stop();
  return seconds_since(start);
}

// The anchor: the diarizer itself, with the stream's threads, over the same audio, the held
// part timed.
double timed_anchor(const fs::path& model) {
  auto diarizer = dz::open_diarizer(model, {}, dz::stream_threads());
  if (!diarizer) return 0;
  const std::span<const float> x(meeting_audio());
  for (std::size_t k = 0; k < kWholeBlocks; ++k)
    (void)(*diarizer)->process_chunk(x.subspan(k * dz::kStreamChunkSamples, dz::kStreamChunkSamples), 16000);
  const auto start = std::chrono::steady_clock::now();
  (void)(*diarizer)->process_chunk(x.subspan(kWholeBlocks * dz::kStreamChunkSamples), 16000);
  return seconds_since(start);
}

struct Figures {
  const char* name;
  std::optional<fs::path> model;
  double caught_up = 0, caught_up_worst = 0;
  double in_block = 0, in_block_worst = 0;
  double anchor = 0;
};
Folder g_folder;
Figures g_models[2] = {{"small test model", std::nullopt}, {"real-sized model", std::nullopt}};

void keep_best(double& slot, double seconds) {
  if (seconds > 0 && (slot == 0 || seconds < slot)) slot = seconds;
}
void keep_worst(double& slot, double seconds) { slot = std::max(slot, seconds); }

// Arguments: the model (0 small, 1 real-sized), then 1 for the stop of a caught-up worker.
void BM_Stop(benchmark::State& state) {
  Figures& f = g_models[state.range(0)];
  const bool caught_up = state.range(1) == 1;
  if (!f.model) {
    state.SkipWithError("no model");
    return;
  }
  for (auto _ : state) {
    const double s = timed_stop(*f.model, g_folder.path / "segments.jsonl", caught_up);
    state.SetIterationTime(s);
    keep_best(caught_up ? f.caught_up : f.in_block, s);
    keep_worst(caught_up ? f.caught_up_worst : f.in_block_worst, s);
  }
}
BENCHMARK(BM_Stop)->ArgsProduct({{0, 1}, {1, 0}})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Anchor(benchmark::State& state) {
  Figures& f = g_models[state.range(0)];
  if (!f.model) {
    state.SkipWithError("no model");
    return;
  }
  for (auto _ : state) {
    const double s = timed_anchor(*f.model);
    state.SetIterationTime(s);
    keep_best(f.anchor, s);
  }
}
BENCHMARK(BM_Anchor)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto runtime = kelvra::onnx_runtime::init_onnx_runtime_among(
      {kelvra::onnx_runtime::RuntimeCandidate{fs::path(KELVRA_BENCH_ORT_LIBRARY), false}});
  if (!runtime) {
    std::fprintf(stderr, "ONNX Runtime: %s\n", runtime.error().display().c_str());
    return 1;
  }
  g_models[0].model =
      write_model(g_folder, "small.onnx", kelvra::testing::diarizer_test_model_script(KELVRA_SOURCE_DIR));
  g_models[1].model = write_model(g_folder, "sized.onnx", std::string(kSizedModelScript));
  if (!kelvra::bench::run_quietly(argc, argv)) return 1;
  for (const auto& f : g_models) {
    if (f.anchor <= 0) continue;
    std::printf("diarized stop, %s: caught up %.2f s (worst %.2f), in a block %.2f s (worst %.2f); "
                "stop / diarizer over the held audio: %.2f and %.2f (the budget: %.1f s)\n",
                f.name, f.caught_up, f.caught_up_worst, f.in_block, f.in_block_worst, f.caught_up / f.anchor,
                f.in_block / f.anchor, std::chrono::duration<double>(dz::kStopBudget).count());
  }
  return 0;
}
