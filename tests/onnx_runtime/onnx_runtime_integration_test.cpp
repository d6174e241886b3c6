/*
 * Runs real models through the ONNX Runtime wrapper and checks where the library is looked for and
 * which copies are accepted. The OnnxRuntime fixture loads the library named by the build; the
 * sessions made after that take named tensors and give back flat float vectors in the order of the
 * output names asked for. The search tests work on candidate paths and files and need no session.
 * Whether the runtime is loaded is state of the whole process, so the check for a missing library
 * is skipped when an earlier test has already loaded it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "onnx_runtime/onnx_runtime.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::onnx_runtime {
namespace {
namespace fs = std::filesystem;

// The highest speech probability Silero VAD v4 gives over 512-sample windows of the audio.
float peak_speech(Session& vad, const std::vector<float>& audio) {
  // The recurrent state of the model, 2 x 1 x 64 = 128 floats each. It starts at zero for every
  // audio and is carried from window to window, so the windows must run in order.
  std::vector<float> h(2 * 64, 0.0F), c(2 * 64, 0.0F);
  float peak = 0;
  // Only whole windows are run. 16000 samples give 31 windows, or 15872 samples, and the last 128
  // are left out; audio shorter than one window gives 0.
  for (size_t at = 0; at + 512 <= audio.size(); at += 512) {
    std::vector<std::pair<std::string, Tensor>> in;
    in.emplace_back("input", Tensor{std::vector<float>(audio.begin() + static_cast<long>(at),
                                                       audio.begin() + static_cast<long>(at + 512)), {1, 512}});
    // An empty shape makes the sample rate a scalar.
    in.emplace_back("sr", Tensor{std::vector<std::int64_t>{16000}, {}});
    in.emplace_back("h", Tensor{h, {2, 1, 64}});
    in.emplace_back("c", Tensor{c, {2, 1, 64}});
    auto out = vad.run(in, {"output", "hn", "cn"});
    EXPECT_TRUE(out.has_value()) << out.error().display();
    // The failure is already recorded by the line above; the return keeps the loop from reading a
    // result that is not there.
    if (!out) return -1;
    peak = std::max(peak, (*out)[0][0]);
    // Entries 1 and 2 are "hn" and "cn", by the order of names in the call, and become the "h" and
    // "c" of the next window.
    h = (*out)[1];
    c = (*out)[2];
  }
  return peak;
}

// Reads headerless 16-bit samples in the byte order of the machine and scales them to -1 up to
// just under 1: 16384 becomes 0.5. A single byte left at the end is dropped, and a file that
// cannot be opened gives an empty vector.
std::vector<float> read_s16(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> out;
  std::int16_t s = 0;
  while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(static_cast<float>(s) / 32768.0F);
  return out;
}

class OnnxRuntime : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so loading must also succeed when the runtime is already
  // up in this process.
  void SetUp() override {
    auto ok = init_onnx_runtime_from(KELVRA_TEST_ORT_LIBRARY);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  }
  testing::TempDir dir;
};

TEST_F(OnnxRuntime, SileroVadTellsSpeechFromSilence) {
  const fs::path raw = dir.path() / "speech.raw";
  // The sox options match what read_s16 and the model expect: 16 kHz, one channel, signed 16 bit,
  // no header. -D turns dithering off, which would add random noise to the samples.
  const std::string cmd = "espeak-ng -v en-us -s 160 --stdout 'the meeting starts at ten thirty' | sox -D -t wav - -t raw -r 16000 -c 1 -b 16 -e signed " +
                          raw.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto session = create_session(KELVRA_TEST_SILERO_MODEL, SessionOptions{false, 1});
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_GT(peak_speech(**session, read_s16(raw)), 0.8F);
  EXPECT_LT(peak_speech(**session, std::vector<float>(16000, 0.0F)), 0.2F);
}

TEST_F(OnnxRuntime, RunsAModelMadeAtTestTimeWithInt64Inputs) {
  // logits = [sum(mask), sum(ids)] as floats: shows both inputs arrive in order.
  const fs::path model = dir.path() / "tiny.onnx";
  // Both inputs are cast to float and summed to shape [1, 1], then joined along axis 1 to [1, 2]
  // with the mask first.
  const std::string script =
      "import onnx, sys\n"
      "from onnx import helper, TensorProto\n"
      "ids = helper.make_tensor_value_info('input_ids', TensorProto.INT64, [1, 'n'])\n"
      "mask = helper.make_tensor_value_info('attention_mask', TensorProto.INT64, [1, 'n'])\n"
      "out = helper.make_tensor_value_info('logits', TensorProto.FLOAT, [1, 2])\n"
      "nodes = [helper.make_node('ReduceSum', ['attention_mask'], ['m'], keepdims=1, axes=[1]) if False else\n"
      "         helper.make_node('Cast', ['attention_mask'], ['mf'], to=TensorProto.FLOAT),\n"
      "         helper.make_node('Cast', ['input_ids'], ['idf'], to=TensorProto.FLOAT),\n"
      "         helper.make_node('ReduceSum', ['mf'], ['ms'], keepdims=1),\n"
      "         helper.make_node('ReduceSum', ['idf'], ['is'], keepdims=1),\n"
      "         helper.make_node('Concat', ['ms', 'is'], ['logits'], axis=1)]\n"
      "g = helper.make_graph(nodes, 'tiny', [ids, mask], [out])\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 13)])\n"
      "m.ir_version = 8\n"
      "onnx.save(m, sys.argv[1])\n";
  const fs::path py = dir.path() / "make.py";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before Python reads it.
  std::ofstream(py) << script;
  const std::string python = KELVRA_TEST_ONNX_PYTHON;
  ASSERT_FALSE(python.empty()) << "no python3 with the onnx module was found when the build was configured";
  ASSERT_EQ(std::system(("'" + python + "' '" + py.string() + "' '" + model.string() + "'").c_str()), 0);
  auto session = create_session(model, SessionOptions{true, 1});
  ASSERT_TRUE(session.has_value()) << session.error().display();
  std::vector<std::pair<std::string, Tensor>> in;
  in.emplace_back("input_ids", Tensor{std::vector<std::int64_t>{5, 7, 9}, {1, 3}});
  in.emplace_back("attention_mask", Tensor{std::vector<std::int64_t>{1, 1, 0}, {1, 3}});
  auto out = (*session)->run(in, {"logits"});
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // The mask 1 + 1 + 0 gives 2 and the ids 5 + 7 + 9 give 21. Swapped inputs would give 21 and 2.
  EXPECT_EQ((*out)[0], (std::vector<float>{2.0F, 21.0F}));
}

TEST(OnnxRuntimeSearch, LooksBesideTheProgramThenInTheDataFolderAndNamesWhatItSearched) {
  testing::TempDataRoot data;
  testing::TempDir dir;
  const fs::path models = dir.path() / "models";
  auto candidates = onnx_runtime_candidates(models);
  ASSERT_EQ(candidates.size(), 4u);
  for (const auto& c : candidates) EXPECT_TRUE(c.path.is_absolute());
  EXPECT_EQ(candidates[1].path.parent_path().filename(), "Frameworks");
  EXPECT_FALSE(candidates[0].verify);
  EXPECT_FALSE(candidates[1].verify);
  EXPECT_TRUE(candidates[2].verify);  // the data root: only a copy with the pinned hash
  EXPECT_EQ(candidates[3].path, models / "libonnxruntime.so.1");
  // The list above can be checked at any time, but the search can fail only while no runtime is
  // loaded.
  if (onnx_runtime_ready()) GTEST_SKIP() << "runtime already initialised in this process";
  auto r = init_onnx_runtime(models);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "ONNX Runtime library not found. Searched: [\"" + candidates[0].path.string() +
                                     "\", \"" + candidates[1].path.string() + "\", \"" +
                                     candidates[2].path.string() + "\", \"" + candidates[3].path.string() + "\"]");
  // The test never made this folder; the search did, although it found no library.
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_FALSE(init_onnx_runtime_from("relative/libonnxruntime.so.1").has_value());
}

TEST(OnnxRuntimeSearch, CandidateListFollowsTheKnownFolders) {
  struct Case {
    fs::path exe, data, models;
    std::size_t count;
  } cases[] = {
      {"/opt/k/bin", "/d", "/d/models", 4},
      {"/", "/d", "/d/models", 3},  // no parent: no "Frameworks"
      {"", "/d", "/d/models", 2},   // the program's folder unknown
  };
  for (const auto& c : cases) EXPECT_EQ(onnx_runtime_candidates(c.exe, c.data, c.models).size(), c.count) << c.exe;
  // With no program folder and no models folder only the data folder is left. The backslash comes
  // out doubled because the list prints each path as a quoted, escaped string.
  EXPECT_EQ(searched_list(onnx_runtime_candidates("", "C:\\x", "")), "[\"C:\\\\x/libonnxruntime.so.1\"]");
}

TEST(OnnxRuntimeSearch, ADataFolderCopyIsLoadedOnlyWithThePinnedHash) {
  testing::TempDir dir;
  const fs::path fake = dir.path() / "libonnxruntime.so.1";
  std::ofstream(fake) << "not the runtime";
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_FALSE(trusted_runtime_copy(fake));
  // The same path now holds the real library, so the changed answer is due to the content alone.
  fs::copy_file(KELVRA_TEST_ORT_LIBRARY, fake, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(trusted_runtime_copy(fake));
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_write);
  EXPECT_FALSE(trusted_runtime_copy(fake));  // a folder others can write
  // The permissions are put back first, so that the link is the only reason left for the refusal
  // below. Its target is the very library that was accepted as a copy.
  fs::permissions(dir.path(), fs::perms::owner_all);
  fs::remove(fake);
  fs::create_symlink(KELVRA_TEST_ORT_LIBRARY, fake);
  EXPECT_FALSE(trusted_runtime_copy(fake));  // a link
}

}  // namespace
}  // namespace kelvra::onnx_runtime
