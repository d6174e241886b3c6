// Model ids as file names: only plain names of models/asr.

#include <gtest/gtest.h>

#include <string>

#include "models/model_id.hpp"
#include "models/registry.hpp"
#include "support/temp_data_root.hpp"

namespace models = kelvra::models;

namespace {

// Checks the two steps that turn a model id into a file of the asr folder: stem_of_model_id takes
// off the prefix and judges the rest, and model_file_for_stem builds the path from the stem.
TEST(ModelIds, OnlyPlainNamesBecomeFiles) {
  kelvra::testing::TempDataRoot root;
  struct Case {
    std::string id;
    bool accepted;
  };
  // The length limit applies to the stem: 200 characters after the prefix pass and 201 do not. The
  // prefix itself is compared with its case, so "TOLVA-en" fails.
  const Case cases[] = {
      {"tolva-en-64-streaming-2", true}, {"tolva-en_US.v2", true},   {"tolva-" + std::string(200, 'a'), true},
      {"tolva-" + std::string(201, 'a'), false}, {"tolva-" + std::string(294, 'a'), false},
      {"tolva-", false},     {"tolva-.", false},      {"tolva-..", false},       {"tolva-../x", false},
      {"tolva-a/b", false},  {"tolva-a\\b", false},   {"tolva-a b", false},      {"tolva-\xc3\xa9", false},
      {"en-64", false},      {"", false},             {".", false},              {"../x", false},
      {"a/b", false},        {"TOLVA-en", false},
  };
  for (const Case& c : cases) {
    const auto stem = models::stem_of_model_id(c.id);
    EXPECT_EQ(stem.has_value(), c.accepted) << c.id;
    const auto file = stem ? models::model_file_for_stem(*stem) : std::nullopt;
    EXPECT_EQ(file.has_value(), c.accepted) << c.id;
    if (file) {
      EXPECT_TRUE(models::is_direct_child(models::asr_dir(), *file)) << c.id;
      EXPECT_EQ(file->filename().string(), *stem + ".data");
    }
  }
  // Asked directly, since no accepted stem leads to such paths: the parent, a file one folder
  // deeper and a file beside asr.
  EXPECT_FALSE(models::is_direct_child(models::asr_dir(), models::asr_dir() / ".."));
  EXPECT_FALSE(models::is_direct_child(models::asr_dir(), models::asr_dir() / "a" / "b.data"));
  EXPECT_FALSE(models::is_direct_child(models::asr_dir(), models::asr_dir().parent_path() / "b.data"));
}

}  // namespace
