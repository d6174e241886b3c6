#pragma once
// The pieces of one sign-in attempt that come from the random source (verifier, challenge,
// state), and the encodings they travel in: unpadded base64url and query percent-encoding.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "core/error.hpp"

namespace kelvra::oauth {

// RFC 4648 section 5 alphabet, without "=".
std::string base64url_encode(std::string_view bytes);
// Nothing for a text with "=" or any character outside the alphabet, or of a length no
// encoding has (4n + 1).
std::optional<std::string> base64url_decode(std::string_view text);

// One query value: A-Z a-z 0-9 - . _ ~ unchanged, every other byte "%XX" in upper case.
std::string url_encode(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

struct PkcePair {
  std::string verifier;   // 43 characters: 32 random bytes, base64url
  std::string challenge;  // 43 characters: SHA-256 of the verifier's ASCII text, base64url
};

// SHA-256 of the verifier's ASCII text, base64url (the S256 method).
std::string code_challenge(std::string_view verifier);

// Fails only when the system's random source does, with its error text.
core::TextResult<PkcePair> generate_pkce_pair();
// 32 further random bytes, base64url: 43 characters.
core::TextResult<std::string> generate_state();

}  // namespace kelvra::oauth
