/*
 * Builds a two-layer llama model with random weights and a small SentencePiece-style vocabulary,
 * and writes it as a GGUF file. The vocabulary comes first because its size sets the embedding and
 * output shapes. Metadata and tensor descriptions gather in a gguf context while the weights stay
 * in a separate ggml context, and the final write reads from both. The seed drives one generator
 * across all random tensors, so the order in which they are added is part of what a seed produces.
 */
#include "tiny_gguf.hpp"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kelvra::testing {

namespace {

// The vocabulary's token types (llama.cpp's numbering).
constexpr std::int32_t kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6;

// Three parallel arrays in which a token's index is its id. They are written as separate metadata
// arrays, so their lengths must stay equal; add() is what keeps them in step.
struct Vocab {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
  void add(std::string t, float score, std::int32_t type) {
    tokens.push_back(std::move(t));
    scores.push_back(score);
    types.push_back(type);
  }
};

Vocab make_vocab() {
  Vocab v;
  // These three must come first: the metadata names ids 0, 1 and 2 as unknown, start and end, and
  // the output weights single out row 2.
  v.add("<unk>", 0, kUnknown);
  v.add("<s>", 0, kControl);
  v.add("</s>", 0, kControl);
  static const char* hex = "0123456789ABCDEF";
  // One token per byte value, so that text outside the character list can still be encoded. Byte
  // 74 gives "<0x4A>" with id 3 + 74 = 77.
  for (int b = 0; b < 256; ++b) v.add(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">", 0, kByte);
  const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,!?'-:;";
  const std::string word_start = "\xE2\x96\x81";  // U+2581, SentencePiece's word-start mark
  for (char c : chars) v.add(std::string(1, c), -10, kNormal);
  v.add(word_start, -9, kNormal);
  for (char c : chars) v.add(word_start + c, -8, kNormal);
  // SentencePiece merges pairs only into pieces that exist: every prefix of a word is a token.
  std::set<std::string> seen(v.tokens.begin(), v.tokens.end());
  for (const char* w : {"the", "start", "stop", "dictation", "meeting", "at", "ten", "thirty", "one", "two", "three",
                        "four", "five", "hello", "world", "is", "test"}) {
    const std::string word(w);
    // Starts at 2 because the mark plus one letter was added above. Higher scores merge first, so
    // longer prefixes win: the two-letter "st" gets -5 + 1 = -4 and "start" gets -2.5. Words that
    // share a prefix, such as "start" and "stop", add it once, which keeps the tokens unique.
    for (std::size_t k = 2; k <= word.size(); ++k) {
      std::string piece = word_start + word.substr(0, k);
      if (seen.insert(piece).second) v.add(piece, -5.0f + 0.5f * static_cast<float>(k), kNormal);
    }
  }
  return v;
}

}  // namespace

bool write_tiny_llama_gguf(const std::filesystem::path& path, std::uint32_t seed, std::string& error) {
  constexpr std::int64_t n_embd = 64, n_head = 4, n_head_kv = 2, n_ff = 128, n_layer = 2, n_ctx = 256;
  // 64 / 4 = 16 values per head. The two key-value heads are each shared by two query heads, so
  // keys and values are 2 * 16 = 32 wide while queries are 64.
  constexpr std::int64_t head_dim = n_embd / n_head;
  const Vocab vocab = make_vocab();
  const auto n_vocab = static_cast<std::int64_t>(vocab.tokens.size());

  std::unique_ptr<gguf_context, decltype(&gguf_free)> meta(gguf_init_empty(), gguf_free);
  gguf_context* g = meta.get();
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "tiny-random-llama");
  gguf_set_val_u32(g, "general.file_type", 0);  // all F32
  gguf_set_val_u32(g, "llama.context_length", n_ctx);
  gguf_set_val_u32(g, "llama.embedding_length", n_embd);
  gguf_set_val_u32(g, "llama.block_count", n_layer);
  gguf_set_val_u32(g, "llama.feed_forward_length", n_ff);
  gguf_set_val_u32(g, "llama.attention.head_count", n_head);
  gguf_set_val_u32(g, "llama.attention.head_count_kv", n_head_kv);
  gguf_set_val_u32(g, "llama.rope.dimension_count", head_dim);
  gguf_set_val_f32(g, "llama.rope.freq_base", 10000.0f);
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(g, "llama.vocab_size", static_cast<std::uint32_t>(n_vocab));
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  gguf_set_val_str(g, "tokenizer.ggml.pre", "default");
  std::vector<const char*> token_ptrs;
  for (const auto& t : vocab.tokens) token_ptrs.push_back(t.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
  gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);

  // 64 MiB is ample for about half a MiB of weights. The last field, no_alloc, must be false: the
  // tensors then get memory of their own, which add() fills directly.
  ggml_init_params params{64 * 1024 * 1024, nullptr, false};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> tensors(ggml_init(params), ggml_free);
  if (!tensors) {
    error = "ggml_init failed";
    return false;
  }
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  // Creates, names, fills and registers one tensor; ne1 == 0 asks for a one-dimensional one. The
  // norm weights are ones, which leaves normalized values unscaled. Registering keeps the data
  // pointer rather than a copy, so the ggml context must outlive the file write, and changes made
  // through the returned pointer still reach the file.
  auto add = [&](const std::string& name, std::int64_t ne0, std::int64_t ne1, bool ones) {
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(tensors.get(), GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(tensors.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    auto* data = static_cast<float*>(t->data);
    const std::int64_t n = ggml_nelements(t);
    for (std::int64_t i = 0; i < n; ++i) data[i] = ones ? 1.0f : normal(rng);
    gguf_add_tensor(g, t);
    return data;
  };
  add("token_embd.weight", n_embd, n_vocab, false);
  add("output_norm.weight", n_embd, 0, true);
  float* output = add("output.weight", n_embd, n_vocab, false);
  // A row holds n_embd values per token, so id 2 covers elements 128 to 191.
  for (std::int64_t i = 0; i < n_embd; ++i) output[2 * n_embd + i] = 0.0f;  // </s> scores 0 whatever comes
  for (std::int64_t l = 0; l < n_layer; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    add(p + "attn_norm.weight", n_embd, 0, true);
    // ggml puts the input width first and the output width second, which is why attn_output and
    // ffn_down have the reverse order of the tensors that feed them.
    add(p + "attn_q.weight", n_embd, n_head * head_dim, false);
    add(p + "attn_k.weight", n_embd, n_head_kv * head_dim, false);
    add(p + "attn_v.weight", n_embd, n_head_kv * head_dim, false);
    add(p + "attn_output.weight", n_head * head_dim, n_embd, false);
    add(p + "ffn_norm.weight", n_embd, 0, true);
    add(p + "ffn_gate.weight", n_embd, n_ff, false);
    add(p + "ffn_up.weight", n_embd, n_ff, false);
    add(p + "ffn_down.weight", n_ff, n_embd, false);
  }
  // The last argument, only_meta, is false so that the weights are written along with the
  // metadata.
  if (!gguf_write_to_file(g, path.string().c_str(), false)) {
    error = "gguf_write_to_file failed for " + path.string();
    return false;
  }
  return true;
}

}  // namespace kelvra::testing
