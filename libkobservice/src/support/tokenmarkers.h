// TokenMarkers: the five 32-bit marker words mixed into a user token's digest.
// The issuer of tokens and the service must use the same five; they come
// from the configuration key TokenMarkers, or are the built-in ones.
#ifndef LIBKOBSERVICE_SRC_ROOT_TOKENMARKERS_H_
#define LIBKOBSERVICE_SRC_ROOT_TOKENMARKERS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct TokenMarkers {
  std::array<std::uint32_t, 5> words{};

  // The built-in words, used when the configuration names none.
  static TokenMarkers BuiltIn();

  // Five integers separated by blanks or commas, each decimal (optionally
  // negative) or hexadecimal after "0x", and each within 32 bits (-2147483648
  // to 4294967295); nullopt for anything else.
  static std::optional<TokenMarkers> Parse(const std::wstring& text);
};

#endif  // LIBKOBSERVICE_SRC_ROOT_TOKENMARKERS_H_
