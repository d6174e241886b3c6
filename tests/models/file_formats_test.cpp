// The format checks a downloaded model passes before it is put in place: a file cut short at
// any byte, or something else served in its place, is refused; the real files are taken.

#include "models/file_formats.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_data_root.hpp"
#include "support/tiny_onnx.hpp"

namespace kelvra::models {
namespace {
namespace fs = std::filesystem;

class FileFormats : public ::testing::Test {
 protected:
  kelvra::testing::TempDir dir;
  fs::path write(const std::string& bytes, const std::string& name = "f") {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

std::string whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(FileFormats, AnOnnxModelCutAtAnyByteIsRefused) {
  const std::string model = kelvra::testing::onnx_model_bytes(std::string(300, 'g'));
  EXPECT_EQ(onnx_model_error(write(model)), std::nullopt);
  for (std::size_t cut = 0; cut < model.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_NE(onnx_model_error(write(model.substr(0, cut))), std::nullopt);
  }
  // An error page, a field of a kind no model has, a length that runs on past ten bytes.
  const std::string others[] = {"<html>Not here</html>", std::string("\x0b\x01", 2),
                                std::string("\x3a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)};
  for (const std::string& other : others) {
    EXPECT_NE(onnx_model_error(write(other)), std::nullopt) << other;
  }
}

// The voice-activity model of the build tree, a model as published: whole it is taken, cut
// anywhere it is not.
TEST_F(FileFormats, APublishedOnnxModelPassesAndItsCutsDoNot) {
  const fs::path real = KELVRA_TEST_SILERO_MODEL;
  if (!fs::exists(real)) GTEST_SKIP() << "no model at " << real;
  EXPECT_EQ(onnx_model_error(real), std::nullopt);
  const std::string bytes = whole_file(real);
  for (std::size_t part = 1; part < 16; ++part) {
    const std::size_t cut = bytes.size() * part / 16;
    SCOPED_TRACE(cut);
    EXPECT_NE(onnx_model_error(write(bytes.substr(0, cut))), std::nullopt);
  }
}

TEST_F(FileFormats, GgufNeedsItsMagicAndVersionAndJsonMustParseWhole) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* file;
    bool sound;
  };
  const Case cases[] = {
      {"gguf v3", std::string("GGUF\x03\x00\x00\x00rest", 12), "m.gguf", true},
      {"gguf v2", std::string("GGUF\x02\x00\x00\x00", 8), "m.gguf", true},
      {"gguf magic only", "GGUF", "m.gguf", false},
      {"gguf unknown version", std::string("GGUF\x09\x00\x00\x00", 8), "m.gguf", false},
      {"gguf error page", "<html>rate limited</html>", "m.gguf", false},
      {"json", R"({"a":[1,2]})", "t.json", true},
      {"json cut", R"({"a":[1,)", "t.json", false},
      {"onnx by name", "not a model", "m.onnx", false},
      {"no check for other files", "anything", "m.data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write(c.bytes, ".temporary");
    EXPECT_EQ(!format_error(p, dir.path() / c.file).has_value(), c.sound);
  }
}

}  // namespace
}  // namespace kelvra::models
