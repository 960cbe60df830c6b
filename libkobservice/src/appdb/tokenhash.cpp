// The token digest: the word sequence, SHA-256 from libcrypto, and the
// constant-time comparison.
#include "libkobservice/tokenhash.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/unicode.h"
#include "root/kobservice.h"

namespace {

// Appends the word as four bytes, least significant first: 0x12345678 gives 78 56 34 12.
void AppendWord(std::vector<unsigned char>& bytes, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<unsigned char>(word >> shift));
}

// UTF-8 with every UTF-16 code unit encoded as one character (a surrogate
// pair gives two three-byte sequences).
std::string CodeUnitUtf8(const std::wstring& text) {
  std::string out;
  char bytes[4];
  // Each UTF-16 code unit is encoded on its own; encodeUtf8 fills `bytes` and returns how many of
  // them it used.
  for (char16_t unit : Common::Unicode::toUtf16(text))
    out.append(bytes, Common::Unicode::encodeUtf8(unit, bytes));
  return out;
}

}  // namespace

std::wstring ComputeTokenHash(const std::wstring& identification,
                              const kob::UserAuthenticationToken& token) {
  return ComputeTokenHash(identification, token, KOBService::ConfiguredTokenMarkers().words);
}

std::wstring ComputeTokenHash(const std::wstring& identification,
                              const kob::UserAuthenticationToken& token,
                              const std::array<std::uint32_t, 5>& markers) {
  // The hashed bytes are marker 0, the identification's bytes, marker 1, the user's code units,
  // marker 2, the expiration, marker 3, the roles, marker 4, each item as one four-byte word, so
  // the markers sit between the fields.
  std::vector<unsigned char> bytes;
  AppendWord(bytes, markers[0]);
  // Each UTF-8 byte is sign-extended before it becomes a word: 0x41 gives 0x00000041, but 0xC3
  // gives 0xFFFFFFC3.
  for (char c : CodeUnitUtf8(identification))
    AppendWord(bytes,
               static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c))));
  AppendWord(bytes, markers[1]);
  for (char16_t unit : Common::Unicode::toUtf16(token.user)) AppendWord(bytes, unit);
  AppendWord(bytes, markers[2]);
  AppendWord(bytes, static_cast<std::uint32_t>(token.expiration));
  AppendWord(bytes, markers[3]);
  for (std::int32_t role : token.roles) AppendWord(bytes, static_cast<std::uint32_t>(role));
  AppendWord(bytes, markers[4]);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest, or one whose length is not the 32 bytes of SHA-256, throws instead of
  // returning a short hash.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32)
    throw std::runtime_error("SHA-256 digest failed");
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(64);
  // Lowercase hex, high nibble first (0xA5 gives "a5"), so the text is 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

bool TokenHashEquals(const std::wstring& expected, const std::wstring& presented) {
  // Hashes of different lengths differ without comparing any bytes; only equal lengths reach the
  // constant-time comparison.
  if (expected.size() != presented.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size() * sizeof(wchar_t)) == 0;
}
