#pragma once
// A tiny llama-architecture GGUF model with random weights, written at test time through
// ggml's gguf writer: 2 layers, embedding width 64, 4 heads (2 key-value heads), feed-forward
// width 128, all F32, and a SentencePiece vocabulary of about 450 tokens (<unk>, <s>, </s>,
// the 256 byte tokens, single characters and a few whole words). The end-of-text token's
// output row is zero, so random weights practically never end an answer early.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvra::testing {

// Writes the model to `path`; false (with the reason in `error`) when it cannot.
bool write_tiny_llama_gguf(const std::filesystem::path& path, std::uint32_t seed, std::string& error);

}  // namespace kelvra::testing
