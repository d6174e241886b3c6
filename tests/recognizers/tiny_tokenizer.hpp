#pragma once
// A hand-made byte-level BPE tokenizer.json small enough to work its answers out by hand:
// [CLS] 0 and [SEP] 1 around the text, NFC first, the byte-level split with its regular
// expression, and merges whose ranks decide between competing pairs ("b c" before "a b").

#include <nlohmann/json.hpp>

#include <string>

namespace kelvra::testing {

inline nlohmann::json tiny_tokenizer() {
  // "Ġ" is the space byte, "Ã" "©" the two bytes of "é".
  const char* pieces[] = {"[CLS]", "[SEP]", "h",  "e",    "l",     "o",      "\u0120",  "w",  "r",
                          "d",     "a",     "b",  "c",    "'",     "s",      "i",       "t",  "1",
                          "0",     "\u00c3", "\u00a9", "he", "ll", "hell", "hello", "\u0120w", "or",
                          "\u0120wor", "ld", "\u0120world", "bc", "ab", "'s", "\u01201", "\u012010", "\u0120a"};
  nlohmann::json vocab = nlohmann::json::object();
  int id = 0;
  for (const char* p : pieces) vocab[p] = id++;
  nlohmann::json merges = {"h e", "l l", "he ll", "hell o", "\u0120 w", "o r", "\u0120w or", "l d",
                           "\u0120wor ld", "b c", "a b"};
  // Newer files write merges as pairs; both forms may meet in one reader.
  for (auto [l, r] : {std::pair{"'", "s"}, std::pair{"\u0120", "1"}, std::pair{"\u01201", "0"}, std::pair{"\u0120", "a"}}) {
    merges.push_back({l, r});
  }
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {{{"id", 0}, {"content", "[CLS]"}, {"single_word", false}, {"special", true}},
        {{"id", 1}, {"content", "[SEP]"}, {"single_word", false}, {"special", true}}}},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                    {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
        {"pair", nlohmann::json::array()},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {0}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {1}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", merges}}}};
}

}  // namespace kelvra::testing
