// The encodings of the sign-in: query values, unpadded base64url, the S256 challenge, and
// the legacy session file's AES-256-OFB.

#include <gtest/gtest.h>

#include <string>

#include "oauth/legacy_session_file.hpp"
#include "oauth/pkce.hpp"

namespace kelvra::oauth {
namespace {

// Takes two digits at a time; an odd last digit is ignored, and std::stoi throws if a pair does
// not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(UrlEncode, KeepsUnreservedBytesAndEncodesEveryOtherInUpperCaseHex) {
  EXPECT_EQ(url_encode(" :/"), "%20%3A%2F");
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  // The accented letter is two bytes in UTF-8 and each is encoded on its own, giving %C3%A9.
  EXPECT_EQ(url_encode("a+b&c=d?é"), "a%2Bb%26c%3Dd%3F%C3%A9");
  EXPECT_EQ(url_encode("http://127.0.0.1:5000/callback"), "http%3A%2F%2F127.0.0.1%3A5000%2Fcallback");
}

TEST(Base64Url, RoundTripsWithoutPaddingAndRefusesTextsNoEncoderMakes) {
  // The lengths 0, 1, 2, 3 and 12 cover each remainder modulo 3, and so each length at which
  // padding would otherwise appear.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("\xfb\xff\xfe", 3), std::string("hello world!")}) {
    const auto text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  // The 24 bits split into the values 62, 63, 63 and 62, which hit both characters that differ
  // from ordinary base64.
  EXPECT_EQ(base64url_encode("\xfb\xff\xfe"), "-__-");
  // Refused are padding, the "+" and "/" of ordinary base64, whitespace, bytes beyond ASCII, and
  // lengths of 1 modulo 4: a lone last character has 6 bits, too few for a byte.
  for (const char* bad : {"Zm9v=", "Zm+v", "Zm/v", "Z", "Zm9vY", "Zm 9", " Zm9v", "Zm9v\n", "Zm9v\t", "Zm==", "Zm9v\x80"})
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  // Bits below the last whole byte are dropped, whatever they hold.
  EXPECT_EQ(base64url_decode("Zh"), "f");
  // The "9" stands for 111101: its first four bits complete the "o" and the last 01 is dropped, so
  // this decodes like "Zm8", which an encoder would write.
  EXPECT_EQ(base64url_decode("Zm9"), "fo");
  // The explicit length brings the NUL into the view; as a plain literal the text would end after
  // "Zm9v" and decode.
  EXPECT_EQ(base64url_decode(std::string_view("Zm9v\0", 5)), std::nullopt);
}

TEST(Pkce, TheChallengeIsS256OfTheVerifierAndEveryPieceHas43Characters) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto pair = generate_pkce_pair();
  const auto state = generate_state();
  ASSERT_TRUE(pair && state);
  EXPECT_EQ(pair->verifier.size(), 43u);
  EXPECT_EQ(pair->challenge, code_challenge(pair->verifier));
  EXPECT_EQ(state->size(), 43u);
  // The state travels in the authorize URL while the verifier is held back for the token request,
  // so the two must not be the same value.
  EXPECT_NE(*state, pair->verifier);
  EXPECT_TRUE(base64url_decode(*state));
}

TEST(LegacySessionFile, Aes256OfbMatchesTheNistVectorsAndCutsTheLastBlock) {
  // NIST SP 800-38A, F.4.5 (OFB-AES256.Encrypt).
  LegacyCacheKey key{};
  const auto k = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  // std::copy does not check the target's size: the 64 and 32 hex digits give exactly the 32 byte
  // key and 16 byte IV of AES-256.
  std::copy(k.begin(), k.end(), key.key.begin());
  std::copy(iv.begin(), iv.end(), key.iv.begin());
  const auto plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710");
  const auto cipher = from_hex(
      "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8"
      "538f5a8be740e484");
  EXPECT_EQ(aes256_ofb(plain, key), cipher);
  // OFB XORs the data with a keystream that depends on key and IV alone, so the same call encrypts
  // and decrypts.
  EXPECT_EQ(aes256_ofb(cipher, key), plain);
  // 21 bytes are one block of 16 and 5 more: the last keystream block is cut, not padded, so
  // output and input have equal length.
  EXPECT_EQ(aes256_ofb(plain.substr(0, 21), key), cipher.substr(0, 21));
  EXPECT_EQ(aes256_ofb("", key), "");
}

}  // namespace
}  // namespace kelvra::oauth
