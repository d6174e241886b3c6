#pragma once
// OpenSSL's libcrypto, opened on the first digest or cipher rather than linked: start-up
// would otherwise load it and bind its symbols (thousands of them), though nothing is
// digested or encrypted before the main page is shown. The download library's SHA-256 and
// the sign-in's digest and cipher go through this one table; Linux only (the library's file
// name is the Linux one).

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <string>

#include "platform/library_calls.hpp"

#define KELVRA_CRYPTO_CALLS(X) \
  X(EVP_CIPHER_CTX_free) \
  X(EVP_CIPHER_CTX_new) \
  X(EVP_Digest) \
  X(EVP_DigestFinal_ex) \
  X(EVP_DigestInit_ex) \
  X(EVP_DigestUpdate) \
  X(EVP_EncryptInit_ex) \
  X(EVP_EncryptUpdate) \
  X(EVP_MD_CTX_free) \
  X(EVP_MD_CTX_new) \
  X(EVP_aes_256_ofb) \
  X(EVP_sha256)

namespace kelvra::platform {

struct CryptoCalls : LibraryCalls {
  KELVRA_CRYPTO_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

// The table, opened on the first call. Its calls may be made only once its unavailable()
// ("libcrypto could not be opened: <why>") is empty.
const CryptoCalls& libcrypto();

}  // namespace kelvra::platform
