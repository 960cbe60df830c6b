// Environment maps: editing, list joins, refusal of malformed entries, and
// the strings and array handed to execve.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "common/envmap.h"

namespace {

TEST(EnvMap, SetPrependAppendJoinLists) {
  Common::EnvMap env;
  EXPECT_TRUE(env.set("PATH", "/usr/bin"));
  EXPECT_TRUE(env.prepend("PATH", "/opt/bin"));
  EXPECT_TRUE(env.append("PATH", "/bin"));
  EXPECT_EQ(env.get("PATH"), "/opt/bin:/usr/bin:/bin");

  // Missing or empty variables take the new part alone (no empty element,
  // which would stand for the current directory); an empty part adds none.
  EXPECT_TRUE(env.prepend("LD_LIBRARY_PATH", "/lib/a"));
  EXPECT_EQ(env.get("LD_LIBRARY_PATH"), "/lib/a");
  EXPECT_TRUE(env.set("EMPTY", ""));
  EXPECT_TRUE(env.append("EMPTY", "x"));
  EXPECT_EQ(env.get("EMPTY"), "x");
  EXPECT_TRUE(env.append("PATH", ""));
  EXPECT_TRUE(env.prepend("PATH", ""));
  EXPECT_EQ(env.get("PATH"), "/opt/bin:/usr/bin:/bin");

  // A later set wins over earlier edits.
  EXPECT_TRUE(env.set("PATH", "/only"));
  EXPECT_EQ(env.get("PATH"), "/only");
  EXPECT_TRUE(env.unset("EMPTY"));
  EXPECT_FALSE(env.unset("EMPTY"));
  EXPECT_FALSE(env.has("EMPTY"));
  EXPECT_EQ(env.get("EMPTY", "fallback"), "fallback");
}

TEST(EnvMap, RefusesEntriesThatWouldCorruptTheBlock) {
  Common::EnvMap env;
  const std::string badNames[] = {"", "A=B", std::string("A\0B", 3)};
  for (const std::string& name : badNames) {
    EXPECT_FALSE(env.set(name, "v"));
    EXPECT_FALSE(env.prepend(name, "v"));
    EXPECT_FALSE(env.append(name, "v"));
  }
  EXPECT_FALSE(env.set("GOOD", std::string("a\0b", 3)));
  EXPECT_EQ(env.size(), 0u);
  // '=' inside a value is fine: only the first '=' separates.
  EXPECT_TRUE(env.set("OPTS", "a=b"));
  EXPECT_EQ(env.asEnvVarVector(), std::vector<std::string>{"OPTS=a=b"});
}

TEST(EnvMap, BuildsTheEnvironmentBlock) {
  Common::EnvMap env;
  env.set("_ZUVI_REGISTER_SERVER", "tcp://127.0.0.1:4000");
  env.set("B", "2");
  env.set("A", "");
  std::vector<std::string> strings = env.asEnvVarVector();
  EXPECT_EQ(strings,
            (std::vector<std::string>{"A=", "B=2", "_ZUVI_REGISTER_SERVER=tcp://127.0.0.1:4000"}));

  Common::CStringArray block(strings);
  ASSERT_EQ(block.size(), 3u);
  char* const* array = block.get();
  EXPECT_STREQ(array[0], "A=");
  EXPECT_STREQ(array[2], "_ZUVI_REGISTER_SERVER=tcp://127.0.0.1:4000");
  EXPECT_EQ(array[3], nullptr);
  EXPECT_EQ(Common::CStringArray({}).get()[0], nullptr);
}

TEST(EnvMap, StartsFromTheCurrentEnvironment) {
  ASSERT_EQ(setenv("COMMON_ENVMAP_TEST", "x=y", 1), 0);
  Common::EnvMap env = Common::EnvMap::FromCurrentEnvironment();
  unsetenv("COMMON_ENVMAP_TEST");
  EXPECT_EQ(env.get("COMMON_ENVMAP_TEST"), "x=y");
  EXPECT_FALSE(Common::EnvMap().has("COMMON_ENVMAP_TEST"));
}

}  // namespace
