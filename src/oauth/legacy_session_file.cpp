/*
 * Recovers the contents of an old session file by running AES-256-OFB over its bytes with a fixed
 * key and vector. The path, the key and the cipher are separate pieces for the caller to join; no
 * file is opened here. Failures of the crypto library are thrown as std::runtime_error, and the
 * cipher context is freed on those ways out too.
 */
#include "oauth/legacy_session_file.hpp"


#include <memory>
#include <stdexcept>

#include "paths/app_paths.hpp"
#include "platform/crypto_calls.hpp"

namespace kelvra::oauth {
namespace {
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { platform::libcrypto().EVP_CIPHER_CTX_free(c); }
};
}  // namespace

// These bytes must stay as they are, or session files already written no longer decipher.
LegacyCacheKey builtin_legacy_cache_key() {
  return {
      {0x6b, 0x1f, 0xa4, 0x3c, 0x92, 0x0e, 0x57, 0xd8, 0x21, 0xb6, 0x7a, 0xe3, 0x48, 0x05, 0xcf, 0x9d,
       0x30, 0x84, 0x5e, 0xf1, 0x16, 0xab, 0x69, 0xc2, 0x0d, 0x73, 0xe8, 0x4a, 0xb5, 0x2f, 0x91, 0x58},
      {0xa7, 0x3e, 0x50, 0x19, 0xc4, 0x8b, 0x26, 0xf0, 0x5d, 0x92, 0x0b, 0xe6, 0x71, 0x34, 0xda, 0x8f},
  };
}

std::string aes256_ofb(std::string_view data, const LegacyCacheKey& key) {
  if (const std::string& missing = platform::libcrypto().unavailable(); !missing.empty()) throw std::runtime_error(missing);
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(platform::libcrypto().EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context could not be made");
  if (platform::libcrypto().EVP_EncryptInit_ex(ctx.get(), platform::libcrypto().EVP_aes_256_ofb(), nullptr, key.key.data(), key.iv.data()) != 1) {
    throw std::runtime_error("AES-256-OFB could not be set up");
  }
  // The output is as long as the input, with no padding: 20 bytes use one whole keystream block
  // and 4 bytes of the second.
  std::string out(data.size(), '\0');
  int written = 0;
  if (!data.empty() &&
      platform::libcrypto().EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1) {
    throw std::runtime_error("AES-256-OFB failed");
  }
  return out;
}

std::filesystem::path legacy_session_path() { return paths::app_data_dir() / kLegacySessionFile; }

}  // namespace kelvra::oauth
