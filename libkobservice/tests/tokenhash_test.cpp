// The token digest (a known vector, and what changes it), the comparison,
// and the marker words' text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kobclient.h"
#include "libkobservice/tokenhash.h"
#include "support/tokenmarkers.h"

namespace {

using kobservicetest::kTestMarkers;

// Builds a token from its three fields; the roles vector is moved in, so each case owns its own
// list and `base` is never changed by a later case.
kob::UserAuthenticationToken Token(const std::wstring& user, std::vector<std::int32_t> roles,
                                   std::int32_t expiration) {
  kob::UserAuthenticationToken token;
  token.user = user;
  token.roles = std::move(roles);
  token.expiration = expiration;
  return token;
}

// Pins the digest for a user name outside the Basic Multilingual Plane, an accented
// identification, and roles and expiration at the int32 edges (-1 and 2147483647); any change in
// how the fields are encoded or joined changes these 64 characters.
TEST(TokenHash, KnownDigest) {
  EXPECT_EQ(
      ComputeTokenHash(L"\u00e9", Token(L"Zo\u00eb\U0001D518", {-1, 2147483647}, -1), kTestMarkers),
      L"4a38c65b71500dd89899355b1e902f0470377570bce3698847d32c169aef3744");
}

// Each case differs from `base` in exactly one respect, so a digest equal to the base's would mean
// that respect is not hashed.
TEST(TokenHash, EveryFieldAndMarkerChangesTheDigest) {
  const std::wstring identification = L"0f5e-ident";
  const kob::UserAuthenticationToken base = Token(L"anna", {1, 2}, 1700000000);
  const std::wstring digest = ComputeTokenHash(identification, base, kTestMarkers);
  // The comparison test later cuts one character off and adds one on, relying on this length of
  // 64.
  ASSERT_EQ(digest.size(), 64u);
  struct Case {
    const char* change;
    std::wstring identification;
    kob::UserAuthenticationToken token;
    std::array<std::uint32_t, 5> markers;
  };
  // In the last case, "0f5e-ident" + "a" followed by "nna" is the same run of characters as the
  // base's "0f5e-ident" followed by "anna"; only the markers between fields can make the digests
  // differ.
  const Case cases[] = {
      {"one role", identification, Token(L"anna", {1, 3}, 1700000000), kTestMarkers},
      {"role order", identification, Token(L"anna", {2, 1}, 1700000000), kTestMarkers},
      {"a role more", identification, Token(L"anna", {1, 2, -1}, 1700000000), kTestMarkers},
      {"one user character", identification, Token(L"annA", {1, 2}, 1700000000), kTestMarkers},
      {"expiration", identification, Token(L"anna", {1, 2}, 1700000001), kTestMarkers},
      {"identification", L"0f5e-idenT", base, kTestMarkers},
      {"a marker", identification, base, {1, 2, 3, 4, 6}},
      // The same words in other places: the markers keep fields apart.
      {"user moved into identification", identification + L"a", Token(L"nna", {1, 2}, 1700000000),
       kTestMarkers},
  };
  for (const Case& c : cases)
    EXPECT_NE(ComputeTokenHash(c.identification, c.token, c.markers), digest) << c.change;
  // Recomputing the base gives the same digest, so every inequality above comes from its change
  // and not from a digest that varies between calls.
  EXPECT_EQ(ComputeTokenHash(identification, base, kTestMarkers), digest);
}

// ASSERT_NE holds only if the digest has a letter digit that uppercasing changes; TokenHashEquals
// must then refuse a case difference, a 63-character prefix, an extra digit and an empty string.
TEST(TokenHash, ComparisonIsExact) {
  const std::wstring digest = ComputeTokenHash(L"id", Token(L"u", {}, 0), kTestMarkers);
  std::wstring upper = digest;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  ASSERT_NE(upper, digest);
  EXPECT_TRUE(TokenHashEquals(digest, digest));
  EXPECT_FALSE(TokenHashEquals(digest, upper));
  EXPECT_FALSE(TokenHashEquals(digest, digest.substr(0, 63)));
  EXPECT_FALSE(TokenHashEquals(digest, digest + L"0"));
  EXPECT_FALSE(TokenHashEquals(digest, L""));
}

// Exactly five words, separated by spaces, tabs, newlines or commas; each is decimal, 0x/0X hex,
// or negative decimal down to -2147483648, taken as 32-bit two's complement (-2147483648 gives
// 0x80000000).
TEST(TokenMarkersText, AcceptedAndRefusedForms) {
  struct Case {
    const wchar_t* text;
    std::optional<std::array<std::uint32_t, 5>> words;
  };
  const Case cases[] = {
      {L"1 2 3 4 5", std::array<std::uint32_t, 5>{1, 2, 3, 4, 5}},
      {L" 1,2 ,3\t4\n5 ", std::array<std::uint32_t, 5>{1, 2, 3, 4, 5}},
      {L"0x0 0XfFfFfFfF -2147483648 4294967295 0x7",
       std::array<std::uint32_t, 5>{0, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 7}},
      {L"1 2 3 4", std::nullopt},
      {L"1 2 3 4 5 6", std::nullopt},
      {L"", std::nullopt},
      {L"1 2 3 4 4294967296", std::nullopt},
      {L"1 2 3 4 -2147483649", std::nullopt},
      {L"1 2 3 4 0x100000000", std::nullopt},
      {L"1 2 3 4 0x", std::nullopt},
      {L"1 2 3 4 5x", std::nullopt},
      {L"1 2 3 4 -", std::nullopt},
      {L"1 2 3 4 +5", std::nullopt},
      {L"1 2 3 4 0xg", std::nullopt},
      {L"1;2;3;4;5", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TokenMarkers> parsed = TokenMarkers::Parse(c.text);
    // The message narrows each wide character by truncation, which is enough for these ASCII-only
    // texts.
    ASSERT_EQ(parsed.has_value(), c.words.has_value())
        << std::string(c.text, c.text + wcslen(c.text));
    // A refused text only has to match on having no value; words are compared for accepted ones.
    if (parsed) {
      EXPECT_EQ(parsed->words, *c.words);
    }
  }
}

}  // namespace
