#pragma once
// A reader of transformer tokenizers saved as tokenizer.json, for the pieces the end-of-turn
// classifier's file is made of: byte-level BPE with its regular-expression pre-tokeniser,
// NFC/NFKC normalisation, added tokens and the template that puts the special tokens around
// the text. Any other component is refused when the file is loaded, naming it, rather than
// tokenised differently from the model's training.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "core/error.hpp"

namespace kelvra::recognizers {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for every token: nothing is padded
};

class Tokenizer {
 public:
  // An empty tokenizer encodes every text as nothing.
  Tokenizer();
  ~Tokenizer();
  Tokenizer(const Tokenizer&);
  Tokenizer& operator=(const Tokenizer&);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  static core::TextResult<Tokenizer> from_file(const std::filesystem::path& path);
  static core::TextResult<Tokenizer> from_json_text(std::string_view text);

  // The text's tokens with the special tokens of the post-processor added. Safe to call
  // from several threads at once.
  core::TextResult<Encoding> encode(std::string_view text) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kelvra::recognizers
