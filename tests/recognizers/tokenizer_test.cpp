#include "recognizers/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tiny_tokenizer.hpp"

namespace kelvra::recognizers {
namespace {

Tokenizer tiny() {
  auto t = Tokenizer::from_json_text(testing::tiny_tokenizer().dump());
  EXPECT_TRUE(t.has_value()) << t.error();
  return t ? *t : Tokenizer{};
}

TEST(Tokenizer, GoldenEncodings) {
  const Tokenizer t = tiny();
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {"hello world", {0, 24, 29, 1}},
      // The pair of lowest rank merges first, wherever it stands: "b c" before "a b".
      {"abc", {0, 10, 30, 1}},
      // The pattern's pieces: contraction, letters, a space and digits.
      {"it's 10", {0, 15, 16, 32, 34, 1}},
      // Of two spaces the first stands alone, the second starts the next word.
      {"a  b", {0, 10, 6, 6, 11, 1}},
      // Bytes of a non-ASCII letter, after NFC has joined e and its combining accent.
      {"\u00e9", {0, 19, 20, 1}},
      {"e\u0301", {0, 19, 20, 1}},
      // Added tokens in the text are kept whole.
      {"hello[SEP]", {0, 24, 1, 1}},
      {"", {0, 1}},
      // A byte the vocabulary lacks (and no unknown token) is left out.
      {"h\x01", {0, 2, 1}},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids, c.ids) << c.text;
    EXPECT_EQ(e->attention_mask, std::vector<std::uint32_t>(c.ids.size(), 1)) << c.text;
  }
}

TEST(Tokenizer, ComponentsItCannotRunAreRefusedByName) {
  struct Case {
    const char* part;
    nlohmann::json value;
    std::string error_start;
  };
  const Case cases[] = {
      {"model", {{"type", "WordPiece"}, {"vocab", nlohmann::json::object()}}, "unsupported model \"WordPiece\""},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}, "unsupported pre_tokenizer \"BertPreTokenizer\""},
      {"pre_tokenizer",
       {{"type", "Sequence"}, {"pretokenizers", {{{"type", "ByteLevel"}}, {{"type", "Metaspace"}}}}},
       "unsupported pre_tokenizer \"Metaspace\""},
      {"normalizer", {{"type", "BertNormalizer"}}, "unsupported normalizer \"BertNormalizer\""},
      {"post_processor", {{"type", "Unknown"}}, "unsupported post_processor \"Unknown\""},
  };
  for (const auto& c : cases) {
    auto file = testing::tiny_tokenizer();
    file[c.part] = c.value;
    auto t = Tokenizer::from_json_text(file.dump());
    ASSERT_FALSE(t.has_value()) << c.part;
    EXPECT_TRUE(t.error().starts_with(c.error_start)) << t.error();
  }
  auto dropout = testing::tiny_tokenizer();
  dropout["model"]["dropout"] = 0.1;
  EXPECT_FALSE(Tokenizer::from_json_text(dropout.dump()).has_value());
  EXPECT_FALSE(Tokenizer::from_json_text("{\"model\": ").has_value());
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json").has_value());
}

TEST(Tokenizer, OtherSupportedFormsOfTheSameParts) {
  // A Split pre-tokeniser in front of a byte-level step without its own pattern, and the
  // classic [CLS]/[SEP] post-processor.
  auto file = testing::tiny_tokenizer();
  file["pre_tokenizer"] = {{"type", "Sequence"},
                           {"pretokenizers",
                            {{{"type", "Split"}, {"pattern", {{"Regex", " ?\\p{L}+"}}}, {"behavior", "Isolated"}},
                             {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", false}}}}};
  file["post_processor"] = {{"type", "BertProcessing"}, {"cls", {"[CLS]", 0}}, {"sep", {"[SEP]", 1}}};
  file["normalizer"] = nullptr;
  auto t = Tokenizer::from_json_text(file.dump());
  ASSERT_TRUE(t.has_value()) << t.error();
  auto e = t->encode("hello world");
  ASSERT_TRUE(e.has_value()) << e.error();
  // add_prefix_space puts a space before "hello"; no merge joins "Ġ" and "h", so the word
  // is "Ġ" and "hello".
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{0, 6, 24, 29, 1}));
}

}  // namespace
}  // namespace kelvra::recognizers
