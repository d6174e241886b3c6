#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "onnx_runtime/onnx_runtime.hpp"
#include "models/turn_detector_download.hpp"
#include "recognizers/turn_detector.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"
#include "tiny_tokenizer.hpp"

namespace kelvra::recognizers {
namespace {
namespace fs = std::filesystem;

// A classifier made at test time: logits = [number of tokens, sum of the token ids], so the
// answer shows that both inputs arrive, each in its place.
constexpr const char* kMakeModel = R"(import sys
import onnx
from onnx import helper, TensorProto
ids = helper.make_tensor_value_info('input_ids', TensorProto.INT64, [1, 'n'])
mask = helper.make_tensor_value_info('attention_mask', TensorProto.INT64, [1, 'n'])
out = helper.make_tensor_value_info('logits', TensorProto.FLOAT, [1, 2])
nodes = [helper.make_node('Cast', ['attention_mask'], ['mf'], to=TensorProto.FLOAT),
         helper.make_node('Cast', ['input_ids'], ['idf'], to=TensorProto.FLOAT),
         helper.make_node('ReduceSum', ['mf'], ['ms'], keepdims=1),
         helper.make_node('ReduceSum', ['idf'], ['is'], keepdims=1),
         helper.make_node('Concat', ['ms', 'is'], ['logits'], axis=1)]
m = helper.make_model(helper.make_graph(nodes, 'tiny', [ids, mask], [out]),
                      opset_imports=[helper.make_opsetid('', 13)])
m.ir_version = 8
onnx.save(m, sys.argv[1])
)";

TEST(TurnDetectorOnOnnxRuntime, ATinyClassifierRunsThroughTheRealSession) {
  const std::string python = KELVRA_TEST_ONNX_PYTHON;
  ASSERT_FALSE(python.empty()) << "no python3 with the onnx module was found when the build was configured";
  auto ready = onnx_runtime::init_onnx_runtime_from(KELVRA_TEST_ORT_LIBRARY);
  ASSERT_TRUE(ready.has_value()) << ready.error().display();

  testing::TempDataRoot root;
  fs::create_directories(turn_detector_dir());
  const fs::path script = root.root() / "make_model.py";
  std::ofstream(script) << kMakeModel;
  const std::string cmd = "'" + python + "' '" + script.string() + "' '" + (turn_detector_dir() / "model_quant.onnx").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ofstream(turn_detector_dir() / "tokenizer.json") << testing::tiny_tokenizer().dump();

  testing::RecordingEventSink sink;
  models::TurnDetectorSetup setup;
  setup.hub = "http://127.0.0.1:9";  // nothing may be fetched: both files are there
  auto detector = models::download_turn_detector_model(sink, setup);
  ASSERT_TRUE(detector.has_value()) << detector.error().display();
  EXPECT_TRUE(sink.events().empty());

  // [CLS] hello world [SEP]: ids 0 24 29 1 → logits (4, 54): the end, all but certain.
  auto finished = (*detector)->predict("hello world");
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_TRUE(finished->first);
  EXPECT_GT(finished->second, 0.999F);
  // [CLS] [SEP]: logits (2, 1): not the end, e / (e + 1).
  auto empty = (*detector)->predict("");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_FALSE(empty->first);
  EXPECT_NEAR(empty->second, 0.7311F, 1e-3);
}

}  // namespace
}  // namespace kelvra::recognizers
