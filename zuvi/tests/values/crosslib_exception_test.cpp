// Exceptions of the zuvi family thrown in one shared library are caught by
// their type in another shared library and in the program.
#include <string>

#include <gtest/gtest.h>

#include "zuvi/exception.h"

extern "C" void zuviTestThrow(int which);
extern "C" void zuviTestCatch(int which, char* out, unsigned size);

namespace {

std::string caughtInOtherLibrary(int which) {
  char out[256] = {};
  zuviTestCatch(which, out, sizeof(out));
  return out;
}

TEST(CrossLibraryExceptionTest, CaughtByTypeInAnotherSharedLibrary) {
  EXPECT_EQ(caughtInOtherLibrary(0), "UserException 1010 user \u00e4rger");
  EXPECT_EQ(caughtInOtherLibrary(1), "RemoteNullPointerException object is gone");
  EXPECT_EQ(caughtInOtherLibrary(2), "Exception timed out");
  EXPECT_EQ(caughtInOtherLibrary(3), "RuntimeException internal");
}

TEST(CrossLibraryExceptionTest, CaughtByTypeInTheProgram) {
  try {
    zuviTestThrow(1);
    FAIL();
  } catch (const ZUVI::RemoteException& e) {
    EXPECT_STREQ(e.what(), "object is gone");
  }
  try {
    zuviTestThrow(0);
    FAIL();
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 1010);
    EXPECT_EQ(std::wstring(e.whatW()), L"user \u00e4rger");
  }
}

}  // namespace
