// Json::FastWriter and Json::StyledWriter: golden texts for numbers, strings,
// member order, the indented layout with its line-breaking rule, comments,
// and non-finite numbers.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "json/fastwriter.h"
#include "json/styledwriter.h"
#include "json/value.h"
#include "testing/logcapture.h"

namespace {

using Json::Value;

// Each helper builds a fresh writer per call, so no test here depends on state left by an earlier
// write; reuse is checked on its own in WriterIsReusable.
std::string fast(const Value& v) { return Json::FastWriter().write(v); }
std::string styled(const Value& v) { return Json::StyledWriter().write(v); }

// Assigning v[i] grows the array to i + 1 elements, so numbers(3) is [1,1,1] and numbers(0) stays
// an empty array.
Value numbers(int count, int digit = 1) {
  Value v(Json::arrayValue);
  for (int i = 0; i < count; ++i) v[i] = digit;
  return v;
}

TEST(JsonWriter, ScalarTexts) {
  struct Case {
    Value value;
    const char* text;
  };
  // Doubles keep one zero after their last nonzero digit: 1.5 prints as "1.500000000000000" under
  // "%#.16g", and the cut leaves "1.50". A value that fills all sixteen digits, such as
  // 3.141592653589793, is left whole.
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(Json::Byte{255}), "255"},
      {Value(Json::Short{-32768}), "-32768"},
      {Value(Json::Int{-2147483647 - 1}), "-2147483648"},
      {Value(std::numeric_limits<Json::Long>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<Json::Long>::max()), "9223372036854775807"},
      {Value(1.0), "1.0"},
      {Value(1.5), "1.50"},
      {Value(0.1), "0.10"},
      {Value(100.0), "100.0"},
      {Value(-2.25), "-2.250"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1 + 0.2), "0.30"},
      {Value(1e15), "1000000000000000"},
      {Value(1e16), "1.000000000000000e+16"},
      {Value(1e20), "1.000000000000000e+20"},
      {Value(1.5e300), "1.500000000000000e+300"},
      {Value(0.0001), "0.00010"},
      {Value(0.00001), "1.000000000000000e-05"},
      {Value(123456.789), "123456.7890"},
      {Value(3.141592653589793), "3.141592653589793"},
      {Value(5e-324), "4.940656458412465e-324"},
      {Value(0.1f), "0.1000000014901161"},
      {Value(Json::stringValue), "\"\""},
      {Value("quote\" backslash\\ \b\f\n\r\t \x01\x1F slash/ del\x7F utf8\xC3\xA9"),
       R"("quote\" backslash\\ \b\f\n\r\t \u0001\u001F slash/ del)"
       "\x7F utf8\xC3\xA9\""},
  };
  // Scalars differ between the two writers only by the newline the styled writer ends its text
  // with.
  for (const Case& c : cases) {
    EXPECT_EQ(fast(c.value), c.text);
    EXPECT_EQ(styled(c.value), std::string(c.text) + "\n");
  }
}

