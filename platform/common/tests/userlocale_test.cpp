// The start-up locale: narrow text is never left in the plain C locale.
#include <langinfo.h>
#include <clocale>
#include <cstring>

#include <gtest/gtest.h>

TEST(UserLocale, NeverPlainC) {
  // The shared test main has called Common::SetUserLocale().
  const char* name = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_STRNE(name, "C");
  EXPECT_STRNE(name, "POSIX");
  EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
}
