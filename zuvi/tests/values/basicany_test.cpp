// ZUVI::BasicAny: type codes of constructed values, init rules and messages,
// typed access, IEEE equality, printing in both forms and copy semantics.
#include "zuvi/basicany.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZUVI::AnyA;
using ZUVI::AnyW;

template <class A>
auto printed(const A& value, bool boolAlpha = false) {
  std::basic_ostringstream<typename A::Char> out;
  if (boolAlpha) out << std::boolalpha;
  value.print(out);
  return out.str();
}

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Each constructor must pick the code of its kind. Types this form does not accept (unsigned,
// char, the other character width's strings) give the empty value with code 0 and are not
// converted. The table shows each vector code is its element kind's code plus one, and that long,
// long long and int64_t share code 20.
TEST(BasicAnyTest, ConstructedValuesCarryTheCodeOfTheirKind) {
  // A null wide pointer gives the empty value (code 0), not an empty string, unlike the literal
  // and pointer rows above it.
  const wchar_t* nullText = nullptr;
  struct Case {
    const char* what;
    AnyW value;
    unsigned char code;
  } cases[] = {
      {"default", AnyW(), 0},
      {"bool", AnyW(true), 4},
      {"byte", AnyW(std::uint8_t{7}), 8},
      {"short", AnyW(std::int16_t{7}), 12},
      {"int", AnyW(7), 16},
      {"long", AnyW(7L), 20},
      {"long long", AnyW(7LL), 20},
      {"int64_t", AnyW(std::int64_t{7}), 20},
      {"float", AnyW(1.5f), 24},
      {"double", AnyW(1.5), 28},
      {"wide string", AnyW(std::wstring(L"x")), 32},
      {"wide literal", AnyW(L"x"), 32},
      {"wide pointer", AnyW(static_cast<const wchar_t*>(L"x")), 32},
      {"null wide pointer", AnyW(nullText), 0},
      {"narrow string in the wide form", AnyW(std::string("x")), 0},
      {"narrow literal in the wide form", AnyW("x"), 0},
      {"unsigned int", AnyW(7u), 0},
      {"char", AnyW('x'), 0},
      {"vector of values", AnyW(std::vector<AnyW>{AnyW(1)}), 1},
      {"vector of bool", AnyW(std::vector<bool>{true}), 5},
      {"vector of byte", AnyW(std::vector<std::uint8_t>{1}), 9},
      {"vector of short", AnyW(std::vector<std::int16_t>{1}), 13},
      {"vector of int", AnyW(std::vector<int>{1}), 17},
      {"vector of long", AnyW(std::vector<long>{1}), 21},
      {"vector of long long", AnyW(std::vector<long long>{1}), 21},
      {"vector of float", AnyW(std::vector<float>{1}), 25},
      {"vector of double", AnyW(std::vector<double>{1}), 29},
      {"vector of strings", AnyW(std::vector<std::wstring>{L"x"}), 33},
      {"vector of narrow strings in the wide form", AnyW(std::vector<std::string>{"x"}), 0},
      {"vector of unsigned", AnyW(std::vector<unsigned>{1}), 0},
  };
  // The row label is streamed on failure, so the failing kind is named instead of only the two
  // codes.
  for (const Case& c : cases) EXPECT_EQ(c.value.typeCode(), c.code) << c.what;

  // The narrow form mirrors the wide one. Narrow text and vectors of narrow strings take the
  // string codes 32 and 33, and a wide string is not accepted and stays at 0.
  EXPECT_EQ(AnyA("x").typeCode(), 32);
  EXPECT_EQ(AnyA(std::wstring(L"x")).typeCode(), 0);
  EXPECT_EQ(AnyA(std::vector<std::string>{"x"}).typeCode(), 33);
  // An empty vector of values still carries code 1, so the code comes from the static type and not
  // from the contents.
  EXPECT_EQ(AnyA(std::vector<AnyA>{}).typeCode(), 1);
}

TEST(BasicAnyTest, TextsAndLongLongKeepTheirValue) {
  EXPECT_EQ(AnyW(L"text").get<std::wstring>(), L"text");
  EXPECT_EQ(AnyA("text").get<std::string>(), "text");
  // A value beyond 32 bits, stored from long long and read back as int64_t, shows that long long
  // is kept as the 64-bit kind without truncation.
  EXPECT_EQ(AnyW(-9000000000LL).get<std::int64_t>(), -9000000000);
  EXPECT_EQ(AnyW(std::vector<long long>{1, -2}).get<std::vector<std::int64_t>>(),
            (std::vector<std::int64_t>{1, -2}));
}

// get is exact. A stored short is not widened to int, and asking the empty value or a vector for a
// scalar throws std::bad_cast instead of returning a default.
TEST(BasicAnyTest, GetThrowsBadCastForAnotherKindOrTheEmptyValue) {
  AnyW shortValue(std::int16_t{1});
  EXPECT_THROW(shortValue.get<int>(), std::bad_cast);
  EXPECT_THROW(AnyW().get<int>(), std::bad_cast);
  EXPECT_THROW(AnyW(std::vector<int>{}).get<int>(), std::bad_cast);
  const AnyW constValue(5);
  EXPECT_EQ(constValue.get<int>(), 5);
  // The non-const get returns a reference into the stored value, so assigning through it changes
  // the value in place; the comparison below depends on that.
  shortValue.get<std::int16_t>() = 9;
  EXPECT_EQ(shortValue, AnyW(std::int16_t{9}));
}

// For each valid code, init replaces what was held (a wide string here, whatever the code) with
// the zero or empty value of that kind. The code must then read back unchanged.
TEST(BasicAnyTest, InitMakesTheDefaultValueOfEveryValidCode) {
  const struct {
    unsigned char code;
    AnyW expected;
  } cases[] = {
      {0, AnyW()},
      {1, AnyW(std::vector<AnyW>{})},
      {4, AnyW(false)},
      {5, AnyW(std::vector<bool>{})},
      {8, AnyW(std::uint8_t{0})},
      {9, AnyW(std::vector<std::uint8_t>{})},
      {12, AnyW(std::int16_t{0})},
      {13, AnyW(std::vector<std::int16_t>{})},
      {16, AnyW(0)},
      {17, AnyW(std::vector<int>{})},
      {20, AnyW(std::int64_t{0})},
      {21, AnyW(std::vector<std::int64_t>{})},
      {24, AnyW(0.0f)},
      {25, AnyW(std::vector<float>{})},
      {28, AnyW(0.0)},
      {29, AnyW(std::vector<double>{})},
      {32, AnyW(std::wstring())},
      {33, AnyW(std::vector<std::wstring>{})},
  };
  for (const auto& c : cases) {
    AnyW value(L"previous");
    value.init(c.code);
    EXPECT_EQ(value.typeCode(), c.code);
    EXPECT_EQ(value, c.expected) << int(c.code);
  }
  // In the narrow form code 32 yields an empty std::string, where the wide form gives
  // std::wstring.
  AnyA narrow(1.0);
  narrow.init(32);
  EXPECT_EQ(narrow.get<std::string>(), "");
}

// Codes 2, 3, 6, 34, 35 and 255 must report the container message, and 36, 37 and 252 the
// primitive one. Whichever is thrown, the value that held 42 must end with code 0, so a failed
// init never leaves the old value behind.
TEST(BasicAnyTest, InitWithAnInvalidCodeThrowsAndLeavesTheValueEmpty) {
  const struct {
    unsigned char code;
    const char* message;
  } cases[] = {
      {2, "init with invalid container type"},   {3, "init with invalid container type"},
      {6, "init with invalid container type"},   {34, "init with invalid container type"},
      {35, "init with invalid container type"},  {255, "init with invalid container type"},
      {36, "init with invalid primitive type"},  {37, "init with invalid primitive type"},
      {252, "init with invalid primitive type"},
  };
  for (const auto& c : cases) {
    AnyA value(42);
    try {
      value.init(c.code);
      // ADD_FAILURE rather than FAIL, so the remaining codes are still tried after one that does
      // not throw.
      ADD_FAILURE() << "no exception for " << int(c.code);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << int(c.code);
    }
    EXPECT_EQ(value.typeCode(), 0) << int(c.code);
  }
}

// The code is read out of the byte the value is about to drop. Its 16 must still produce int 0, so
// init has to take the code before it releases the old contents.
TEST(BasicAnyTest, InitTakesACodeReadFromTheValueItReplaces) {
  AnyW value(std::uint8_t{16});
  value.init(value.get<std::uint8_t>());
  EXPECT_EQ(value, AnyW(0));
}

// Equality needs the same code first: short 1 differs from int 1, and empty vectors of two kinds
// differ. Floating values follow IEEE, so NaN differs even from its own copy and 0.0 equals -0.0.
// Vector elements and nested values are compared by the same rules.
TEST(BasicAnyTest, EqualityFollowsCodesAndIEEERules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const AnyW nanValue(nan);
  const struct {
    const char* what;
    AnyW left, right;
    bool equal;
  } cases[] = {
      {"two empty values", AnyW(), AnyW(), true},
      {"empty and int 0", AnyW(), AnyW(0), false},
      {"short 1 and int 1", AnyW(std::int16_t{1}), AnyW(1), false},
      {"double NaN and its copy", nanValue, AnyW(nanValue), false},
      {"float 0.0 and -0.0", AnyW(0.0f), AnyW(-0.0f), true},
      {"double 0.0 and -0.0", AnyW(0.0), AnyW(-0.0), true},
      {"equal strings", AnyW(L"abc"), AnyW(L"abc"), true},
      {"strings of another length", AnyW(L"abc"), AnyW(L"ab"), false},
      {"equal int vectors", AnyW(std::vector<int>{3, 2, 1}), AnyW(std::vector<int>{3, 2, 1}), true},
      {"int vectors of another length", AnyW(std::vector<int>{3, 2}),
       AnyW(std::vector<int>{3, 2, 1}), false},
      {"bool vectors", AnyW(std::vector<bool>{true, false}), AnyW(std::vector<bool>{true, true}),
       false},
      {"double vectors with NaN", AnyW(std::vector<double>{nan}), AnyW(std::vector<double>{nan}),
       false},
      {"float vectors with signed zeros", AnyW(std::vector<float>{0.0f}),
       AnyW(std::vector<float>{-0.0f}), true},
      {"equal nested values", AnyW(std::vector<AnyW>{AnyW(1), AnyW(std::vector<AnyW>{AnyW()})}),
       AnyW(std::vector<AnyW>{AnyW(1), AnyW(std::vector<AnyW>{AnyW()})}), true},
      {"empty element against a value", AnyW(std::vector<AnyW>{AnyW()}),
       AnyW(std::vector<AnyW>{AnyW(0)}), false},
      {"empty vector of ints and of shorts", AnyW(std::vector<int>{}),
       AnyW(std::vector<std::int16_t>{}), false},
  };
  for (const auto& c : cases) {
    // Both orders are checked, so equality must be symmetric, including for the empty value and
    // NaN.
    EXPECT_EQ(c.left == c.right, c.equal) << c.what;
    EXPECT_EQ(c.right == c.left, c.equal) << c.what;
  }
}

// By default a bool prints as 1 or 0, and a byte prints as its number, not as a character. The
// empty value prints nothing. Vectors print in parentheses with ", " between elements, nested
// vectors print recursively, and an empty string element leaves nothing between the separators.
TEST(BasicAnyTest, EveryKindPrintsInBothForms) {
  const struct {
    AnyW wide;
    AnyA narrow;
    const char* text;
  } cases[] = {
      {AnyW(), AnyA(), ""},
      {AnyW(true), AnyA(true), "1"},
      {AnyW(std::uint8_t{65}), AnyA(std::uint8_t{65}), "65"},
      {AnyW(std::int16_t{-3}), AnyA(std::int16_t{-3}), "-3"},
      {AnyW(4251), AnyA(4251), "4251"},
      {AnyW(-1234567890123LL), AnyA(-1234567890123LL), "-1234567890123"},
      {AnyW(1.5f), AnyA(1.5f), "1.5"},
      {AnyW(2.25), AnyA(2.25), "2.25"},
      {AnyW(L"a b"), AnyA("a b"), "a b"},
      {AnyW(std::vector<int>{3, 2, 1}), AnyA(std::vector<int>{3, 2, 1}), "(3, 2, 1)"},
      {AnyW(std::vector<int>{}), AnyA(std::vector<int>{}), "()"},
      {AnyW(std::vector<bool>{true, false}), AnyA(std::vector<bool>{true, false}), "(1, 0)"},
      {AnyW(std::vector<std::uint8_t>{65, 0}), AnyA(std::vector<std::uint8_t>{65, 0}), "(65, 0)"},
      {AnyW(std::vector<std::int16_t>{-1}), AnyA(std::vector<std::int16_t>{-1}), "(-1)"},
      {AnyW(std::vector<long long>{1, 2}), AnyA(std::vector<long long>{1, 2}), "(1, 2)"},
      {AnyW(std::vector<float>{0.5f}), AnyA(std::vector<float>{0.5f}), "(0.5)"},
      {AnyW(std::vector<double>{0.25, 4}), AnyA(std::vector<double>{0.25, 4}), "(0.25, 4)"},
      {AnyW(std::vector<std::wstring>{L"a", L""}), AnyA(std::vector<std::string>{"a", ""}),
       "(a, )"},
      {AnyW(std::vector<AnyW>{AnyW(1), AnyW(L"x"), AnyW(std::vector<int>{2, 3})}),
       AnyA(std::vector<AnyA>{AnyA(1), AnyA("x"), AnyA(std::vector<int>{2, 3})}), "(1, x, (2, 3))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed(c.narrow), c.text);
    // widen suffices here because every expected text in the table is ASCII.
    EXPECT_EQ(printed(c.wide), widen(c.text));
  }
}

// print writes through the stream's own formatting, so boolalpha gives true and false, and hex
// turns 255 into ff.
TEST(BasicAnyTest, PrintingUsesTheStreamsSettings) {
  EXPECT_EQ(printed(AnyW(true), true), L"true");
  EXPECT_EQ(printed(AnyA(std::vector<bool>{false}), true), "(false)");
  std::wostringstream hex;
  hex << std::hex;
  AnyW(255).print(hex);
  EXPECT_EQ(hex.str(), L"ff");
}

// The copy must be deep. Appending to the vector nested inside the copy leaves the source's inner
// vector at size 1.
TEST(BasicAnyTest, CopiesAreIndependentAndMovesEmptyTheSource) {
  AnyW source(std::vector<AnyW>{AnyW(std::vector<int>{1})});
  AnyW copy(source);
  copy.get<std::vector<AnyW>>()[0].get<std::vector<int>>().push_back(2);
  EXPECT_EQ(source.get<std::vector<AnyW>>()[0].get<std::vector<int>>().size(), 1u);

  AnyW assigned(1.0);
  assigned = source;
  EXPECT_EQ(assigned, source);
  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(assigned, source);
  assigned = AnyW();
  EXPECT_EQ(assigned.typeCode(), 0);

  // Moving must leave the source as the empty value (code 0), and the next line reads the source
  // on purpose to check that.
  AnyW moved(std::move(source));
  EXPECT_EQ(moved.typeCode(), 1);
  EXPECT_EQ(source.typeCode(), 0);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