// The double text is "%#.16g" with trailing zeros cut; checked against the C
// library's own formatting over many bit patterns.
TEST(JsonWriter, DoubleTextMatchesPrintfFormat) {
  auto reference = [](double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%#.16g", x);
    std::string text(buffer);
    // With "%#" the point always stays; 1e15 uses all sixteen digits before it
    // ("1000000000000000."), so only the point is dropped.
    if (text.back() == '.') return text.substr(0, text.size() - 1);
    // A last digit that is not '0' means there is nothing to cut, including exponents such as
    // "e+16".
    if (text.back() != '0') return text;
    std::size_t last = text.find_last_not_of('0');
    const std::size_t point = text.find('.');
    // An exponent ending in zero, as in "1.000000000000000e+20", also has a trailing '0'; a
    // character outside digits and the point before the last nonzero one means it is exponent
    // form, and it is returned whole.
    if (point == std::string::npos || text.find_first_not_of("0123456789.", point) <= last)
      return text;
    // Keeps one zero past the last nonzero character: for "100.0000000000000" the last nonzero is
    // the point at 3, giving "100.0".
    return text.substr(0, last + 2);
  };
  // snprintf takes its decimal point from LC_NUMERIC, so the reference is formatted under "C" and
  // the caller's locale is put back afterwards.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, "C");
  // A fixed seed makes every run test the same values, so a failing index printed by the assertion
  // can be reproduced.
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 200000; ++i) {
    double x;
    if (i % 2 == 0) {
      const std::uint64_t bits = random();
      std::memcpy(&x, &bits, sizeof x);
      // Random bits can make NaN or an infinity, which the writers turn into null, so those are
      // skipped.
      if (!std::isfinite(x)) continue;
    } else {
      // Short decimals near the switch between plain and exponent form.
      x = static_cast<double>(random() % 100000) * std::pow(10.0, exponent(random));
    }
    ASSERT_EQ(fast(Value(x)), reference(x)) << i;
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

Value partExample() {
  Value v;
  v["a"] = 1;
  v["b"][0] = 1;
  v["b"][1] = 2;
  v["c"]["d"] = "x";
  return v;
}

TEST(JsonWriter, CompactForm) {
  // partExample holds a scalar member, an array and a nested object, one of each layout case.
  EXPECT_EQ(fast(partExample()), R"({"a":1,"b":[1,2],"c":{"d":"x"}})");
  Value sparse;
  sparse[2] = 7;
  // Writing index 2 of a null value makes a three-element array whose first two elements are null.
  EXPECT_EQ(fast(sparse), "[null,null,7]");
  Value order;
  for (const char* name : {"b", "a", "B"}) order[name] = 0;
  // Members come out in byte order of their names, not insertion order: "B" (0x42) sorts before
  // "a" and "b".
  EXPECT_EQ(fast(order), R"({"B":0,"a":0,"b":0})");
  EXPECT_EQ(fast(Value(Json::arrayValue)), "[]");
  EXPECT_EQ(fast(Value(Json::objectValue)), "{}");
  Value commented(1);
  commented.setComment("// not written", Json::commentBefore);
  // The compact writer drops comments.
  EXPECT_EQ(fast(commented), "1");
}

// Written into a caller's string: what it held goes, its buffer stays.
TEST(JsonWriter, CompactFormIntoAStringWithRoom) {
  // The reserved room exceeds the 32-character result, which is why the buffer address can be
  // expected unchanged at the check below.
  std::string document(5000, '#');
  document.reserve(10000);
  const char* buffer = document.data();
  Json::FastWriter writer;
  writer.write(partExample(), document);
  EXPECT_EQ(document, R"({"a":1,"b":[1,2],"c":{"d":"x"}})");
  EXPECT_EQ(document.data(), buffer);
  writer.write(Value(3), document);
  EXPECT_EQ(document, "3");
  // The returning overload gives back a string of the writer's own and leaves document untouched.
  EXPECT_EQ(writer.write(Value("s")), "\"s\"");  // the writer's own text is apart
  EXPECT_EQ(document, "3");
}

TEST(JsonWriter, IndentedForm) {
  // Members are indented by three spaces with " : " between name and value; short arrays stay on
  // one line inside "[ " and " ]".
  EXPECT_EQ(styled(partExample()),
            "{\n"
            "   \"a\" : 1,\n"
            "   \"b\" : [ 1, 2 ],\n"
            "   \"c\" : {\n"
            "      \"d\" : \"x\"\n"
            "   }\n"
            "}\n");
  EXPECT_EQ(styled(Value(Json::objectValue)), "{}\n");
  EXPECT_EQ(styled(Value(Json::arrayValue)), "[]\n");

  Value nested;
  nested[0][0] = 1;
  nested[1]["k"] = Value(Json::arrayValue);
  nested[2] = "s";
  EXPECT_EQ(styled(nested),
            "[\n"
            "   [ 1 ],\n"
            "   {\n"
            "      \"k\" : []\n"
            "   },\n"
            "   \"s\"\n"
            "]\n");

  Value empties;
  empties[0] = Value(Json::arrayValue);
  empties[1] = Value(Json::objectValue);
  // Arrays of empty containers count as short and stay on one line.
  EXPECT_EQ(styled(empties), "[ [], {} ]\n");
}

TEST(JsonWriter, ArrayLineBreakingRule) {
  // 23 one-digit numbers: 2 * 23 + 2 + 23 = 71 characters stay on one line.
  const std::string oneLine = styled(numbers(23));
  // Lines reaching 74 characters break: 24 ones come to 24 + 46 + 4 = 74.
  EXPECT_EQ(oneLine, "[ 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 ]\n");
  // 24 reach the margin of 74: one element per line.
  std::string expected = "[\n";
  for (int i = 0; i < 24; ++i) expected += i < 23 ? "   1,\n" : "   1\n";
  expected += "]\n";
  EXPECT_EQ(styled(numbers(24)), expected);
  // 25 or more elements always break, however short.
  Value nulls;
  nulls.resize(25);
  const std::string nullLines = styled(nulls);
  // Twenty-five elements on lines of their own, plus the two bracket lines, give 27 line ends.
  EXPECT_EQ(std::count(nullLines.begin(), nullLines.end(), '\n'), 27);
  // Few but long elements break on the measured length.
  Value strings;
  strings[0] = std::string(33, 'x');
  strings[1] = std::string(30, 'y');  // a line of 73 characters
  // Two quoted strings of 35 and 32 characters, ", " and the four bracket characters make 73.
  EXPECT_EQ(styled(strings),
            "[ \"" + std::string(33, 'x') + "\", \"" + std::string(30, 'y') + "\" ]\n");
  strings[1] = std::string(31, 'y');  // 74
  EXPECT_EQ(styled(strings),
            "[\n   \"" + std::string(33, 'x') + "\",\n   \"" + std::string(31, 'y') + "\"\n]\n");
  // Inside an object the opening bracket stays on the member's line.
  Value member;
  member["list"] = numbers(24, 2);
  // rfind from position 0 tests only for a prefix; the elements sit six spaces deep inside the
  // member.
  EXPECT_EQ(styled(member).rfind("{\n   \"list\" : [\n      2,\n      2,\n", 0), 0u);
}

TEST(JsonWriter, CommentsInIndentedForm) {
  Value root;
  root["a"] = 1;
  root["a"].setComment("// before a", Json::commentBefore);
  root["a"].setComment("// same line\r\n", Json::commentAfterOnSameLine);
  root["b"][0] = std::string(40, 'x');
  root["b"][1] = std::string(40, 'y');
  root["b"][0].setComment("/* first */", Json::commentAfterOnSameLine);
  root.setComment("// head", Json::commentBefore);
  root.setComment("// tail\r", Json::commentAfter);
  EXPECT_EQ(styled(root),
            "// head\n"
            "{// before a\n"
            "   \"a\" : 1, // same line\n"
            "   \"b\" : [\n"
            "      \"" +
                std::string(40, 'x') +
                "\", /* first */\n"
                "      \"" +
                std::string(40, 'y') +
                "\"\n"
                "   ]\n"
                "}\n"
                "// tail\n"
                "\n"
                "\n");
}

TEST(JsonWriter, WriterIsReusable) {
  Json::StyledWriter writer;
  Json::FastWriter compact;
  // Writing twice must give the same text, so nothing from one write carries into the next.
  EXPECT_EQ(writer.write(partExample()), writer.write(partExample()));
  EXPECT_EQ(writer.write(Value(1)), "1\n");
  EXPECT_EQ(compact.write(partExample()), compact.write(partExample()));
  EXPECT_EQ(compact.write(Value(1)), "1");
}

// NaN and infinities have no JSON number: they are written as null, which
// the reader takes back, and each one is logged.
TEST(JsonWriter, NonFiniteNumbersAreWrittenAsNullWithWarning) {
  Value v;
  v["inf"] = std::numeric_limits<double>::infinity();
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  // The float infinity becomes a double infinity in Value, so it is expected as "-inf" in the
  // warning.
  v["neg"] = -std::numeric_limits<float>::infinity();

  for (const char* name : {"ZUVI.Json.FastWriter", "ZUVI.Json.StyledWriter"}) {
    std::string text;
    std::vector<std::string> lines;
    {
      // The capture is scoped so that the logger's level and appenders are restored before the
      // assertions run.
      kobtest::LogCapture capture(name, log4cxx::Level::getWarn());
      text = std::strcmp(name, "ZUVI.Json.FastWriter") == 0 ? fast(v) : styled(v);
      for (const kobtest::LogLine& line : capture.lines())
        lines.push_back(line.level + " " + line.message);
    }

    EXPECT_NE(text.find("\"inf\""), std::string::npos);
    // Guards against a non-finite number being spelled out instead of null.
    EXPECT_EQ(text.find("inf,"), std::string::npos) << text;
    if (std::strcmp(name, "ZUVI.Json.FastWriter") == 0) {
      EXPECT_EQ(text, R"({"inf":null,"nan":null,"neg":null})");
    } else {
      EXPECT_EQ(text, "{\n   \"inf\" : null,\n   \"nan\" : null,\n   \"neg\" : null\n}\n");
    }
    // Warnings arrive in member order, which is the sorted order of the names.
    const std::vector<std::string> expected{"WARN non-finite number (inf) written as null",
                                            "WARN non-finite number (nan) written as null",
                                            "WARN non-finite number (-inf) written as null"};
    EXPECT_EQ(lines, expected) << name;
  }
}

}  // namespace
