// The diarizer through the real ONNX Runtime, loaded from beside the program where the build
// puts it, with a small model written at test time that has the real model's tensor names and
// shapes, over two voices made by the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "diarization/diarizer.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "diarization/sortformer.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::diarization {
namespace {
namespace fs = std::filesystem;

// Embeddings: every 8th feature frame, scaled into the first 128 of 512 values. Activities:
// the cache, FIFO and block embeddings together, through a fixed projection that weighs low
// against high mel bands (speaker 0 and 1) and gives speakers 2 and 3 nothing, gated by
// loudness so that silence is nobody.
constexpr const char* kModelScript = R"PY(
import sys
import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto as TP
W = np.zeros((128, 512), np.float32)
for i in range(128): W[i, i] = 0.1
P = np.zeros((512, 4), np.float32)
P[10:40, 0] = 1.0; P[60:100, 0] = -0.75
P[10:40, 1] = -1.0; P[60:100, 1] = 0.75
B = np.array([0.0, 0.0, -20.0, -20.0], np.float32)
G = np.zeros((512, 1), np.float32); G[0:128, 0] = 0.1
nodes = [
  helper.make_node("Slice", ["chunk", "s0", "s1", "ax", "st"], ["sub"]),
  helper.make_node("Add", ["sub", "shift"], ["pos"]),
  helper.make_node("MatMul", ["pos", "W"], ["chunk_pre_encode_embs"]),
  helper.make_node("Concat", ["spkcache", "fifo", "chunk_pre_encode_embs"], ["all"], axis=1),
  helper.make_node("MatMul", ["all", "P"], ["lin"]),
  helper.make_node("MatMul", ["all", "G"], ["loud"]),
  helper.make_node("Sub", ["loud", "gate"], ["loud_c"]),
  helper.make_node("Sigmoid", ["loud_c"], ["speech"]),
  helper.make_node("Add", ["lin", "B"], ["logit"]),
  helper.make_node("Sigmoid", ["logit"], ["who"]),
  helper.make_node("Mul", ["who", "speech"], ["spkcache_fifo_chunk_preds"]),
]
inits = [numpy_helper.from_array(a, n) for a, n in [
  (np.array([0], np.int64), "s0"), (np.array([2**62], np.int64), "s1"), (np.array([1], np.int64), "ax"),
  (np.array([8], np.int64), "st"), (np.array([16.635532], np.float32), "shift"), (W, "W"), (P, "P"), (B, "B"),
  (G, "G"), (np.array([6.0], np.float32), "gate")]]
f = lambda n, d: helper.make_tensor_value_info(n, TP.FLOAT, d)
i = lambda n: helper.make_tensor_value_info(n, TP.INT64, [1])
g = helper.make_graph(nodes, "tiny_sortformer",
  [f("chunk", [1, "T", 128]), i("chunk_lengths"), f("spkcache", [1, "N", 512]), i("spkcache_lengths"),
   f("fifo", [1, "M", 512]), i("fifo_lengths")],
  [f("spkcache_fifo_chunk_preds", [1, "P", 4]), f("chunk_pre_encode_embs", [1, "C", 512])], initializer=inits)
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
m.ir_version = 8
onnx.checker.check_model(m)
onnx.save(m, sys.argv[1])
)PY";

std::vector<float> read_pcm16(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> out;
  std::int16_t s = 0;
  while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(static_cast<float>(s) / 32768.0F);
  return out;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

class DiarizerOnRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy the build put beside the program (the build folder holds the executable).
    const fs::path beside_program = fs::path(KELVRA_TEST_PROGRAM_DIR) / "libonnxruntime.so.1";
    ASSERT_TRUE(fs::exists(beside_program)) << beside_program;
    auto ok = onnx_runtime::init_onnx_runtime_among({onnx_runtime::RuntimeCandidate{beside_program, false}});
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    const std::string python = KELVRA_TEST_ONNX_PYTHON;
    ASSERT_FALSE(python.empty()) << "no python3 with the onnx module was found when the build was configured";
    std::ofstream(dir.path() / "make.py") << kModelScript;
    model = dir.path() / std::string("diar_streaming_sortformer_4spk-v2.1.onnx");
    ASSERT_EQ(run("'" + python + "' '" + (dir.path() / "make.py").string() + "' '" + model.string() + "'"), 0);
  }
  testing::TempDir dir;
  fs::path model;
};

