// The library's version object and the unique identifier texts.
#include "zuvi/version.h"

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/smartptr.h"
#include "zuvi/uuid.h"

namespace {

// The description is expected to be fixed text of 23 characters, including the double space. In
// the interface check, EXPECT_EQ on const char* compares pointers, so both calls must return the
// same buffer.
TEST(VersionTest, NumbersAndDescription) {
  Common::SmartPtr<ZUVI::Version> version(new ZUVI::Version());
  EXPECT_STREQ(version->getDescription(), "ZUVI  2.0.2.8 linux x64");
  EXPECT_EQ(std::string(version->getDescription()).size(), 23u);
  EXPECT_FALSE(version->getFlag());
  EXPECT_EQ(version->getMajor(), 2);
  EXPECT_EQ(version->getMinor(), 0);
  EXPECT_EQ(version->getMicro(), 2);
  EXPECT_EQ(version->getExtraNumber(), 0);
  EXPECT_EQ(version->getLevel(), 1);
  EXPECT_EQ(version->getBuild(), 8);
  Common::SmartPtr<ZUVI::IVersion> asInterface(version);
  EXPECT_EQ(asInterface->getDescription(), version->getDescription());
}

// The buffer is pre-filled with 'Z' so that writing past the terminator shows up. The call returns
// 36, puts the NUL at position 36, and must leave position 37 untouched.
std::string uuid() {
  char text[40];
  std::memset(text, 'Z', sizeof(text));
  EXPECT_EQ(ZUVI::generateUUID(text), 36);
  EXPECT_EQ(text[36], '\0');
  EXPECT_EQ(text[37], 'Z');  // nothing beyond the 37 characters
  return text;
}

// Each of 50 samples must be lowercase hex with a 4 starting the third group and 8, 9, a or b
// starting the fourth.
TEST(UuidTest, TextHasTheVersion4Shape) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    const std::string text = uuid();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
  }
}

// Each thread appends only to its own list, so the lists need no locking. After the joins, 8
// threads times 200 calls must give 1600 distinct identifiers.
TEST(UuidTest, IdentifiersDifferAcrossCallsAndThreads) {
  EXPECT_NE(uuid(), uuid());
  std::vector<std::vector<std::string>> perThread(8);
  std::vector<std::thread> threads;
  for (auto& list : perThread) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 200; ++i) list.push_back(uuid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : perThread) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 8u * 200u);
}

}  // namespace
