/*
 * Makes the random values and encodings a sign-in attempt needs. 32 random bytes become base64url
 * text, which serves as the state as it is; for the PKCE pair such a text is the verifier, and its
 * SHA-256 digest, encoded the same way, is the challenge. A failed random fill comes back as an
 * error value, while a failed digest throws.
 */
#include "core/error.hpp"
#include "oauth/pkce.hpp"


#include <algorithm>
#include <stdexcept>

#include "download/http_client.hpp"
#include "platform/crypto_calls.hpp"
#include "platform/random.hpp"

namespace kelvra::oauth {
namespace {

bool is_base64url_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

core::TextResult<std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ec = platform::fill_random(bytes.data(), bytes.size())) return std::unexpected(ec.message());
  // 32 bytes are 256 bits: 42 full characters and 4 bits over, so 43 characters, the shortest
  // verifier PKCE allows.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The URL alphabet without padding, written here rather than asked of a library.
std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char ch : bytes) {
    // The cast keeps a byte of 0x80 or more from sign-extending over the bits already held. Old
    // bits may shift out at the top, as only the low count bits are still needed.
    bits = (bits << 8) | static_cast<unsigned char>(ch);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64Url[(bits >> count) & 0x3F];
    }
  }
  // The last 2 or 4 bits are filled up with zeros: "A" (0x41) gives 16, then its last bits 01
  // become 16 again, so "QQ".
  if (count > 0) out += kBase64Url[(bits << (6 - count)) & 0x3F];
  return out;
}

// Only the URL alphabet without padding is taken (not the standard letters, padding or
// blanks); the bits left over after the last whole byte are dropped.
std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 4n + 1 would leave a lone character of 6 bits, too few for a byte. The alphabet
  // check also means that find below never returns npos.
  if (text.size() % 4 == 1 || !std::ranges::all_of(text, is_base64url_character)) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char ch : text) {
    const auto value = static_cast<std::uint32_t>(std::string_view(kBase64Url).find(ch));
    bits = (bits << 6) | value;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string url_encode(std::string_view text) { return download::percent_encode(text); }

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (const std::string& missing = platform::libcrypto().unavailable(); !missing.empty()) throw std::runtime_error(missing);
  if (platform::libcrypto().EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, platform::libcrypto().EVP_sha256(), nullptr) != 1 || size != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest;
}

std::string code_challenge(std::string_view verifier) {
  // The hash is over the verifier's text as it is sent, not over the 32 bytes behind it.
  const auto digest = sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

core::TextResult<PkcePair> generate_pkce_pair() {
  auto verifier = random_token();
  if (!verifier) return std::unexpected(verifier.error());
  PkcePair pair;
  // Must come before the move below, which gives up the verifier's text.
  pair.challenge = code_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

core::TextResult<std::string> generate_state() { return random_token(); }

}  // namespace kelvra::oauth