TEST_F(DiarizerOnRuntime, SeveralBlocksRunThroughTheRealSession) {
  auto d = SortformerDiarizer::open(model, {});
  ASSERT_TRUE(d.has_value()) << d.error().display();
  std::vector<float> tone(158720);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3F * std::sin(static_cast<float>(i) * 0.05F);
  for (int block = 0; block < 4; ++block) {
    auto segs = (*d)->process_chunk(tone, 16000);
    ASSERT_TRUE(segs.has_value()) << "block " << block << ": " << segs.error().display();
  }
  EXPECT_EQ((*d)->spkcache().rows, 188u);
  EXPECT_EQ((*d)->fifo().rows, 4u);
  EXPECT_EQ((*d)->hops_processed(), 4u * 992u);
  // A short last block and an empty one go through too.
  ASSERT_TRUE((*d)->process_chunk(std::vector<float>(1000, 0.0F), 16000).has_value());
  ASSERT_TRUE((*d)->process_chunk({}, 16000).has_value());
}

// An interrupted diarizer (a stop that ran out of time) runs no more blocks: each ends at once
// with the runtime's error, and its state stays as it was.
TEST_F(DiarizerOnRuntime, AnInterruptedDiarizerRunsNoMoreBlocks) {
  auto d = SortformerDiarizer::open(model, {}, 2);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  const std::vector<float> tone(158720, 0.1F);
  ASSERT_TRUE((*d)->process_chunk(tone, 16000).has_value());
  (*d)->interrupt();
  auto after = (*d)->process_chunk(tone, 16000);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().display().find("terminate"), std::string::npos) << after.error().display();
  EXPECT_EQ((*d)->hops_processed(), 992u);
}

// Whole models this runtime refuses: a format version from the future, an operator it has not.
constexpr const char* kRefusedScript = R"PY(
import sys
import onnx
from onnx import helper
m = onnx.load(sys.argv[1])
if sys.argv[3] == "ir":
    m.ir_version = 99
else:
    m.graph.node.append(helper.make_node("Frobnicate", ["chunk"], ["frob"], domain="com.example.none"))
    m.opset_import.append(helper.make_opsetid("com.example.none", 1))
onnx.save(m, sys.argv[2])
)PY";

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t set_aside(const fs::path& folder) {
  std::size_t moved = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    moved += e.path().filename().string().starts_with("diar_streaming_sortformer_4spk-v2.1.onnx.corrupted.");
  }
  return moved;
}

TEST_F(DiarizerOnRuntime, OnlyADamagedModelIsMovedAsideForTheNextFetch) {
  const std::string whole = file_bytes(model);
  EXPECT_EQ(model_file_damage(model), std::nullopt);
  struct Case {
    const char* name;
    std::string bytes;  // empty with `refused`: written by the script
    const char* refused = nullptr;
  };
  const Case cases[] = {
      {"text", "not a model"},
      {"empty", ""},
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"cut by one byte", whole.substr(0, whole.size() - 1)},
      {"future format version", "", "ir"},
      {"unknown operator", "", "op"},
  };
  std::ofstream(dir.path() / "refuse.py") << kRefusedScript;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / "models" / c.name;
    const fs::path path = folder / "diar_streaming_sortformer_4spk-v2.1.onnx";
    fs::create_directories(folder);
    if (c.refused) {
      ASSERT_EQ(run("'" + std::string(KELVRA_TEST_ONNX_PYTHON) + "' '" + (dir.path() / "refuse.py").string() + "' '" +
                    model.string() + "' '" + path.string() + "' " + c.refused),
                0);
      EXPECT_EQ(model_file_damage(path), std::nullopt);
    } else {
      std::ofstream(path, std::ios::binary) << c.bytes;
      EXPECT_NE(model_file_damage(path), std::nullopt);
    }
    auto d = open_diarizer(path);
    ASSERT_FALSE(d.has_value());
    const std::string text = d.error().display();
    if (c.refused) {
      EXPECT_TRUE(fs::exists(path)) << "a whole model is kept";
      EXPECT_EQ(set_aside(folder), 0u);
      EXPECT_NE(text.find("is a whole file that this ONNX Runtime refuses; it was kept"), std::string::npos) << text;
    } else {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(set_aside(folder), 1u);
      EXPECT_NE(text.find("is damaged ("), std::string::npos) << text;
    }
  }
}

