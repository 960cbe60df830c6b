// Common::isAscii: one character beyond ASCII at every place of texts of
// every length up to a few blocks of the widest scan, narrow and wide.
#include "common/asciitext.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AsciiText, OneCharacterBeyondAsciiIsFoundAtEveryPlace) {
  for (std::size_t length = 0; length <= 200; ++length) {
    const std::string narrow(length, '\x7F');
    const std::wstring wide(length, L'\x7F');
    EXPECT_TRUE(Common::isAscii(narrow.data(), narrow.size())) << length;
    EXPECT_TRUE(Common::isAscii(wide.data(), wide.size())) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string beyond = narrow;
      beyond[at] = '\x80';
      EXPECT_FALSE(Common::isAscii(beyond.data(), beyond.size())) << length << " " << at;
      for (wchar_t c : {L'\x80', wchar_t(0x100), wchar_t(0x10000), wchar_t(0x7FFFFFFF)}) {
        std::wstring wideBeyond = wide;
        wideBeyond[at] = c;
        EXPECT_FALSE(Common::isAscii(wideBeyond.data(), wideBeyond.size()))
            << length << " " << at << " " << static_cast<long>(c);
      }
    }
  }
  // Only the first `size` characters count.
  const std::string text = std::string(100, 'a') + '\xFF';
  EXPECT_TRUE(Common::isAscii(text.data(), 100));
}

}  // namespace
