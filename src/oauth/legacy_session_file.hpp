#pragma once
// The session file of earlier releases (oauth_session.bin in the data folder): the token
// set's compact JSON XOR-ed with an AES-256 output-feedback keystream under a key and vector
// built into those releases. Only read, once, to move the session into the credential store.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvra::oauth {

inline constexpr std::string_view kLegacySessionFile = "oauth_session.bin";

struct LegacyCacheKey {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 16> iv;
};

// The key and vector the earlier releases enciphered with: needed to read their files, and
// used for nothing else.
LegacyCacheKey builtin_legacy_cache_key();

// AES-256-OFB: the data XOR-ed with the keystream (block 1 the encryption of the vector,
// block i+1 that of block i), the last block cut to the data's length. Enciphering and
// deciphering are the same.
std::string aes256_ofb(std::string_view data, const LegacyCacheKey& key);

// The data folder joined with oauth_session.bin; touches nothing.
std::filesystem::path legacy_session_path();

}  // namespace kelvra::oauth