TEST_F(DiarizerOnRuntime, TwoVoicesGoThroughTheWholeStreamingPath) {
  // Festival's voice and the same voice a fifth higher, alternating, with pauses.
  const char* lines[] = {"the meeting starts at ten thirty in the large room", "we should look at the numbers first",
                         "the report is almost ready and will be sent today", "thank you that sounds good to me",
                         "let us meet again next week at the same time", "i will bring the new plan with me"};
  std::string parts;
  int n = 0;
  for (const char* line : lines) {
    const fs::path raw = dir.path() / ("raw" + std::to_string(n) + ".wav");
    const fs::path part = dir.path() / ("part" + std::to_string(n) + ".wav");
    ASSERT_EQ(run("echo '" + std::string(line) + "' | text2wave -eval '(voice_cmu_us_slt_arctic_hts)' -o '" +
                  raw.string() + "' 2>/dev/null"),
              0);
    const std::string effect = n % 2 == 1 ? " pitch 700" : "";
    ASSERT_EQ(run("sox -D '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + part.string() + "'" + effect + " pad 0 0.8"),
              0);
    parts += " '" + part.string() + "'";
    ++n;
  }
  const fs::path all = dir.path() / "all.raw";
  ASSERT_EQ(run("sox -D" + parts + " -t raw -e signed -b 16 -r 16000 -c 1 '" + all.string() + "'"), 0);
  const auto audio = read_pcm16(all);
  ASSERT_GT(audio.size(), 16000u * 15);

  auto d = open_diarizer(model);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  constexpr std::size_t kBlock = 158720;
  std::vector<std::vector<records::SpeakerSegment>> blocks;
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    std::vector<float> block(kBlock, 0.0F);  // the last one padded with zeros
    std::copy(audio.begin() + static_cast<long>(at),
              audio.begin() + static_cast<long>(std::min(audio.size(), at + kBlock)), block.begin());
    auto segs = (*d)->process_chunk(block, 16000);
    ASSERT_TRUE(segs.has_value()) << segs.error().display();
    blocks.push_back(std::move(*segs));
  }
  std::vector<records::SpeakerSegment> all_segments;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const float origin = static_cast<float>(b * (kBlock / 160)) * 0.01F;
    std::map<std::uint64_t, float> last_end;
    for (const auto& s : blocks[b]) {
      EXPECT_GE(s.start, origin);
      EXPECT_GE(s.end - s.start, 0.511F - 1e-6F);
      EXPECT_LT(s.speaker_id, 4u);
      // Within a block one speaker's turns never overlap.
      if (auto it = last_end.find(s.speaker_id); it != last_end.end()) {
        EXPECT_GT(s.start, it->second);
      }
      last_end[s.speaker_id] = s.end;
    }
    all_segments.insert(all_segments.end(), blocks[b].begin(), blocks[b].end());
  }
  ASSERT_FALSE(all_segments.empty());
  std::map<std::uint64_t, float> last_end;
  for (std::size_t i = 0; i < all_segments.size(); ++i) {
    const auto& s = all_segments[i];
    if (i > 0) {
      EXPECT_GE(s.start, all_segments[i - 1].start) << "segments in time order";
    }
    // Across a block boundary a turn may run on by at most its end padding past the next
    // block's origin (the alignment merges such turns); never more.
    if (auto it = last_end.find(s.speaker_id); it != last_end.end()) {
      EXPECT_GT(s.start, it->second - 0.16F);
    }
    last_end[s.speaker_id] = s.end;
  }
  std::map<std::uint64_t, int> per_speaker;
  for (const auto& s : all_segments) ++per_speaker[s.speaker_id];
  for (auto [speaker, count] : per_speaker) std::cout << "speaker " << speaker << ": " << count << " turns\n";
  EXPECT_EQ(per_speaker.count(2) + per_speaker.count(3), 0u);
  (void)(*d)->speaker_similarity_pairs();
}

}  // namespace
}  // namespace kelvra::diarization
