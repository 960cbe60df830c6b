// The process-wide change-set counter (no pull or commit runs in this test
// binary, so this is its first use) and the service's lenient UTF-8 reading.
#include <gtest/gtest.h>

#include "changesetcounter.h"
#include "unicodetext.h"

namespace {

TEST(ChangeSetCounter, TheFirstChangeSetOfAProcessIsNumberedZeroTheNextOne) {
  EXPECT_EQ(NextChangeSetNumber(), 0);
  EXPECT_EQ(NextChangeSetNumber(), 1);
}

TEST(UnicodeText, Utf8IsReadWithEveryBadByteAsAReplacementCharacter) {
  const struct {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"tcp://127.0.0.1:19999", L"tcp://127.0.0.1:19999"},
      {"caf\xc3\xa9", L"caf\u00e9"},
      {"\xf0\x9f\x98\x80", L"\U0001F600"},
      {"\xff\xc3", L"\uFFFD\uFFFD"},              // no lead byte; a cut sequence
      {"\xc0\xaf", L"\uFFFD\uFFFD"},              // an overlong form
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},    // a surrogate
      {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(kobtext::FromUtf8(c.utf8), c.wide) << c.utf8;
}

}  // namespace
