/*
 * Fills the table of libcrypto calls once, from the library whose major version matches the
 * OpenSSL headers compiled against.
 */
#include "platform/crypto_calls.hpp"

namespace kelvra::platform {

const CryptoCalls& libcrypto() {
  static const CryptoCalls calls = [] {
    CryptoCalls c;
    const std::string file = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
    if (c.open("libcrypto", {file.c_str()})) {
      KELVRA_CRYPTO_CALLS(KELVRA_LIBRARY_CALL_FIND)
    }
    return c;
  }();
  return calls;
}

}  // namespace kelvra::platform
