// Text written by either writer reads back to the same tree, and numbers are
// read and written alike under a comma-decimal process locale.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/fastwriter.h"
#include "json/reader.h"
#include "json/styledwriter.h"
#include "json/value.h"

namespace {

using Json::Value;

Value sample() {
  Value v;
  v["byte"] = Json::Byte{200};
  v["short"] = Json::Short{-32768};
  v["int"] = Json::Int{-2147483647 - 1};
  v["long"][0] = std::numeric_limits<Json::Long>::min();
  v["long"][1] = std::numeric_limits<Json::Long>::max();
  v["float"] = 0.1f;
  v["double"][0] = 0.1 + 0.2;
  v["double"][1] = 1e15;
  v["double"][2] = -1.2345678901234567e-200;
  v["double"][3] = 6.02214076e23;
  v["text"] = "tab\t quote\" \\ \x01 \xE2\x82\xAC \xF0\x9F\x98\x80 {[";
  v["flags"][0] = true;
  v["flags"][1] = false;
  v["flags"][3] = Value();
  v["empty"]["array"] = Value(Json::arrayValue);
  v["empty"]["object"] = Value(Json::objectValue);
  for (int i = 0; i < 30; ++i) v["long list"][i] = i * 1000;
  return v;
}

std::string reread(const std::string& text) {
  Json::Reader reader;
  Value root;
  EXPECT_TRUE(reader.parse(text, root)) << text;
  return Json::FastWriter().write(root);
}

TEST(JsonRoundTrip, BothWritersReadBackToTheSameTree) {
  const std::string compact = Json::FastWriter().write(sample());
  EXPECT_EQ(reread(compact), compact);
  EXPECT_EQ(reread(Json::StyledWriter().write(sample())), compact);
  EXPECT_EQ(reread(sample().toStyledString()), compact);
}

// Switches the process to a locale whose decimal separator is a comma for
// the life of the test. The locale is generated into a temporary directory
// when the system does not have it.
class JsonCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (const char* path = std::getenv("LOCPATH")) savedLocPath_ = path;
    if (std::setlocale(LC_ALL, kName) == nullptr) generate();
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", 1.5);
    if (std::string(buffer) != "1,5")
      GTEST_SKIP() << "no comma-decimal locale: " << kName << " unavailable";
  }

  void TearDown() override {
    std::setlocale(LC_ALL, saved_.c_str());
    if (savedLocPath_.empty()) {
      unsetenv("LOCPATH");
    } else {
      setenv("LOCPATH", savedLocPath_.c_str(), 1);
    }
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

 private:
  static constexpr const char* kName = "de_DE.UTF-8";

  void generate() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jsonlocale.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + directory_ + "/" + kName + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    setenv("LOCPATH", directory_.c_str(), 1);
    std::setlocale(LC_ALL, kName);
  }

  std::string saved_;
  std::string savedLocPath_;
  std::string directory_;
};

TEST_F(JsonCommaLocale, NumbersAreReadAndWrittenWithAPoint) {
  Json::Reader reader;
  Value root;
  ASSERT_TRUE(reader.parse("[1.5, -2.25e3, 0.1, 1e400, 12345678901234567890]", root));
  EXPECT_EQ(root[0].asDouble(), 1.5);
  EXPECT_EQ(root[1].asDouble(), -2250.0);
  EXPECT_EQ(root[2].asDouble(), 0.1);
  EXPECT_EQ(root[3].asDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(root[4].asDouble(), 12345678901234567890.0);

  Value v;
  v["d"] = 1.5;
  v["f"] = 0.25f;
  v["e"] = 1e20;
  EXPECT_EQ(Json::FastWriter().write(v), R"({"d":1.50,"e":1.000000000000000e+20,"f":0.250})");
  EXPECT_EQ(Json::StyledWriter().write(v),
            "{\n   \"d\" : 1.50,\n   \"e\" : 1.000000000000000e+20,\n   \"f\" : 0.250\n}\n");
  const std::string compact = Json::FastWriter().write(sample());
  EXPECT_EQ(reread(compact), compact);
}

// Strings are scanned several bytes at a time: every byte, at every offset
// of a long text, is escaped exactly where it stands and reads back; member
// names short enough to be held inline and longer ones alike.
TEST(JsonRoundTrip, EveryByteAtEveryOffsetOfALongString) {
  static const char kHex[] = "0123456789ABCDEF";
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      default:
        if (c < 0x20) return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
        return std::string(1, static_cast<char>(c));
    }
  };
  // Runs long enough that the scan crosses whole 64-byte blocks before the
  // special byte, and 16-byte blocks and single bytes after it.
  constexpr std::size_t kRun = 83;
  for (std::size_t offset = 0; offset < kRun; ++offset) {
    for (int c = 1; c < 256; ++c) {
      std::string text(kRun, 'x');
      text[offset] = static_cast<char>(c);
      text += text;  // a second special byte, kRun bytes on
      // Short enough to be held inline, and holding the special byte.
      const std::string name = text.substr(offset / 19 * 19, 19);
      Value value;
      value[text] = text;
      value[name] = name;
      const std::string written = Json::FastWriter().write(value);
      const std::string quoted =
          "\"" + text.substr(0, offset) + escaped(static_cast<unsigned char>(c)) +
          text.substr(offset + 1, kRun - 1) + escaped(static_cast<unsigned char>(c)) +
          text.substr(kRun + offset + 1) + "\"";
      ASSERT_NE(written.find(quoted + ":" + quoted), std::string::npos)
          << offset << " " << c << ": " << written;
      Value back;
      Json::Reader reader;
      ASSERT_TRUE(reader.parse(written, back, false)) << offset << " " << c;
      ASSERT_EQ(back.getMemberNames(), value.getMemberNames()) << offset << " " << c;
      ASSERT_EQ(back[name].asString(), name);
      ASSERT_EQ(back[text].asString(), text);
    }
  }
}

}  // namespace
