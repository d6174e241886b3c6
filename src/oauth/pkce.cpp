#include "oauth/pkce.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "download/http_client.hpp"
#include "platform/random.hpp"

namespace kelvra::oauth {
namespace {

bool is_base64url_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::expected<std::string, std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ec = platform::fill_random(bytes.data(), bytes.size())) return std::unexpected(ec.message());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// OpenSSL writes standard base64 with padding; the URL form swaps two letters and drops the
// padding.
std::string base64url_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

// Only the URL alphabet without padding is taken: OpenSSL's decoder alone would also take the
// standard letters, padding and blanks around the text.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1 || !std::ranges::all_of(text, is_base64url_character)) return std::nullopt;
  std::string standard(text);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the padding as bytes.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string url_encode(std::string_view text) { return download::percent_encode(text); }

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest;
}

std::string code_challenge(std::string_view verifier) {
  const auto digest = sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<PkcePair, std::string> generate_pkce_pair() {
  auto verifier = random_token();
  if (!verifier) return std::unexpected(verifier.error());
  PkcePair pair;
  pair.challenge = code_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

std::expected<std::string, std::string> generate_state() { return random_token(); }

}  // namespace kelvra::oauth
