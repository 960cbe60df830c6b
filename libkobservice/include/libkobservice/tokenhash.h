// The digest of a user authentication token, as the issuer of tokens writes
// it into tokenHash and the service checks it: SHA-256 over a sequence of
// 32-bit little-endian words, written as 64 lower-case hexadecimal digits.
//
// The words, in order: marker M1; one per byte of the identification's UTF-8
// form (each UTF-16 code unit encoded on its own), widened with its sign;
// M2; one per UTF-16 code unit of the user, without sign; M3; the
// expiration; M4; one per role; M5.
#ifndef LIBKOBSERVICE_TOKENHASH_H_
#define LIBKOBSERVICE_TOKENHASH_H_

#include <array>
#include <cstdint>
#include <string>

#include "kobinterface/kobrecords.h"

// With the marker words of the service's configuration (the built-in ones
// before the service object exists or when its configuration names none).
std::wstring ComputeTokenHash(const std::wstring& identification,
                              const kob::UserAuthenticationToken& token);

// With the given marker words M1 to M5.
std::wstring ComputeTokenHash(const std::wstring& identification,
                              const kob::UserAuthenticationToken& token,
                              const std::array<std::uint32_t, 5>& markers);

// Whether two digests are equal: same length and same code units, case
// included; the time taken does not depend on where they differ.
bool TokenHashEquals(const std::wstring& expected, const std::wstring& presented);

#endif  // LIBKOBSERVICE_TOKENHASH_H_
